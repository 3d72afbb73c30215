// One agent per working directory: a lock file there, held for the
// program's whole life. The system releases it when the process ends in
// any way, a crash or a kill included, so it is never left stuck; the file
// itself stays and is taken again by the next agent.
#pragma once

#include <filesystem>
#include <memory>

#include "app/error.h"

namespace vandrel::app {

class InstanceLock {
 public:
  // The lock file's name in the working directory.
  static constexpr const char* kFileName = "vandrel.lock";

  // Takes the lock on `file` (created if missing) without waiting and writes
  // this process's id into it. Throws Error (already_running) naming the
  // holder's
  // process id when another process has it, std::system_error naming the file
  // when it cannot be opened or locked.
  static InstanceLock acquire(const std::filesystem::path& file);

  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock.
  ~InstanceLock();

  class Impl;

 private:
  explicit InstanceLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vandrel::app
