// The instance lock on Windows: an exclusive byte-range lock far beyond the
// file's text, so that a second agent can still read the holder's process
// id from the file while the lock is held.
#include <windows.h>

#include <string>
#include <system_error>

#include "app/instance_lock.h"

namespace vandrel::app {
namespace fs = std::filesystem;

namespace {
constexpr DWORD kLockOffsetHigh = 1;  // the byte at 4 GiB, never part of the text
}

class InstanceLock::Impl {
 public:
  HANDLE handle = INVALID_HANDLE_VALUE;
  // Closing the handle is also what gives up the lock; the check covers an open that failed.
  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, since unique_ptr needs its destructor.
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

InstanceLock InstanceLock::acquire(const fs::path& file) {
  // Owns the handle from the start, so every throw below closes it.
  auto impl = std::make_unique<Impl>();
  // Sharing read and write lets a second agent get as far as the lock attempt and read the id;
  // without it the open itself would fail. OPEN_ALWAYS keeps existing text, so the holder's id
  // survives.
  impl->handle =
      CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl->handle == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot open the lock file " + file.string());
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(impl->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &at)) {
    // Saved before any other call can replace it.
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
      throw std::system_error(static_cast<int>(error), std::system_category(),
                              "cannot lock " + file.string());
    char text[32] = {};
    DWORD read = 0;
    std::string who = "another process";
    if (ReadFile(impl->handle, text, sizeof text - 1, &read, nullptr) && read > 0) {
      std::string pid(text, read);
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
      // "4321\r\n" gives "process 4321"; an empty file, as before the holder has written its id,
      // or any text other than digits keeps "another process".
      if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos)
        who = "process " + pid;
    }
    throw Error(ErrorKind::already_running, "another Vandrel agent already runs in " +
                                                fs::absolute(file).parent_path().string() + ": " +
                                                who + " holds the lock file " +
                                                fs::absolute(file).string());
  }
  // Written only once the lock is held, so a refused agent never changes the holder's id.
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  // Cutting the file to nothing first keeps digits of a longer old id from trailing a shorter new
  // one.
  if (SetFilePointer(impl->handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      !SetEndOfFile(impl->handle) ||
      !WriteFile(impl->handle, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot write " + file.string());
  return InstanceLock(std::move(impl));
}

}  // namespace vandrel::app
