// The Windows installer's platform parts on POSIX systems: the batch file is
// created for real (so the installer's steps can be tried here), but it
// cannot be started.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/windows_install.h"
#include "updater/platform_utils.h"

namespace vandrel::app {
namespace fs = std::filesystem;

// Creates the installer's batch file under a fresh random name and writes its text in full, but
// refuses to start it. Failures are reported as std::system_error.
fs::path system_temp_dir() { return fs::temp_directory_path(); }

fs::path create_batch_file_in(const fs::path& dir, std::string_view text) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path path =
        dir / (updater::WIN_SCRIPT_PREFIX + random_name_part() + updater::WIN_SCRIPT_SUFFIX);
    // O_EXCL makes the existence test and the creation one step, so an existing file is not opened
    // or overwritten; mode 0600 keeps other users out.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A taken name costs one of the 100 attempts, and the next round draws another.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0)
      throw std::system_error(errno, std::generic_category(),
                              "cannot create batch file " + path.string());
    std::size_t done = 0;
    // write may accept less than asked: if 10 of 25 bytes go out, the next call starts at byte 10
    // with 15 left.
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close may change errno, so the write's error is saved first.
        int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(),
                                "cannot write batch file " + path.string());
      }
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0)
      throw std::system_error(errno, std::generic_category(),
                              "cannot write batch file " + path.string());
    return path;
  }
  throw std::system_error(
      std::make_error_code(std::errc::file_exists),
      "cannot create batch file in " + dir.string() + ": every name drawn was taken");
}

void start_batch_file(const fs::path& script, unsigned long) {
  throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                          "cannot start batch file " + script.string() + ": not Windows");
}

}  // namespace vandrel::app
