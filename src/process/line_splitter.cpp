#include "process/line_splitter.h"

namespace vandrel::process {

void LineSplitter::feed(std::string_view chunk, const LineHandler& on_line) {
  while (!chunk.empty()) {
    if (after_cr_) {
      after_cr_ = false;
      if (chunk.front() == '\n') {  // the LF of a CR LF
        chunk.remove_prefix(1);
        continue;
      }
    }
    const auto end = chunk.find_first_of("\r\n");
    const auto piece = chunk.substr(0, end);
    length_ += piece.size();
    if (current_.size() < kMaxLine) current_.append(piece.substr(0, kMaxLine - current_.size()));
    if (end == std::string_view::npos) return;
    on_line(current_);
    current_.clear();
    length_ = 0;
    after_cr_ = chunk[end] == '\r';
    chunk.remove_prefix(end + 1);
  }
}

void LineSplitter::finish(const LineHandler& on_line) {
  if (length_ > 0) on_line(current_);
  current_.clear();
  length_ = 0;
  after_cr_ = false;
}

}  // namespace vandrel::process
