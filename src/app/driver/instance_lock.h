// One agent per working directory: a lock file there, held for the
// program's whole life. The system releases it when the process ends in
// any way, a crash or a kill included, so it is never left stuck; the file
// itself stays and is taken again by the next agent.
//
// The steps and the messages are common (instance_lock.cpp); the lock
// itself is the platform's (instance_lock_posix.cpp, instance_lock_win32.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/config/error.h"

namespace vandrel::app {

class InstanceLock {
 public:
  // The lock file's name in the working directory.
  static constexpr const char* kFileName = "vandrel.lock";

  // Takes the lock on `file` (created if missing) without waiting and writes
  // this process's id into it. Throws Error (already_running) naming the
  // holder's process id when another process has it, std::system_error naming
  // the file when it cannot be opened or locked.
  static InstanceLock acquire(const std::filesystem::path& file);

  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock.
  ~InstanceLock();

 private:
  // The platform's open lock file; closing it releases the lock.
  class File;
  struct Closer {
    void operator()(File* file) const noexcept;
  };
  using FilePtr = std::unique_ptr<File, Closer>;

  // Platform parts. Each throws std::system_error naming `path`.
  //
  // Opens `path` for reading and writing, created if missing ("cannot open
  // the lock file ...").
  static FilePtr open(const std::filesystem::path& path);
  // Takes the lock without waiting: false when another process holds it
  // ("cannot lock ..." for any other failure).
  static bool try_lock(File& file, const std::filesystem::path& path);
  // The holder's process id as far as the system or the file tells, or "".
  static std::string holder_id(File& file);
  // Replaces the file's text with this process's id and a line end
  // ("cannot write ...").
  static void write_own_id(File& file, const std::filesystem::path& path);

  explicit InstanceLock(FilePtr file);
  FilePtr file_;
};

}  // namespace vandrel::app
