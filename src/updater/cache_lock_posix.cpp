// POSIX lock file: flock on a descriptor that no child inherits, so an
// install script started while the lock is held does not keep it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updater/cache_lock.h"

namespace vandrel::updater::detail {

std::optional<std::intptr_t> lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw UpdateError("cannot open the update cache lock " + path.string() + ": " +
                      std::strerror(errno));
  }
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    throw UpdateError("cannot lock the update cache lock " + path.string() + ": " +
                      std::strerror(err));
  }
  return fd;
}

void unlock_file(std::intptr_t handle) noexcept {
  int fd = static_cast<int>(handle);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace vandrel::updater::detail
