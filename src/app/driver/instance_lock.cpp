// The instance lock's steps and messages, the same on every platform.
#include "app/driver/instance_lock.h"

namespace vandrel::app {
namespace fs = std::filesystem;

InstanceLock::InstanceLock(FilePtr file) : file_(std::move(file)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

InstanceLock InstanceLock::acquire(const fs::path& path) {
  FilePtr file = open(path);
  if (!try_lock(*file, path)) {
    const std::string id = holder_id(*file);
    const std::string who = id.empty() ? "another process" : "process " + id;
    throw Error(ErrorKind::already_running, "another Vandrel agent already runs in " +
                                                fs::absolute(path).parent_path().string() + ": " +
                                                who + " holds the lock file " +
                                                fs::absolute(path).string());
  }
  // The id is for people looking at the file; the lock itself is what counts.
  write_own_id(*file, path);
  return InstanceLock(std::move(file));
}

}  // namespace vandrel::app
