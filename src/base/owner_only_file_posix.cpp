// New owner-only files on POSIX: O_EXCL with O_NOFOLLOW, so that nothing at
// the path is opened or followed, and mode 0600 from the start.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/owner_only_file.h"
#include "base/utf8_path.h"

namespace vandrel {

bool write_new_owner_only_file(const std::filesystem::path& path, std::string_view bytes,
                               std::string_view what, FlushToDisk flush) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST) return false;
  const std::string name = std::string(what) + " " + utf8_text(path);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + name);
  auto fail = [&](int error, bool open) {
    if (open) ::close(fd);
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write " + name);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, true);
    done += static_cast<std::size_t>(n);
  }
  if (flush == FlushToDisk::yes && ::fsync(fd) != 0) fail(errno, true);
  if (::close(fd) != 0) fail(errno, false);
  return true;
}

}  // namespace vandrel
