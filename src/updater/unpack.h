// Unpacking a verified release archive (.tar.gz) into a fresh directory.
// The whole archive is checked before anything is written: an absolute path,
// a ".." component, a link that leads outside the directory, a device or any
// other special file refuses the archive as a whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "updater/platform_utils.h"
#include "updater/release_source.h"

namespace vandrel::updater {

class UnpackError : public UpdateError {
 public:
  explicit UnpackError(const std::string& what, bool of_the_archive = false)
      : UpdateError(what), of_the_archive_(of_the_archive) {}
  // True when the archive itself is refused (what it holds, or bytes that do
  // not read as an archive), which trying again cannot change; false for a
  // failure to write here (a full disk, say).
  bool of_the_archive() const { return of_the_archive_; }

 private:
  bool of_the_archive_;
};

// Caps on what an archive may unpack to, and the platform's rules for names.
struct UnpackLimits {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_total_bytes = 4ull << 30;  // 4 GiB of file content
  std::size_t max_path_length = 1024;          // bytes of one entry's path
  // Names that Windows cannot hold as they are refuse the archive: device
  // names (CON, NUL, COM1, "aux.txt"), a name ending in a dot or a space,
  // one of < > " | ? *; and symbolic links, which Windows makes only with
  // rights an agent does not have.
  bool windows_names = ON_WINDOWS;
};

// Creates `dest_dir` (its parent must exist; `dest_dir` itself must not) with
// owner-only permissions and unpacks `archive` into it. On any failure the
// directory is removed again and UnpackError names the archive and the entry.
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dest_dir,
                    const UnpackLimits& limits = {});

// Reads the whole archive as unpack_archive does and writes nothing: throws
// the UnpackError (of the archive) that unpacking it would, under `limits`,
// give before writing.
void check_archive(const std::filesystem::path& archive, const UnpackLimits& limits = {});

}  // namespace vandrel::updater
