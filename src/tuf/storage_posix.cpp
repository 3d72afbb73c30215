// POSIX implementation of storage.h: O_EXCL temporary files, fsync, rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "tuf/error.h"
#include "tuf/storage.h"

namespace vandrel::tuf {
namespace {

// The default argument reads errno at the call, so code that makes another system call first must
// save the value and pass it, as read_file_capped() does around close().
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path,
                       int err = errno) {
  throw Error(ErrorKind::io, what + " " + path.string() + ": " + std::strerror(err));
}

// The name stays in the destination's own directory, so that the rename in commit() does not have
// to cross file systems. The suffix takes 16 hex digits and a terminator, 17 of the 20 bytes.
std::filesystem::path temp_name_for(const std::filesystem::path& destination) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[20];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return destination.parent_path() / ("." + destination.filename().string() + ".partial-" + suffix);
}

void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);  // best effort: the rename is already done
    ::close(fd);
  }
}

}  // namespace

TempFile::TempFile(std::filesystem::path destination, Readers readers)
    : destination_(std::move(destination)) {
  const mode_t mode = readers == Readers::owner_only ? 0600 : 0644;
  // A name already in use gives EEXIST and another random name, for up to eight attempts; a
  // different error throws at once. When the constructor throws, the destructor does not run, and
  // no file has been created.
  for (int attempt = 0; attempt < 8 && handle_ < 0; ++attempt) {
    temp_ = temp_name_for(destination_);
    handle_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (handle_ < 0 && errno != EEXIST) fail("cannot create", temp_);
  }
  if (handle_ < 0) fail("cannot create", temp_);
}

TempFile::~TempFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  if (!committed_) ::unlink(temp_.c_str());
}

void TempFile::write(std::string_view data) {
  // write() may take fewer bytes than asked, so the loop goes on with the rest; an interrupted
  // call is repeated.
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write", temp_);
    data.remove_prefix(static_cast<size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  // A large file goes to the disk while it is written, so that the flush
  // before the rename waits for its last part only, not for all of it.
  constexpr std::uint64_t kWriteBehind = 8 << 20;
  // With writes of 1 MiB, the eighth reaches the limit and starts those 8 MiB on their way. The
  // result is ignored because durability rests on fsync() in commit().
  if (written_ - flushed_ >= kWriteBehind) {
    ::sync_file_range(static_cast<int>(handle_), static_cast<off_t>(flushed_),
                      static_cast<off_t>(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
}

void TempFile::commit() {
  int fd = static_cast<int>(handle_);
  // Flushed before the rename, so that the final name does not come to stand for content the disk
  // has yet to receive.
  if (::fsync(fd) != 0) fail("cannot flush", temp_);
  // Cleared before close(), so that the destructor cannot close the same descriptor number a
  // second time if this throws.
  handle_ = -1;
  if (::close(fd) != 0) fail("cannot close", temp_);
  if (::rename(temp_.c_str(), destination_.c_str()) != 0)
    fail("cannot rename into place", destination_);
  committed_ = true;
  sync_directory(destination_.parent_path());
}

std::optional<std::string> read_file_capped(const std::filesystem::path& path,
                                            std::uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("cannot open", path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      fail("cannot read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after the append, so `out` can pass the cap by up to one buffer before it is given
    // up. A file of exactly `max_bytes` is returned.
    if (out.size() > max_bytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace vandrel::tuf
