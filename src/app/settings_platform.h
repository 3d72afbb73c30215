// What the settings need to know about the running system, one pair of
// files per platform (settings_platform_posix.cpp / _win32.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vandrel::app::platform {

// The system's name: "Linux", "Darwin", ... or "Windows".
std::string system_name();
// An environment variable's value in UTF-8, or none when it is not set.
std::optional<std::string> env_var(const char* name);
// The user's home directory in UTF-8, or empty when it is not known.
std::string home_dir();
// The running executable, absolute, with every link resolved. Throws
// std::system_error if the system cannot say.
std::filesystem::path executable_path();

}  // namespace vandrel::app::platform
