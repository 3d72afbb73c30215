// The release archive: a .tar.gz with the program's executable ("main", or
// "main.exe" and the DLLs it loads in a Windows release) and the shipped
// trusted root "root.json" at its top, the layout that the installers copy
// over an installation.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vandrel::publisher {

class PublishError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ArchiveMember {
  std::filesystem::path source;  // a regular file on disk
  std::string name;              // its plain name at the archive's top
  bool executable = false;       // mode 0755 instead of 0644
};

// Writes `members` in order to a new gzip-compressed tar archive at
// `output`, replacing nothing: an existing `output` is an error. Owner and
// group are written as 0, times as the source's. Throws PublishError naming
// the file on every failure, and leaves no partial archive behind.
void write_release_archive(const std::filesystem::path& output,
                           const std::vector<ArchiveMember>& members);

// The platform a release is for: it names the program's executable in the
// release ("main" on Linux, "main.exe", the name Windows starts, on Windows).
enum class ReleasePlatform { Linux, Windows };
const char* release_program_name(ReleasePlatform platform);

// The members of the program's own release: `executable` under the
// platform's program name, `trusted_root` as "root.json", then each of
// `files` (the DLLs a Windows program loads from its own folder) under its
// own file name. Throws PublishError when two members would share a name.
std::vector<ArchiveMember> program_release(const std::filesystem::path& executable,
                                           const std::filesystem::path& trusted_root,
                                           ReleasePlatform platform = ReleasePlatform::Linux,
                                           const std::vector<std::filesystem::path>& files = {});

// The version texts of the release marks (base/release_mark.h) that the
// program file `program` carries, each once, in the order found. Throws
// PublishError when the file cannot be read.
std::vector<std::string> release_marks_in(const std::filesystem::path& program);

}  // namespace vandrel::publisher
