// What the update client remembers between its passes, in one small file in
// the update cache: the release it last handed to the installer (until the
// program that starts afterwards shows whether it took), and the releases it
// refused, by the hashes of their archives. A refused release is neither
// downloaded nor announced again while the repository offers that same
// archive; anything else the repository offers is looked at as usual.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::updater {

struct RememberedRelease {
  std::string name;                           // the target, e.g. "Vandrel-5.3.tar.gz"
  std::string version;                        // as in the name
  std::map<std::string, std::string> hashes;  // algorithm -> hex digest, as signed
  std::string note;                           // installing: the version it replaces; refused: why
};

struct ReleaseHistory {
  std::optional<RememberedRelease> installing;
  std::vector<RememberedRelease> refused;
};

// Whether two hash sets describe the same archive: they share at least one
// algorithm and agree on every one they share.
bool same_archive(const std::map<std::string, std::string>& a,
                  const std::map<std::string, std::string>& b);

// The history in `file`; an empty one when there is no file. A file that
// does not read as a history counts as none (it holds nothing that protects
// the installation, only what saves work). Throws UpdateError when the file
// exists but cannot be read.
ReleaseHistory load_release_history(const std::filesystem::path& file);

// Replaces `file` atomically. Throws UpdateError naming the file.
void save_release_history(const std::filesystem::path& file, const ReleaseHistory& history);

}  // namespace vandrel::updater
