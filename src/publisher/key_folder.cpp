// What both platforms' key folders ask of the place they are made in.
#include "publisher/key_folder.h"

#include <system_error>

#include "publisher/release_archive.h"

namespace vandrel::publisher {
namespace fs = std::filesystem;

void require_parent_folder(const fs::path& dir) {
  fs::path folder = fs::absolute(dir).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
  const fs::path parent = folder.parent_path();
  std::error_code ec;
  if (fs::is_directory(parent, ec)) return;
  throw PublishError("cannot make the key folder " + dir.string() + ": the folder " +
                     parent.string() +
                     " that is to hold it does not exist (is its drive mounted?); missing "
                     "folders above a key folder are never created");
}

}  // namespace vandrel::publisher
