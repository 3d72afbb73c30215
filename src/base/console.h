// Console lines on standard output. Lines from concurrent runs may
// interleave, but each line is written whole. Code whose lines tests read
// takes the writer as a parameter, with these as its default.
#pragma once

#include <string_view>

namespace vandrel::console {

// Writes `text` and a line end, then flushes.
void print_line(std::string_view text);
// Writes `text` as it is (no line end), then flushes.
void print(std::string_view text);

}  // namespace vandrel::console
