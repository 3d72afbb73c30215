// New owner-only files: made 0600 whatever the umask, never over or through
// anything that stands at the path, and removed again when not written whole.
#include "base/owner_only_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "test_support.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

// Exercises write_new_owner_only_file over several contents, against paths that are already taken,
// and through failures of creation and of writing. Each test works in its own temporary folder.
// The parameterised tests first drop the umask to 0, so that the mode 0600 has to come from the
// function and not from the process's mask. Modes are read with lstat, which reports a link itself
// rather than what it points to. The umask, the file size limit and the signal handler belong to
// the whole process, so they are put back after use.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
  // would also fail the comparison with 0600.
  return st.st_mode & 07777;
}

// The umask for the life of the object.
class Umask {
 public:
  // umask() sets the new mask and returns the previous one, which the destructor needs.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

struct Content {
  const char* name;
  std::string bytes;
  FlushToDisk flush;
};

class NewOwnerOnlyFile : public testing::TestWithParam<Content> {};

TEST_P(NewOwnerOnlyFile, HoldsTheBytesAndIsTheOwnersAloneUnderAPermissiveUmask) {
  Umask permissive(0);
  test::TempDir tmp;
  const fs::path file = tmp / "new";
  ASSERT_TRUE(write_new_owner_only_file(file, GetParam().bytes, "test file", GetParam().flush));
  EXPECT_EQ(mode_of(file), 0600u);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print both contents, up to 3 MiB
  // each.
  EXPECT_TRUE(test::read_file(file) == GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Contents, NewOwnerOnlyFile,
                         testing::Values(Content{"empty", "", FlushToDisk::no},
                                         Content{"one_line", "@echo off\r\n", FlushToDisk::yes},
                                         Content{"three_mebibytes", std::string(3 << 20, 'k'),
                                                 FlushToDisk::yes}),
                         [](const auto& info) { return std::string(info.param.name); });

// What stands at the path before the write; `target` is what a link there
// points to, or empty.
struct Occupant {
  const char* name;
  // A plain function pointer, so the lambdas given for it cannot capture anything.
  void (*make)(const fs::path& at, const fs::path& target);
};

class OccupiedPath : public testing::TestWithParam<Occupant> {};

TEST_P(OccupiedPath, IsRefusedAndLeftAsItWas) {
  Umask permissive(0);
  test::TempDir tmp;
  const fs::path at = tmp / "taken";
  const fs::path target = tmp / "target";
  GetParam().make(at, target);
  // For a plain file, a folder and a dangling link nothing exists at the target, and nothing may
  // exist there afterwards either.
  const bool target_existed = fs::exists(target);
  const mode_t target_mode = target_existed ? mode_of(target) : 0;

  // A taken path is reported by returning false, while the failures tested further down throw.
  EXPECT_FALSE(write_new_owner_only_file(at, "new bytes", "test file", FlushToDisk::yes));

  // symlink_status does not follow links, so a link to a regular file is not checked here but
  // below.
  if (fs::is_regular_file(fs::symlink_status(at))) {
    EXPECT_EQ(test::read_file(at), "old bytes");
    EXPECT_EQ(mode_of(at), 0644u);
  }
  if (fs::is_symlink(fs::symlink_status(at))) {
    EXPECT_EQ(fs::read_symlink(at), target);
  }
  EXPECT_EQ(fs::exists(target), target_existed) << "a dangling link was followed";
  if (target_existed) {
    EXPECT_EQ(test::read_file(target), "old bytes");
    EXPECT_EQ(mode_of(target), target_mode);
  }
}

void old_file(const fs::path& path) {
  test::write_file(path, "old bytes");
  // Set explicitly to differ from 0600, so that tightening the mode of a refused file would show.
  fs::permissions(path, fs::perms(0644));
}

INSTANTIATE_TEST_SUITE_P(
    Occupants, OccupiedPath,
    testing::Values(
        Occupant{"file", [](const fs::path& at, const fs::path&) { old_file(at); }},
        Occupant{"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
        Occupant{"link_to_a_file",
                 [](const fs::path& at, const fs::path& target) {
                   old_file(target);
                   fs::create_symlink(target, at);
                 }},
        Occupant{"dangling_link", [](const fs::path& at,
                                     const fs::path& target) { fs::create_symlink(target, at); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnerOnlyFile, AFileThatCannotBeCreatedIsAnErrorNamingIt) {
  test::TempDir tmp;
  const fs::path file = tmp / "missing" / "new";
  try {
    write_new_owner_only_file(file, "secret bytes", "test file", FlushToDisk::no);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    // Position 0 means that the message starts with this text; the system's reason follows the
    // colon.
    EXPECT_EQ(std::string(e.what()).find("cannot create test file " + file.string() + ": "), 0u)
        << e.what();
  }
}

// The file size limit makes the write fail half-way, as a full disk would.
TEST(OwnerOnlyFile, AFileNotWrittenWholeIsRemovedAndNamedInTheError) {
  test::TempDir tmp;
  const fs::path file = tmp / "new";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again. Of the 10000 bytes, at most 4096 fit.
  small.rlim_cur = 4096;
  // By default SIGXFSZ ends the process. Once it is ignored, the write fails with an error
  // instead, so this has to come before the limit is lowered.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    write_new_owner_only_file(file, std::string(10000, 's'), "test file", FlushToDisk::yes);
  } catch (const std::system_error& e) {
    // Without an exception the message stays empty and the prefix check below fails, but only
    // after the limit and the handler are restored.
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(message.find("cannot write test file " + file.string() + ": "), 0u) << message;
  // The content is all "s", so a run of them in the message would mean that file content leaked
  // into the error.
  EXPECT_EQ(message.find("sss"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

}  // namespace
}  // namespace vandrel
