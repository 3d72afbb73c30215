// The platform flags: Linux by the build, Windows and macOS from the update
// client's platform utilities.
#pragma once

#include "updater/platform_utils.h"

namespace vandrel::app {

#if defined(__linux__)
inline constexpr bool ON_LINUX = true;
#else
inline constexpr bool ON_LINUX = false;
#endif
using updater::ON_MAC;
using updater::ON_WINDOWS;

}  // namespace vandrel::app
