// The program's version as its executable carries it, in a form that the
// release publisher reads without running the program:
// "<<vandrel-release-version:5.0>>". The entry point holds the one copy of
// it in the agent; a release's "main" without it, or with another version,
// is not published under a version it is not.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/app_identity.h"

namespace vandrel {

inline constexpr std::string_view RELEASE_MARK_PREFIX = "<<vandrel-release-version:";
inline constexpr std::string_view RELEASE_MARK_SUFFIX = ">>";

template <std::size_t N>
struct ReleaseMark {
  char text[N];
};

inline constexpr std::size_t RELEASE_MARK_SIZE = RELEASE_MARK_PREFIX.size() +
                                                 std::string_view(APP_VERSION).size() +
                                                 RELEASE_MARK_SUFFIX.size() + 1;

// The mark of APP_VERSION, NUL-terminated.
constexpr ReleaseMark<RELEASE_MARK_SIZE> make_release_mark() {
  ReleaseMark<RELEASE_MARK_SIZE> mark{};
  std::size_t i = 0;
  for (std::string_view part :
       {RELEASE_MARK_PREFIX, std::string_view(APP_VERSION), RELEASE_MARK_SUFFIX})
    for (char c : part) mark.text[i++] = c;
  mark.text[i] = '\0';
  return mark;
}

}  // namespace vandrel
