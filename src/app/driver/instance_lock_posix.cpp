// The instance lock on POSIX: a record lock (fcntl) on the whole file. A
// record lock, unlike flock, lets a second agent ask the system which
// process holds it, so the refusal names the running agent even before it
// has written its id.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "app/driver/instance_lock.h"

namespace vandrel::app {
namespace fs = std::filesystem;

class InstanceLock::File {
 public:
  int fd = -1;
};

void InstanceLock::Closer::operator()(File* file) const noexcept {
  if (file->fd >= 0) ::close(file->fd);
  delete file;
}

InstanceLock::FilePtr InstanceLock::open(const fs::path& path) {
  FilePtr file(new File);
  file->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (file->fd < 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot open the lock file " + path.string());
  return file;
}

bool InstanceLock::try_lock(File& file, const fs::path& path) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(file.fd, F_SETLK, &whole) == 0) return true;
  const int error = errno;
  if (error != EACCES && error != EAGAIN)
    throw std::system_error(error, std::generic_category(), "cannot lock " + path.string());
  return false;
}

std::string InstanceLock::holder_id(File& file) {
  struct flock holder {};
  holder.l_type = F_WRLCK;
  holder.l_whence = SEEK_SET;
  if (::fcntl(file.fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK)
    return std::to_string(holder.l_pid);
  return "";
}

void InstanceLock::write_own_id(File& file, const fs::path& path) {
  const std::string id = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file.fd, 0) != 0 ||
      ::pwrite(file.fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size()))
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

}  // namespace vandrel::app
