// Console lines on standard output. Lines from concurrent runs may
// interleave, but each line is written whole.
#pragma once

#include <ostream>
#include <string_view>

namespace vandrel::console {

// Writes `text` and a line end, then flushes.
void print_line(std::string_view text);
// Writes `text` as it is (no line end), then flushes.
void print(std::string_view text);
// Redirects the console lines (tests); nullptr restores standard output.
void set_output(std::ostream* out);

}  // namespace vandrel::console
