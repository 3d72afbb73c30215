// Windows lock file: LockFileEx on a handle that no child inherits.
#include <windows.h>

#include <string>

#include "updater/cache_lock.h"

namespace vandrel::updater::detail {

std::optional<std::intptr_t> lock_file(const std::filesystem::path& path) {
  // Sharing read and write lets a second contender open the file too, so a held lock shows up at
  // LockFileEx as busy, not here as an error.
  HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw UpdateError("cannot open the update cache lock " + path.string() + ": Windows error " +
                      std::to_string(::GetLastError()));
  }
  // Zeroed offsets with length 1 lock just byte 0, which Windows allows even in an empty file.
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    // Saved first, since CloseHandle may overwrite the last error.
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::nullopt;
    throw UpdateError("cannot lock the update cache lock " + path.string() + ": Windows error " +
                      std::to_string(err));
  }
  return reinterpret_cast<std::intptr_t>(h);
}

void unlock_file(std::intptr_t handle) noexcept {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  // The unlock must name the same range as the lock: offset 0, length 1.
  OVERLAPPED at{};
  ::UnlockFileEx(h, 0, 1, 0, &at);
  ::CloseHandle(h);
}

}  // namespace vandrel::updater::detail
