// Splitting FILES_TO_BACKUP into the path arguments of the backup command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace vandrel::app {

// Shell-like words without any expansion: blanks separate, backslashes and
// single or double quotes protect. Throws Error (config) for a quote that is
// never closed or a trailing backslash.
std::vector<std::string> split_words_posix(std::string_view text);

// Words between runs of Unicode white space; quotes and backslashes are
// ordinary characters. The text is UTF-8.
std::vector<std::string> split_words_windows(std::string_view text);

}  // namespace vandrel::app
