// Platform flags and the elevated start on POSIX systems.
#include <sys/utsname.h>

#include <cstring>

#include "updater/platform_utils.h"

namespace vandrel::updater {
namespace {
bool system_is(const char* name) {
  utsname u{};
  return uname(&u) == 0 && std::strcmp(u.sysname, name) == 0;
}
}  // namespace

const bool ON_WINDOWS = false;
const bool ON_MAC = system_is("Darwin");

void run_batch_as_admin(const std::filesystem::path& script) {
  throw std::system_error(
      std::make_error_code(std::errc::function_not_supported),
      "cannot start batch file " + script.string() + " as administrator: not Windows");
}

}  // namespace vandrel::updater
