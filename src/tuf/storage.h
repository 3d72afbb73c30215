// Local files of the TUF layer: atomic replacement, so that a trusted file
// is always either the old or the new complete copy, and a temporary file
// beside its destination for streamed downloads. Platform pair:
// storage_posix.cpp, storage_win32.cpp; storage.cpp has the common part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::tuf {

// Who may read a file written here: whom the system's defaults let (0644
// under the umask on POSIX, the folder's inherited access list on Windows),
// or the current user alone, from the file's creation on.
enum class Readers { usual, owner_only };

// Replaces `path` with `bytes`: temporary file in the same directory,
// flushed to disk, renamed over `path`. Throws Error(io) naming the file.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       Readers readers = Readers::usual);

// The file's bytes, or none when it does not exist or holds more than
// `max_bytes`. Throws Error(io) for other read failures.
std::optional<std::string> read_file_capped(const std::filesystem::path& path,
                                            std::uint64_t max_bytes);

// A temporary file beside `destination`, created exclusively. `commit()`
// flushes it and renames it to `destination`; if never committed, the
// destructor removes it. Owns its handle; not copyable; one thread.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path destination, Readers readers = Readers::usual);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write(std::string_view data);  // throws Error(io)
  void commit();                      // throws Error(io)
  const std::filesystem::path& path() const { return temp_; }

 private:
  std::filesystem::path destination_;
  std::filesystem::path temp_;
  std::intptr_t handle_ = -1;
  std::uint64_t written_ = 0, flushed_ = 0;  // bytes written, and handed to the disk
  bool committed_ = false;
};

}  // namespace vandrel::tuf
