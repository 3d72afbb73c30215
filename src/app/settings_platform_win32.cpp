// The running system as the settings see it, on Windows.
#include <windows.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "app/settings_platform.h"
#include "base/wide_text_win32.h"

namespace vandrel::app::platform {
std::string system_name() { return "Windows"; }

std::optional<std::string> env_var(const char* name) {
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  // Called without a buffer, this returns the length needed including the closing null, or 0 on
  // failure, as for an unset variable.
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::vector<wchar_t> buffer(size);
  DWORD got = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), size);
  // A variable set to an empty text ends here as none. A result of size or more means that the
  // value grew between the two calls.
  if (got == 0 || got >= size) return std::nullopt;
  return utf8_from_wide(std::wstring_view(buffer.data(), got));
}

std::string home_dir() { return env_var("USERPROFILE").value_or(""); }

std::filesystem::path executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD got = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (got == 0)
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "cannot find the running executable");
    // A path that does not fit fills the whole buffer, so only a smaller count proves it complete;
    // otherwise the buffer is doubled and the call repeated.
    if (got < buffer.size()) {
      std::filesystem::path exe(std::wstring(buffer.data(), got));
      std::error_code ec;
      auto resolved = std::filesystem::canonical(exe, ec);
      // If the links cannot be resolved, the path as Windows reported it is used.
      return ec ? exe : resolved;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vandrel::app::platform
