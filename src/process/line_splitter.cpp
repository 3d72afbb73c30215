#include "process/line_splitter.h"

#include <cstdint>
#include <cstring>

namespace vandrel::process {
namespace {

// The first CR or LF in [p, end), or end, looked for eight bytes at a time:
// (v - 0x01..) & ~v & 0x80.. is non-zero exactly when a byte of v is zero.
const char* find_line_end(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  constexpr std::uint64_t lf = ones * '\n', cr = ones * '\r';
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t a = word ^ lf, b = word ^ cr;
    if (((a - ones) & ~a & highs) | ((b - ones) & ~b & highs)) break;
    p += 8;
  }
  while (p < end && *p != '\n' && *p != '\r') ++p;
  return p;
}

}  // namespace

void LineSplitter::feed(std::string_view chunk, const LineHandler& on_line) {
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  while (p < end) {
    if (after_cr_) {
      after_cr_ = false;
      if (*p == '\n') {  // the LF of a CR LF
        ++p;
        continue;
      }
    }
    const char* line_end = find_line_end(p, end);
    const std::string_view piece(p, static_cast<std::size_t>(line_end - p));
    length_ += piece.size();
    if (line_end == end || !current_.empty()) {
      if (current_.size() < kMaxLine) current_.append(piece.substr(0, kMaxLine - current_.size()));
      if (line_end == end) return;
      on_line(current_);
      current_.clear();
    } else {
      // A whole line inside the chunk goes out without a copy.
      on_line(piece.substr(0, kMaxLine));
    }
    length_ = 0;
    after_cr_ = *line_end == '\r';
    p = line_end + 1;
  }
}

void LineSplitter::finish(const LineHandler& on_line) {
  if (length_ > 0) on_line(current_);
  current_.clear();
  length_ = 0;
  after_cr_ = false;
}

}  // namespace vandrel::process
