// The running system as the settings see it, on POSIX systems.
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "app/settings_platform.h"

namespace vandrel::app::platform {

std::string system_name() {
  utsname u{};
  if (uname(&u) != 0) throw std::system_error(errno, std::generic_category(), "uname");
  return u.sysname;
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  // Only an unset variable gives none; one set to an empty text is returned as empty.
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string home_dir() {
  // An empty HOME counts as unset, and the user database entry for the real user id is asked next.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::filesystem::path executable_path() {
  std::error_code ec;
  // Resolving the link that Linux keeps to the running file gives its real location, however the
  // program was started.
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "cannot find the running executable through /proc/self/exe");
  return exe;
}

}  // namespace vandrel::app::platform
