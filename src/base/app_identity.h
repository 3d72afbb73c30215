// The program's name and version. The build reads APP_VERSION from this file
// (it names the release archive, for one), so it stays a plain literal here.
#pragma once

namespace vandrel {

inline constexpr const char* APP_NAME = "Vandrel";
inline constexpr const char* APP_VERSION = "5.0";

}  // namespace vandrel
