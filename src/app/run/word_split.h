// Splitting FILES_TO_BACKUP into the path arguments of the backup command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/config/error.h"

namespace vandrel::app {

// Shell-like words without any expansion: blanks separate, backslashes and
// single or double quotes protect. Throws Error (config) for a quote that is
// never closed or a trailing backslash.
std::vector<std::string> split_words_posix(std::string_view text);

// Words between runs of Unicode white space, with double quotes grouping
// words as Windows' own command-line rules do (those of the C runtime): a
// quoted part keeps its white space and loses its quotes; "" inside quotes
// is one quote; 2n backslashes before a quote give n and the quote groups,
// 2n+1 give n and an ordinary quote; a quote never closed runs to the end.
// Other backslashes and single quotes are ordinary characters, so a text
// without double quotes splits at white space alone. The text is UTF-8.
std::vector<std::string> split_words_windows(std::string_view text);

}  // namespace vandrel::app
