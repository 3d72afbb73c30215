// The platform this build runs on, fixed when it is compiled.
#pragma once

namespace vandrel::app {

#if defined(__linux__)
inline constexpr bool ON_LINUX = true;
#else
inline constexpr bool ON_LINUX = false;
#endif
#if defined(_WIN32)
inline constexpr bool ON_WINDOWS = true;
#else
inline constexpr bool ON_WINDOWS = false;
#endif
#if defined(__APPLE__)
inline constexpr bool ON_MAC = true;
#else
inline constexpr bool ON_MAC = false;
#endif

}  // namespace vandrel::app
