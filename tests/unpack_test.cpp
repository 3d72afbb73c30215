// Unpacking release archives: what a release may hold, and the entries that
// refuse the whole archive before anything is written.
#include "updater/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "release_fixtures.h"
#include "test_support.h"

namespace vandrel::updater {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;

// Packs small gzipped tar archives into a temporary directory, runs unpack_archive or
// check_archive on them, and judges the outcome by the UnpackError message and by what is on disk
// afterwards. SetUp creates the parent cache directory but leaves dest() missing, because
// unpack_archive refuses a destination that already exists. A test that unpacks again therefore
// removes dest() first, and a refused archive must leave it missing. The file at outside() has
// known content, so a write that escaped to it would show.
class Unpack : public ::testing::Test {
 protected:
  fs::path archive() const { return dir_ / "release.tar.gz"; }
  fs::path dest() const { return dir_ / "cache" / "unpacked"; }
  fs::path outside() const { return dir_ / "outside"; }
  void SetUp() override {
    fs::create_directories(dir_ / "cache");
    test::write_file(outside(), "untouched");
  }
  test::TempDir dir_;
};

TEST_F(Unpack, ReleaseWithFilesDirectoriesAndInsideLinks) {
  // lib/deep has no entry of its own, so it must be made while a.txt is unpacked. Seen from lib,
  // the link target "../root.json" is root.json in the top directory: ".." is allowed in a
  // symbolic link as long as the result stays below the destination.
  test::write_tar_gz(archive(), {
                                    test::dir_entry("./"),
                                    test::file_entry("./main", "#!/bin/sh\n", 04755),
                                    test::file_entry("root.json", "{}"),
                                    test::dir_entry("lib"),
                                    test::file_entry("lib/libx.so.1", "elf"),
                                    test::symlink_entry("lib/libx.so", "libx.so.1"),
                                    test::symlink_entry("lib/up", "../root.json"),
                                    test::file_entry("lib/deep/a.txt", "implicit parent"),
                                    test::hardlink_entry("lib/same", "lib/libx.so.1"),
                                    test::file_entry("empty", ""),
                                    test::file_entry("unreadable", "still copied", 0000),
                                });
  unpack_archive(archive(), dest());
  EXPECT_EQ(test::read_file(dest() / "main"), "#!/bin/sh\n");
  // Mode 04755 is set-user-id plus 0755. The owner's execute bit has to come through, or the
  // program could not be started, while the 04000 bit has to go.
  auto perms = fs::status(dest() / "main").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(perms & fs::perms::set_uid, fs::perms::none) << "set-user-id must not survive";
  EXPECT_EQ(fs::read_symlink(dest() / "lib/libx.so"), "libx.so.1");
  EXPECT_EQ(test::read_file(dest() / "lib/up"), "{}");
  EXPECT_EQ(test::read_file(dest() / "lib/deep/a.txt"), "implicit parent");
  EXPECT_EQ(test::read_file(dest() / "lib/same"), "elf");
  // A count of 2 means that lib/same and lib/libx.so.1 are one file with two names and not a copy;
  // the symbolic link lib/libx.so does not add to it.
  EXPECT_EQ(fs::hard_link_count(dest() / "lib/same"), 2u);
  EXPECT_TRUE(fs::is_regular_file(dest() / "empty"));
  EXPECT_EQ(test::read_file(dest() / "unreadable"), "still copied")
      << "the installer must be able to read it";
  // The mask drops the set-id and sticky bits from the comparison. What remains must be exactly
  // 0700, so group and others cannot enter the unpacked tree.
  EXPECT_EQ(fs::status(dest()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Unpack, RefusalsLeaveNothingBehind) {
  const auto mk = [](TarEntry::Type type, std::string path, std::string link = {}) {
    return TarEntry{type, std::move(path), {}, std::move(link), 0644};
  };
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* reason;  // part of the message
  };
  // Some cases fool a check that only tidies the text. "y/y/y/.." looks like "y/y", but y points
  // to ".", so y/y/y is the top directory and ".." leaves it; "d/up/.." leaves it likewise, since
  // d/up already leads to the top. In the loop, a needs b and b needs a, so following them has to
  // stop at a limit. "a/../b" would stay inside, yet an entry name may not hold ".." at all. A
  // parent that was only implied, like d in "d/f", counts as taken when a later entry is named d.
  const std::vector<Case> cases = {
      {"absolute path", {test::file_entry("/tmp/evil", "x")}, "absolute path"},
      {"parent component", {test::file_entry("../evil", "x")}, "\"..\""},
      {"parent inside path",
       {test::dir_entry("a"), test::file_entry("a/../../evil", "x")},
       "\"..\""},
      {"harmless-looking parent", {test::file_entry("a/../b", "x")}, "\"..\""},
      {"backslash", {test::file_entry("a\\..\\..\\evil", "x")}, "backslash"},
      {"drive letter", {test::file_entry("C:evil", "x")}, "colon"},
      {"absolute symlink",
       {test::symlink_entry("link", "/etc/passwd")},
       "absolute symbolic link target"},
      {"symlink up and out",
       {test::dir_entry("a"), test::symlink_entry("a/link", "../../outside")},
       "outside"},
      {"symlink chain out",
       {test::symlink_entry("y", "."), test::symlink_entry("z", "y/y/y/..")},
       "outside"},
      {"symlink through deeper link",
       {test::dir_entry("d"), test::symlink_entry("d/up", ".."),
        test::symlink_entry("z", "d/up/..")},
       "outside"},
      {"symlink loop",
       {test::symlink_entry("a", "b/x"), test::symlink_entry("b", "a/x")},
       "levels of links"},
      {"entry below a symlink",
       {test::dir_entry("sub"), test::symlink_entry("d", "sub"), test::file_entry("d/f", "x")},
       "below a symbolic link"},
      {"directory replaced by symlink",
       {test::dir_entry("d"), test::symlink_entry("d", "..")},
       "twice"},
      {"implied directory replaced by symlink",
       {test::file_entry("d/f", "x"), test::symlink_entry("d", "..")},
       "twice"},
      {"duplicate file", {test::file_entry("main", "a"), test::file_entry("main", "b")}, "twice"},
      {"absolute hardlink",
       {test::hardlink_entry("h", "/etc/passwd")},
       "absolute hard link target"},
      {"hardlink up", {test::hardlink_entry("h", "../outside")}, "\"..\""},
      {"hardlink to nothing before",
       {test::hardlink_entry("h", "later"), test::file_entry("later", "x")},
       "no file unpacked before"},
      {"hardlink to directory",
       {test::dir_entry("d"), test::hardlink_entry("h", "d")},
       "no file unpacked before"},
      {"character device", {mk(TarEntry::chardev, "tty")}, "special file"},
      {"block device", {mk(TarEntry::blockdev, "sda")}, "special file"},
      {"fifo", {mk(TarEntry::fifo, "pipe")}, "special file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The acceptable entry comes first, so code that wrote entries while still judging later ones
    // would leave main behind and fail the check on dest() below.
    std::vector<TarEntry> entries = {test::file_entry("main", "fine")};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    test::write_tar_gz(archive(), entries);
    try {
      unpack_archive(archive(), dest());
      ADD_FAILURE() << "not refused";
    } catch (const UnpackError& e) {
      // Matching the reason keeps a case from passing because the archive was refused for
      // something else, such as a chain of links reported as a loop.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("release.tar.gz"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dest())) << "nothing may be unpacked";
    EXPECT_EQ(test::read_file(outside()), "untouched");
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evil"));
  }
}

// Names that Windows cannot hold as they are: a device name opens the
// device instead of a file, a trailing dot or space is dropped, and links
// need rights the agent lacks. The archive is refused as a whole, as the
// archive's own fault (so the update client remembers it), before anything
// is written; elsewhere the same archive unpacks.
TEST_F(Unpack, NamesThatWindowsCannotHoldRefuseTheArchiveThere) {
  // The flag is set by hand and not taken from the platform, so one host runs both sets of rules.
  const UnpackLimits windows{.windows_names = true};
  const UnpackLimits elsewhere{.windows_names = false};
  // A device name is judged per path component, without regard to case, by the part before the
  // first dot with trailing spaces dropped: "LPT9.tar.gz" gives LPT9, "Aux .log" gives Aux, and
  // "nul/x" fails on its folder.
  struct Case {
    const char* name;
    TarEntry entry;
    const char* reason;
  } cases[] = {
      {"CON", test::file_entry("CON", "x"), "name of a Windows device"},
      {"device with extension in a folder", test::file_entry("lib/con.txt", "x"),
       "name of a Windows device"},
      {"device before a space", test::file_entry("Aux .log", "x"), "name of a Windows device"},
      {"device as a folder", test::file_entry("nul/x", "x"), "name of a Windows device"},
      {"COM port", test::file_entry("com1", "x"), "name of a Windows device"},
      {"printer port", test::file_entry("LPT9.tar.gz", "x"), "name of a Windows device"},
      {"trailing dot", test::file_entry("notes.", "x"), "ending in a dot or a space"},
      {"trailing space", test::dir_entry("dir "), "ending in a dot or a space"},
      {"reserved character", test::file_entry("what?", "x"), "< > \" | ? *"},
      {"pipe", test::file_entry("a|b", "x"), "< > \" | ? *"},
      {"symbolic link", test::symlink_entry("lib.so", "main"), "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_tar_gz(archive(), {test::file_entry("main", "fine"), c.entry});
    // Both calls must refuse for the same reason, so that an archive passed by check_archive is
    // not turned down later by unpack_archive for its names.
    for (bool only_check : {false, true}) {
      try {
        if (only_check)
          check_archive(archive(), windows);
        else
          unpack_archive(archive(), dest(), windows);
        ADD_FAILURE() << "not refused";
      } catch (const UnpackError& e) {
        EXPECT_TRUE(e.of_the_archive());
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      }
      EXPECT_FALSE(fs::exists(dest()));
    }
    EXPECT_NO_THROW(check_archive(archive(), elsewhere));
    EXPECT_NO_THROW(unpack_archive(archive(), dest(), elsewhere));
    // The next name expects dest() to be missing, and unpacking needs it to be.
    fs::remove_all(dest());
  }
  // Names that only look like them are fine.
  test::write_tar_gz(archive(),
                     {test::file_entry("main.exe", "fine"), test::file_entry("CONSOLE", "x"),
                      test::file_entry("com10", "x"), test::file_entry("con-fig.txt", "x"),
                      test::file_entry(".hidden", "x"), test::file_entry("lib/a.b", "x")});
  // Each name misses a rule narrowly: CONSOLE and con-fig are longer than the device name, com10
  // has two digits, and .hidden has its dot in front and not at the end.
  EXPECT_NO_THROW(unpack_archive(archive(), dest(), windows));
  EXPECT_EQ(test::read_file(dest() / "CONSOLE"), "x");
}

TEST_F(Unpack, CapsAndBrokenInput) {
  test::write_tar_gz(archive(), {test::file_entry("a", "1234"), test::file_entry("b", "5678")});
  // The archive holds two entries of four bytes each, 8 bytes in all, so each of these limits is
  // too small: 1 entry, 7 bytes, and a path length below the one character of "a".
  EXPECT_THROW(unpack_archive(archive(), dest(), UnpackLimits{.max_entries = 1}), UnpackError);
  EXPECT_THROW(unpack_archive(archive(), dest(), UnpackLimits{.max_total_bytes = 7}), UnpackError);
  EXPECT_THROW(unpack_archive(archive(), dest(), UnpackLimits{.max_path_length = 0}), UnpackError);
  EXPECT_FALSE(fs::exists(dest()));
  // Limits that are met exactly are accepted: 2 entries and 4 + 4 = 8 bytes.
  unpack_archive(archive(), dest(), UnpackLimits{.max_entries = 2, .max_total_bytes = 8});
  EXPECT_EQ(test::read_file(dest() / "b"), "5678");

  // The directory must be fresh.
  EXPECT_THROW(unpack_archive(archive(), dest()), UnpackError);

  // With the old tree gone, the refusals that follow can come only from the input and not from an
  // existing destination.
  fs::remove_all(dest());
  test::write_file(archive(), "not an archive at all");
  EXPECT_THROW(unpack_archive(archive(), dest()), UnpackError);
  EXPECT_THROW(unpack_archive(dir_ / "missing.tar.gz", dest()), UnpackError);
  EXPECT_FALSE(fs::exists(dest()));

  // A truncated archive fails while reading, and nothing stays.
  test::write_tar_gz(archive(), {test::file_entry("big", std::string(200000, 'x'))});
  std::string bytes = test::file_bytes(archive());
  // The cut is made in the compressed bytes, so the start still reads as gzip and the failure
  // comes only once the data runs out.
  test::write_file(archive(), bytes.substr(0, bytes.size() / 2));
  EXPECT_THROW(unpack_archive(archive(), dest()), UnpackError);
  EXPECT_FALSE(fs::exists(dest()));
}

}  // namespace
}  // namespace vandrel::updater
