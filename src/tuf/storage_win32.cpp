// Windows implementation of storage.h: CREATE_NEW temporary files,
// FlushFileBuffers, MoveFileExW with replace and write-through.
#include <windows.h>

#include <cstdio>
#include <random>

#include "base/owner_only_win32.h"
#include "tuf/error.h"
#include "tuf/storage.h"

namespace vandrel::tuf {
namespace {

// The default argument takes GetLastError() at the call; where CloseHandle() comes first, the
// caller saves the code and passes it.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path,
                       DWORD err = GetLastError()) {
  throw Error(ErrorKind::io, what + " " + path.string() + ": Windows error " + std::to_string(err));
}

// Built from wide strings, so that a destination name outside the ANSI code page survives. Staying
// in the same directory keeps the move a rename within one volume.
std::filesystem::path temp_name_for(const std::filesystem::path& destination) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[20];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return destination.parent_path() / (L"." + destination.filename().wstring() + L".partial-" +
                                      std::filesystem::path(suffix).wstring());
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

TempFile::TempFile(std::filesystem::path destination, Readers readers)
    : destination_(std::move(destination)) {
  // Kept by the rename: the file keeps an access list set at its creation.
  SecurityDescriptor descriptor;
  // A null descriptor gives the file the default access list of its folder. The owner-only one
  // must outlive the CreateFileW calls that point to it, hence its declaration outside the branch.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (readers == Readers::owner_only) {
    descriptor = owner_only_descriptor(false);
    attributes.lpSecurityDescriptor = descriptor.get();
  }
  for (int attempt = 0; attempt < 8 && handle_ == -1; ++attempt) {
    temp_ = temp_name_for(destination_);
    // Share mode 0 keeps others from opening the file while it is being written, and CREATE_NEW
    // fails on an existing name, which leads to another attempt.
    HANDLE h = CreateFileW(temp_.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<std::intptr_t>(h);
    } else if (GetLastError() != ERROR_FILE_EXISTS) {
      fail("cannot create", temp_);
    }
  }
  if (handle_ == -1) fail("cannot create", temp_);
}

TempFile::~TempFile() {
  // Closed before the deletion: the handle shares nothing, so DeleteFileW would fail while it is
  // open.
  if (handle_ != -1) CloseHandle(as_handle(handle_));
  if (!committed_) DeleteFileW(temp_.c_str());
}

void TempFile::write(std::string_view data) {
  while (!data.empty()) {
    // WriteFile counts in 32 bits, so larger data goes in pieces of at most 1 GiB: 2.5 GiB takes
    // pieces of 1, 1 and 0.5 GiB.
    DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), data.data(), chunk, &written, nullptr))
      fail("cannot write", temp_);
    data.remove_prefix(written);
  }
}

void TempFile::commit() {
  HANDLE h = as_handle(handle_);
  if (!FlushFileBuffers(h)) fail("cannot flush", temp_);
  // Given up before CloseHandle(), so that the destructor does not close it again. The move must
  // follow the close, since the open handle does not share the file.
  handle_ = -1;
  if (!CloseHandle(h)) fail("cannot close", temp_);
  if (!MoveFileExW(temp_.c_str(), destination_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail("cannot rename into place", destination_);
  committed_ = true;
}

std::optional<std::string> read_file_capped(const std::filesystem::path& path,
                                            std::uint64_t max_bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A missing file or folder is an ordinary answer, not an error; a sharing violation or refused
    // access throws.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail("cannot open", path, err);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      fail("cannot read", path, err);
    }
    if (n == 0) break;
    out.append(buf, n);
    // A file of exactly `max_bytes` passes; one byte more gives none, the same answer as for a
    // missing file.
    if (out.size() > max_bytes) {
      CloseHandle(h);
      return std::nullopt;
    }
  }
  CloseHandle(h);
  return out;
}

}  // namespace vandrel::tuf
