#include "process/line_splitter.h"

namespace vandrel::process {

void LineSplitter::feed(std::string_view chunk, const LineHandler& on_line) {
  for (char c : chunk) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CR LF
    }
    if (c == '\n' || c == '\r') {
      on_line(current_);
      current_.clear();
      after_cr_ = c == '\r';
    } else if (current_.size() < kMaxLine) {
      current_.push_back(c);
    }
  }
}

void LineSplitter::finish(const LineHandler& on_line) {
  if (!current_.empty()) on_line(current_);
  current_.clear();
  after_cr_ = false;
}

}  // namespace vandrel::process
