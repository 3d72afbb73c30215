// An exclusive lock on the update cache, held by one update check at a time
// across the threads of this process and across processes. It is a lock file
// in the cache: flock on POSIX, LockFileEx on Windows, and an in-process
// table of held files, so that threads exclude each other even where the
// system lock would not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "updater/release_source.h"

namespace vandrel::updater {

class CacheLock {
 public:
  // Takes the lock on `lock_file` (created if missing; its directory must
  // exist) without waiting. Nothing when another holder has it. Throws
  // UpdateError naming the file when it cannot be opened or locked.
  static std::optional<CacheLock> try_acquire(const std::filesystem::path& lock_file);

  CacheLock(CacheLock&& other) noexcept;
  CacheLock& operator=(CacheLock&& other) noexcept;
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  ~CacheLock();

 private:
  CacheLock(std::filesystem::path key, std::intptr_t handle)
      : key_(std::move(key)), handle_(handle) {}
  void release() noexcept;

  std::filesystem::path key_;  // empty once moved from
  std::intptr_t handle_ = -1;  // the platform's open lock file
};

// The platform half, in cache_lock_posix.cpp / cache_lock_win32.cpp.
namespace detail {
// Opens and locks the file without waiting: the handle, or nothing if busy.
std::optional<std::intptr_t> lock_file(const std::filesystem::path& path);
void unlock_file(std::intptr_t handle) noexcept;
}  // namespace detail

}  // namespace vandrel::updater
