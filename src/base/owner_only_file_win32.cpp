// New owner-only files on Windows: CREATE_NEW, so that nothing at the path
// is opened, with the owner-only access list given at creation.
#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "base/owner_only_file.h"
#include "base/owner_only_win32.h"
#include "base/utf8_path.h"

namespace vandrel {

bool write_new_owner_only_file(const std::filesystem::path& path, std::string_view bytes,
                               std::string_view what, FlushToDisk flush) {
  auto descriptor = owner_only_descriptor(false);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  // With FILE_FLAG_OPEN_REPARSE_POINT a link at the path is itself what
  // exists, whatever it points to.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "cannot create " + std::string(what) + " " + utf8_text(path));
  }
  auto fail = [&](bool open) {
    DWORD error = GetLastError();
    if (open) CloseHandle(file);
    DeleteFileW(path.c_str());
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "cannot write " + std::string(what) + " " + utf8_text(path));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) fail(true);
    done += written;
  }
  if (flush == FlushToDisk::yes && !FlushFileBuffers(file)) fail(true);
  if (!CloseHandle(file)) fail(false);
  return true;
}

}  // namespace vandrel
