// The Windows installer's platform parts on POSIX systems: the batch file is
// created for real, its text as it is (so the installer's steps can be tried
// here), but it cannot be started.
#include <system_error>

#include "app/install/windows_install.h"

namespace vandrel::app {
namespace fs = std::filesystem;

std::string to_system_encoding(std::string_view text) { return std::string(text); }

int check_batch_file(const fs::path& script, const BatchEnvironment&) {
  throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                          "cannot run batch file " + script.string() + ": not Windows");
}

void start_batch_file(const fs::path& script, unsigned long, const BatchEnvironment&) {
  throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                          "cannot start batch file " + script.string() + ": not Windows");
}

}  // namespace vandrel::app
