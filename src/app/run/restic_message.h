// One line of restic's JSON message stream, checked and written back in
// compact form in a single pass, without building a tree.
//
// The result is byte for byte what the JSON library's parse and dump give
// for the line (members in the order they stood, a later duplicate member
// taking the place of the first, numbers in the library's shortest form,
// non-ASCII text unescaped); what the library refuses is refused here. The
// renderer keeps its buffers from line to line, so a long stream of status
// lines costs no allocations once they have grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::app {

class MessageRenderer {
 public:
  enum class Kind {
    invalid,  // not JSON
    object,   // a JSON object
    other,    // JSON, but no object
  };

  // Renders one JSON text. After `object` or `other`, rendered() holds it.
  Kind render(std::string_view line);

  const std::string& rendered() const { return out_; }
  // Whether the object has a member `message_type`, and its text form: the
  // content of a string, else the value's compact form.
  bool has_type() const { return has_type_; }
  const std::string& type() const { return type_; }
  // `message_type` is the string "summary".
  bool is_summary() const { return has_type_ && type_is_string_ && type_ == "summary"; }

 private:
  struct Member {
    std::size_t out_begin;  // `"key":value` in out_
    std::size_t key_end;
    std::size_t out_end;
  };
  struct Frame {
    bool object;
    std::size_t first_member;    // in members_
    std::size_t out_begin;       // its opening bracket in out_
    bool capture;                // it is the value of the top-level message_type
    std::uint64_t key_marks[4];  // a bit for each of its keys, by a hash
    bool maybe_repeated;         // two of its keys had the same bit
  };

  bool string(const char*& p, const char* end, std::string* decoded);
  bool number(const char*& p, const char* end);
  void close_object(const Frame& frame);

  std::string out_;
  std::string type_;
  bool has_type_ = false;
  bool type_is_string_ = false;
  std::vector<Member> members_;
  std::vector<Frame> stack_;
  std::string scratch_;
};

}  // namespace vandrel::app
