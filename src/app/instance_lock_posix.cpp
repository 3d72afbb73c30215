// The instance lock on POSIX: a record lock (fcntl) on the whole file. A
// record lock, unlike flock, lets a second agent ask the system which
// process holds it, so the refusal names the running agent even before it
// has written its id.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "app/instance_lock.h"

namespace vandrel::app {
namespace fs = std::filesystem;

class InstanceLock::Impl {
 public:
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

InstanceLock InstanceLock::acquire(const fs::path& file) {
  auto impl = std::make_unique<Impl>();
  impl->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (impl->fd < 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot open the lock file " + file.string());
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(impl->fd, F_SETLK, &whole) != 0) {
    const int error = errno;
    if (error != EACCES && error != EAGAIN)
      throw std::system_error(error, std::generic_category(), "cannot lock " + file.string());
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    std::string who = "another process";
    if (::fcntl(impl->fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK)
      who = "process " + std::to_string(holder.l_pid);
    throw Error(ErrorKind::already_running, "another Vandrel agent already runs in " +
                                                fs::absolute(file).parent_path().string() + ": " +
                                                who + " holds the lock file " +
                                                fs::absolute(file).string());
  }
  // The id is for people looking at the file; the lock itself is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(impl->fd, 0) != 0 ||
      ::pwrite(impl->fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
  return InstanceLock(std::move(impl));
}

}  // namespace vandrel::app
