// Splits a byte stream, fed in chunks of any size, into lines. A line ends at
// LF, at CR, or at CR LF, even when the CR and the LF arrive in different
// chunks. Only the current, unfinished line is held.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vandrel::process {

class LineSplitter {
 public:
  using LineHandler = std::function<void(std::string_view line)>;

  // Lines longer than this are cut: the rest, up to the line end, is dropped,
  // so that a runaway child cannot make the program hold unbounded memory.
  static constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

  // Calls `on_line` for every line that `chunk` completes, without its line end.
  void feed(std::string_view chunk, const LineHandler& on_line);
  // Delivers a last line that had no line end, if any.
  void finish(const LineHandler& on_line);
  // While a line is being delivered: its length before any cut. Larger
  // than the line handed over only for a line that was cut.
  std::size_t line_length() const { return length_; }

 private:
  std::string current_;
  std::size_t length_ = 0;
  bool after_cr_ = false;
};

}  // namespace vandrel::process
