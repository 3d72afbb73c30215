// Small text helpers shared by every layer.
#pragma once

#include <string_view>

namespace vandrel {

// `s` without the blanks (space, tab, line ends, form feed) at either end.
inline std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace vandrel
