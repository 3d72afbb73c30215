// The in-process half of the cache lock: a table of lock files held by this
// process, consulted before the system lock is tried.
#include "updater/cache_lock.h"

#include <mutex>
#include <set>

namespace vandrel::updater {
namespace {

std::mutex table_mutex;
std::set<std::filesystem::path>& held() {
  static std::set<std::filesystem::path> files;
  return files;
}

}  // namespace

std::optional<CacheLock> CacheLock::try_acquire(const std::filesystem::path& lock_file) {
  std::filesystem::path key = std::filesystem::absolute(lock_file).lexically_normal();
  std::lock_guard guard(table_mutex);
  if (held().count(key)) return std::nullopt;
  std::optional<std::intptr_t> handle = detail::lock_file(key);
  if (!handle) return std::nullopt;
  held().insert(key);
  return CacheLock(std::move(key), *handle);
}

CacheLock::CacheLock(CacheLock&& other) noexcept
    : key_(std::exchange(other.key_, {})), handle_(std::exchange(other.handle_, -1)) {}

CacheLock& CacheLock::operator=(CacheLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, {});
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

CacheLock::~CacheLock() { release(); }

void CacheLock::release() noexcept {
  if (key_.empty()) return;
  std::lock_guard guard(table_mutex);
  detail::unlock_file(handle_);
  held().erase(key_);
  key_.clear();
  handle_ = -1;
}

}  // namespace vandrel::updater
