// The instance lock on Windows: an exclusive byte-range lock far beyond the
// file's text, so that a second agent can still read the holder's process
// id from the file while the lock is held.
#include <windows.h>

#include <string>
#include <system_error>

#include "app/driver/instance_lock.h"

namespace vandrel::app {
namespace fs = std::filesystem;

namespace {

constexpr DWORD kLockOffsetHigh = 1;  // the byte at 4 GiB, never part of the text

[[noreturn]] void fail(DWORD error, const std::string& what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

}  // namespace

class InstanceLock::File {
 public:
  HANDLE handle = INVALID_HANDLE_VALUE;
};

void InstanceLock::Closer::operator()(File* file) const noexcept {
  if (file->handle != INVALID_HANDLE_VALUE) CloseHandle(file->handle);
  delete file;
}

InstanceLock::FilePtr InstanceLock::open(const fs::path& path) {
  FilePtr file(new File);
  file->handle =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file->handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    fail(error, "cannot open the lock file " + path.string());
  }
  return file;
}

bool InstanceLock::try_lock(File& file, const fs::path& path) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(file.handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return true;
  const DWORD error = GetLastError();
  if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
    fail(error, "cannot lock " + path.string());
  return false;
}

std::string InstanceLock::holder_id(File& file) {
  char text[32] = {};
  DWORD read = 0;
  if (!ReadFile(file.handle, text, sizeof text - 1, &read, nullptr) || read == 0) return "";
  std::string id(text, read);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return "";
  return id;
}

void InstanceLock::write_own_id(File& file, const fs::path& path) {
  const std::string id = std::to_string(GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  if (SetFilePointer(file.handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      !SetEndOfFile(file.handle) ||
      !WriteFile(file.handle, id.data(), static_cast<DWORD>(id.size()), &written, nullptr)) {
    const DWORD error = GetLastError();
    fail(error, "cannot write " + path.string());
  }
}

}  // namespace vandrel::app
