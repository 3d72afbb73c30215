// Owner-only key folder and files on POSIX: mode 0700 given at creation, so
// the umask can only narrow it; the files are base/owner_only_file.h's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "publisher/key_folder.h"
#include "publisher/release_archive.h"

namespace vandrel::publisher {
namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const std::string& what, int error) {
  throw PublishError(what + ": " + std::strerror(error));
}
}  // namespace

void make_owner_only_dir(const fs::path& dir) {
  require_parent_folder(dir);
  // EEXIST is let through because the folder may be from an earlier run; the checks below decide
  // whether what is there can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    fail("cannot create the key folder " + dir.string(), errno);
  struct stat st;
  // lstat does not follow a symbolic link, so a link at this path fails the S_ISDIR test instead
  // of having its target's mode changed by chmod.
  if (::lstat(dir.c_str(), &st) != 0) fail("cannot read the key folder " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) throw PublishError("the key folder " + dir.string() + " is no folder");
  // Needed for a folder that existed already with a wider mode.
  if (::chmod(dir.c_str(), 0700) != 0)
    fail("cannot make the key folder " + dir.string() + " owner-only", errno);
}

void write_owner_only_file(const fs::path& file, std::string_view bytes) {
  fs::path partial = file;
  partial += ".partial";
  ::unlink(partial.c_str());
  // write_new_key_file refuses an existing name, hence the unlink of a leftover before it.
  write_new_key_file(partial, bytes);
  if (::rename(partial.c_str(), file.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int error = errno;
    ::unlink(partial.c_str());
    fail("cannot move the key file into place as " + file.string(), error);
  }
}

}  // namespace vandrel::publisher
