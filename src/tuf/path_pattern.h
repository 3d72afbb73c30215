// Matching of target paths against the shell-style path patterns of
// delegations: "*" and "?" match within one "/"-separated component, "[...]"
// sets as in fnmatch, case-sensitive, and the pattern must have as many
// components as the path.
#pragma once

#include <string_view>

namespace vandrel::tuf {

bool match_target_pattern(std::string_view pattern, std::string_view target_path);

}  // namespace vandrel::tuf
