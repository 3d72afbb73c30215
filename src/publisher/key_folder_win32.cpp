// Owner-only key folder and files on Windows: a protected access list that
// grants the current user full access and nobody else anything, given at
// creation (and set on a folder that exists already).
#include <windows.h>

#include <system_error>

#include "base/owner_only_win32.h"
#include "publisher/key_folder.h"
#include "publisher/release_archive.h"

namespace vandrel::publisher {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw PublishError(what + ": " +
                     std::system_category().message(static_cast<int>(GetLastError())));
}

}  // namespace

void make_owner_only_dir(const fs::path& dir) {
  require_parent_folder(dir);
  auto descriptor = owner_only_descriptor(true);
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  if (CreateDirectoryW(dir.c_str(), &sa)) return;
  if (GetLastError() != ERROR_ALREADY_EXISTS) fail("cannot create the key folder " + dir.string());
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    throw PublishError("the key folder " + dir.string() + " is no folder");
  if (!SetFileSecurityW(dir.c_str(), DACL_SECURITY_INFORMATION, descriptor.get()))
    fail("cannot make the key folder " + dir.string() + " owner-only");
}

void write_owner_only_file(const fs::path& file, std::string_view bytes) {
  fs::path partial = file;
  partial += ".partial";
  DeleteFileW(partial.c_str());
  write_new_key_file(partial, bytes);
  if (!MoveFileExW(partial.c_str(), file.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::string message = std::system_category().message(static_cast<int>(GetLastError()));
    DeleteFileW(partial.c_str());
    throw PublishError("cannot move the key file into place as " + file.string() + ": " + message);
  }
}

}  // namespace vandrel::publisher
