// Release archives: the layout the installers expect, unpacked by the
// update client's own unpacker, and the publisher's command line.
#include "publisher/release_archive.h"

#include <gtest/gtest.h>

#include <sstream>

#include "publisher/cli.h"
#include "test_support.h"
#include "updater/unpack.h"

namespace vandrel::publisher {
namespace {

namespace fs = std::filesystem;

TEST(ReleaseArchive, ProgramReleaseUnpacksToMainAndRoot) {
  test::TempDir dir;
  test::write_file(dir / "vandrel",
                   "\x7f"
                   "ELF program");
  test::write_file(dir / "root.json", "{\"signed\":{}}");
  write_release_archive(dir / "Vandrel-5.1.tar.gz",
                        program_release(dir / "vandrel", dir / "root.json"));
  EXPECT_FALSE(fs::exists(dir / "Vandrel-5.1.tar.gz.partial"));

  updater::unpack_archive(dir / "Vandrel-5.1.tar.gz", dir / "unpacked");
  EXPECT_EQ(test::read_file(dir / "unpacked" / "main"),
            "\x7f"
            "ELF program");
  EXPECT_EQ(test::read_file(dir / "unpacked" / "root.json"), "{\"signed\":{}}");
  auto perms = fs::status(dir / "unpacked" / "main").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(dir / "unpacked" / "root.json").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "unpacked"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"main", "root.json"}));
}

TEST(ReleaseArchive, Failures) {
  test::TempDir dir;
  test::write_file(dir / "main", "x");
  test::write_file(dir / "exists.tar.gz", "earlier");
  EXPECT_THROW(write_release_archive(dir / "exists.tar.gz", {{dir / "main", "main", true}}),
               PublishError);
  EXPECT_EQ(test::read_file(dir / "exists.tar.gz"), "earlier");
  EXPECT_THROW(write_release_archive(dir / "a.tar.gz", {{dir / "missing", "main", true}}),
               PublishError);
  EXPECT_THROW(write_release_archive(dir / "b.tar.gz", {{dir / "main", "../main", true}}),
               PublishError);
  EXPECT_THROW(write_release_archive(dir / "c.tar.gz", {{dir.path(), "main", true}}), PublishError);
  EXPECT_THROW(write_release_archive(dir / "no" / "d.tar.gz", {{dir / "main", "main", true}}),
               PublishError);
  for (const char* name :
       {"a.tar.gz", "b.tar.gz", "c.tar.gz", "a.tar.gz.partial", "b.tar.gz.partial"}) {
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
}

TEST(PublisherCli, ArchiveCommandAndUsageErrors) {
  test::TempDir dir;
  test::write_file(dir / "vandrel", "program");
  test::write_file(dir / "root.json", "{}");
  const std::string out_file = (dir / "r.tar.gz").string();
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 2},
      {{"sign"}, 2},
      {{"archive", "--main", (dir / "vandrel").string(), "--root", (dir / "root.json").string()},
       2},
      {{"archive", "--main", "a", "--main", "b", "--root", "r", "--output", "o"}, 2},
      {{"archive", "--main", "a", "--root", "r", "--output"}, 2},
      {{"archive", "--mainx", "a", "--root", "r", "--output", "o"}, 2},
      {{"archive", "--main", (dir / "missing").string(), "--root", (dir / "root.json").string(),
        "--output", out_file},
       1},
      {{"archive", "--main", (dir / "vandrel").string(), "--root", (dir / "root.json").string(),
        "--output", out_file},
       0},
      // A second run does not overwrite the release already written.
      {{"archive", "--main", (dir / "vandrel").string(), "--root", (dir / "root.json").string(),
        "--output", out_file},
       1},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    int status = run_cli(c.args, out, err);
    EXPECT_EQ(status, c.status) << err.str();
    if (status == 2) {
      EXPECT_NE(err.str().find("usage: vandrel-publish"), std::string::npos);
    }
    if (status == 0) {
      EXPECT_EQ(out.str(), "release archive written: " + out_file + "\n");
    }
  }
  updater::unpack_archive(out_file, dir / "unpacked");
  EXPECT_EQ(test::read_file(dir / "unpacked" / "main"), "program");
}

// A Windows release from a Windows build: the program as main.exe, the DLLs
// it loads beside it.
TEST(PublisherCli, WindowsReleaseHoldsMainExeAndItsDlls) {
  test::TempDir dir;
  test::write_file(dir / "vandrel.exe", "MZ program");
  test::write_file(dir / "root.json", "{}");
  test::write_file(dir / "libgcrypt-20.dll", "MZ gcrypt");
  test::write_file(dir / "libgpg-error-0.dll", "MZ gpg-error");
  const std::string base[] = {"archive", "--main", (dir / "vandrel.exe").string(), "--root",
                              (dir / "root.json").string()};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args(std::begin(base), std::end(base));
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  std::ostringstream out, err;
  ASSERT_EQ(run_cli(with({"--output", (dir / "w.tar.gz").string(), "--platform", "windows",
                          "--file", (dir / "libgcrypt-20.dll").string(), "--file",
                          (dir / "libgpg-error-0.dll").string()}),
                    out, err),
            0)
      << err.str();
  updater::unpack_archive(dir / "w.tar.gz", dir / "unpacked");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "unpacked"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"libgcrypt-20.dll", "libgpg-error-0.dll", "main.exe",
                                             "root.json"}));
  EXPECT_EQ(test::read_file(dir / "unpacked" / "main.exe"), "MZ program");
  EXPECT_EQ(test::read_file(dir / "unpacked" / "libgcrypt-20.dll"), "MZ gcrypt");

  struct Case {
    std::vector<std::string> more;
    int status;
    const char* says;
  };
  const Case refused[] = {
      {{"--platform", "macos"}, 2, "--platform must be linux or windows"},
      {{"--platform", "windows", "--platform", "linux"}, 2, "--platform given twice"},
      {{"--platform", "windows", "--file", (dir / "root.json").string()}, 1, "\"root.json\""},
      {{"--file", (dir / "missing.dll").string()}, 1, "missing.dll"},
  };
  for (const auto& c : refused) {
    std::ostringstream o, e;
    const fs::path output = dir / "refused.tar.gz";
    auto args = with(c.more);
    args.insert(args.end(), {"--output", output.string()});
    EXPECT_EQ(run_cli(args, o, e), c.status) << c.says;
    EXPECT_NE(e.str().find(c.says), std::string::npos) << e.str();
    EXPECT_FALSE(fs::exists(output));
  }
}

}  // namespace
}  // namespace vandrel::publisher
