// Reading release archives entry by entry, behind an interface so that the
// unpacking rules (unpack.cpp) are one piece of code whatever reads the
// bytes. The reader here is a portable one for gzip-compressed tar (zlib),
// the same on every platform: it understands the ustar, GNU (long names)
// and pax (extended headers) dialects that GNU tar, bsdtar and Python's
// tarfile write. It checks the archive's structure only; what an entry may
// be or where it may lead is the unpacker's decision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace vandrel::updater {

class ArchiveReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class EntryType { file, directory, symlink, hardlink, other };

struct ArchiveEntry {
  std::string path;  // as stored: bytes, not yet checked
  EntryType type = EntryType::other;
  std::string link;  // symlink target or hardlink source, as stored
  std::uint64_t size = 0;
  unsigned mode = 0;       // permission bits
  std::int64_t mtime = 0;  // seconds since the epoch
};

class ArchiveReader {
 public:
  virtual ~ArchiveReader() = default;
  // The next entry's header, skipping what is left of the previous entry's
  // data; false at the end of the archive. Throws ArchiveReadError for a
  // damaged, truncated or unreadable archive.
  virtual bool next(ArchiveEntry& entry) = 0;
  // Up to `size` bytes of the current entry's data; 0 at its end.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

// A reader of the .tar.gz at `path`. Throws ArchiveReadError if it cannot
// be opened.
std::unique_ptr<ArchiveReader> open_tar_gz(const std::filesystem::path& path);

}  // namespace vandrel::updater
