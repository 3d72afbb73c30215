// What both platforms' key folders ask of the place they are made in, and
// the new key file itself.
#include "publisher/key_folder.h"

#include <system_error>

#include "base/owner_only_file.h"
#include "base/utf8_path.h"
#include "publisher/release_archive.h"

namespace vandrel::publisher {
namespace fs = std::filesystem;

void require_parent_folder(const fs::path& dir) {
  // For "/media/k/keys/" the normalised path keeps its trailing separator and so has no filename.
  // Dropping that separator first makes the parent "/media/k"; otherwise the parent would come out
  // as the key folder itself.
  fs::path folder = fs::absolute(dir).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
  const fs::path parent = folder.parent_path();
  std::error_code ec;
  // The error code overload keeps a failed lookup from throwing a filesystem error, so an
  // unreadable parent is reported like an absent one.
  if (fs::is_directory(parent, ec)) return;
  throw PublishError("cannot make the key folder " + dir.string() + ": the folder " +
                     parent.string() +
                     " that is to hold it does not exist (is its drive mounted?); missing "
                     "folders above a key folder are never created");
}

void write_new_key_file(const fs::path& file, std::string_view bytes) {
  bool created = false;
  try {
    created = write_new_owner_only_file(file, bytes, "the key file", FlushToDisk::yes);
  } catch (const std::system_error& e) {
    throw PublishError(e.what());
  }
  // A false result is the one failure that arrives without an exception: the name was taken, and
  // the file there is left alone.
  if (!created)
    throw PublishError("cannot create the key file " + utf8_text(file) + ": " +
                       std::make_error_code(std::errc::file_exists).message());
}

}  // namespace vandrel::publisher
