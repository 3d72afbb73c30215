// The portable .tar.gz reader against archives that real writers made: GNU
// tar (its own format and pax), bsdtar and Python's tarfile (ustar, GNU and
// pax), each with a long path, a long link target, a non-ASCII name, links
// and an empty file; and damaged or truncated archives.
#include <gtest/gtest.h>

#include <map>

#include "test_support.h"
#include "updater/archive_reader.h"

namespace vandrel::updater {
namespace {

namespace fs = std::filesystem;

// What a reader saw of one entry.
struct Seen {
  EntryType type;
  std::string link;
  std::string content;
  unsigned mode;
};

std::map<std::string, Seen> read_all(const fs::path& archive) {
  std::map<std::string, Seen> out;
  auto reader = open_tar_gz(archive);
  ArchiveEntry e;
  while (reader->next(e)) {
    std::string path = e.path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.rfind("./", 0) == 0) path = path.substr(2);
    Seen seen{e.type, e.link, {}, e.mode};
    char buffer[7];  // small, so that reads cross block ends
    for (std::size_t n; (n = reader->read(buffer, sizeof buffer)) > 0;)
      seen.content.append(buffer, n);
    EXPECT_EQ(seen.content.size(), e.size) << path;
    out[path] = seen;
  }
  return out;
}

const std::string kLongDir = std::string(70, 'd') + "/" + std::string(80, 'e') + "/" +
                             std::string(60, 'f');  // past ustar's 100 + 155 split
const std::string kLongName = kLongDir + "/" + std::string(90, 'g') + ".txt";
const std::string kUnicode = "r\xc3\xa9sum\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac.txt";
const std::string kLongTarget = std::string(120, 't');

// The tree every writer packs.
void make_tree(const fs::path& root) {
  fs::create_directories(root / "tree" / kLongDir);
  test::write_file(root / "tree" / "main", "#!/bin/sh\necho main\n");
  fs::permissions(root / "tree" / "main", fs::perms(0755));
  test::write_file(root / "tree" / kLongName, std::string(1500, 'x'));
  test::write_file(root / "tree" / kUnicode, "accents");
  test::write_file(root / "tree" / "empty", "");
  fs::create_symlink("main", root / "tree" / "short-link");
  fs::create_symlink(kLongTarget, root / "tree" / "long-link");
  fs::create_hard_link(root / "tree" / "main", root / "tree" / "hard");
}

struct Writer {
  const char* name;
  std::vector<std::string> command;  // runs in the tree's parent; writes out.tar.gz
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

std::string python_writer(const char* format) {
  return std::string("import tarfile; t = tarfile.open('out.tar.gz', 'w:gz', format=tarfile.") +
         format + "); t.add('tree'); t.close()";
}

class TarGzReaderWriters : public ::testing::TestWithParam<Writer> {};

TEST_P(TarGzReaderWriters, ReadsEveryEntryAsWritten) {
  test::TempDir dir;
  make_tree(dir.path());
  test::RunOptions options;
  options.cwd = dir.path();
  auto result = test::run(GetParam().command, options);
  ASSERT_EQ(result.status, 0) << result.err;

  auto seen = read_all(dir / "out.tar.gz");
  ASSERT_TRUE(seen.count("tree")) << "the top directory";
  EXPECT_EQ(seen["tree"].type, EntryType::directory);
  EXPECT_EQ(seen["tree/" + kLongDir].type, EntryType::directory);
  ASSERT_TRUE(seen.count("tree/" + kLongName)) << "the long path";
  EXPECT_EQ(seen["tree/" + kLongName].content, std::string(1500, 'x'));
  EXPECT_EQ(seen["tree/" + kUnicode].content, "accents");
  EXPECT_EQ(seen["tree/empty"].type, EntryType::file);
  EXPECT_EQ(seen["tree/empty"].content, "");
  EXPECT_EQ(seen["tree/short-link"].type, EntryType::symlink);
  EXPECT_EQ(seen["tree/short-link"].link, "main");
  EXPECT_EQ(seen["tree/long-link"].link, kLongTarget);
  // One of the two names of the file holds the data, the other links to it.
  auto& main = seen["tree/main"];
  auto& hard = seen["tree/hard"];
  ASSERT_NE(main.type == EntryType::hardlink, hard.type == EntryType::hardlink);
  auto& data = main.type == EntryType::file ? main : hard;
  auto& link = main.type == EntryType::file ? hard : main;
  EXPECT_EQ(data.content, "#!/bin/sh\necho main\n");
  EXPECT_EQ(data.mode & 0777, 0755u);
  EXPECT_EQ(link.link, main.type == EntryType::file ? "tree/main" : "tree/hard");
  EXPECT_EQ(seen.size(), 11u);  // with the three directories of the long path
}

INSTANTIATE_TEST_SUITE_P(
    Writers, TarGzReaderWriters,
    ::testing::Values(
        Writer{"GnuTar", {"/usr/bin/tar", "--format=gnu", "-czf", "out.tar.gz", "tree"}},
        Writer{"GnuTarPax", {"/usr/bin/tar", "--format=pax", "-czf", "out.tar.gz", "tree"}},
        Writer{"Bsdtar", {"/usr/bin/bsdtar", "-czf", "out.tar.gz", "tree"}},
        Writer{"BsdtarPax", {"/usr/bin/bsdtar", "--format=pax", "-czf", "out.tar.gz", "tree"}},
        Writer{"PythonPax", {"/usr/bin/python3", "-c", python_writer("PAX_FORMAT")}},
        Writer{"PythonGnu", {"/usr/bin/python3", "-c", python_writer("GNU_FORMAT")}}),
    [](const auto& info) { return std::string(info.param.name); });

// The tree made in `root` and packed there by GNU tar, uncompressed, for
// the tests that take it apart.
std::string plain_gnu_tar(const fs::path& root) {
  make_tree(root);
  test::RunOptions options;
  options.cwd = root;
  const auto packed =
      test::run({"/usr/bin/tar", "--format=gnu", "-cf", "out.tar", "tree"}, options);
  EXPECT_EQ(packed.status, 0) << packed.err;
  return test::read_file(root / "out.tar");
}

// Archives that are not whole: every one is an error, none an early end.
TEST(TarGzReader, DamagedArchivesAreErrors) {
  test::TempDir dir;
  const std::string tar = plain_gnu_tar(dir.path());
  test::RunOptions options;
  options.cwd = dir.path();
  auto gzip = [&](const std::string& bytes) {
    test::write_file(dir / "case.tar", bytes);
    fs::remove(dir / "case.tar.gz");
    EXPECT_EQ(test::run({"/bin/gzip", "-n", "case.tar"}, options).status, 0);
    return dir / "case.tar.gz";
  };
  auto read_fails = [&](const fs::path& archive, const std::string& why) {
    EXPECT_THROW(read_all(archive), ArchiveReadError) << why;
  };

  std::string damaged = tar;
  damaged[10] ^= 1;  // in the first header's name
  read_fails(gzip(damaged), "a header whose checksum does not match");
  read_fails(gzip(tar.substr(0, tar.size() / 2 + 100)), "cut off inside an entry");
  std::string garbage = tar;
  garbage[124] = 'z';  // the size field
  read_fails(gzip(garbage), "a size that is no number");

  std::string compressed = test::read_file(gzip(tar));
  test::write_file(dir / "cut.tar.gz", compressed.substr(0, compressed.size() - 30));
  read_fails(dir / "cut.tar.gz", "compressed stream cut off");
  test::write_file(dir / "plain.tar.gz", tar);
  read_fails(dir / "plain.tar.gz", "not compressed at all");
  EXPECT_THROW(open_tar_gz(dir / "missing.tar.gz"), ArchiveReadError);
}

// gzip allows members one after another; `cat a.gz b.gz` is one stream.
TEST(TarGzReader, ConcatenatedGzipMembers) {
  test::TempDir dir;
  const std::string tar = plain_gnu_tar(dir.path());
  test::RunOptions options;
  options.cwd = dir.path();
  std::size_t half = (tar.size() / 2) / 512 * 512;
  test::write_file(dir / "a", tar.substr(0, half));
  test::write_file(dir / "b", tar.substr(half));
  ASSERT_EQ(test::run({"/bin/gzip", "-n", "a", "b"}, options).status, 0);
  test::write_file(dir / "joined.tar.gz",
                   test::read_file(dir / "a.gz") + test::read_file(dir / "b.gz"));
  EXPECT_EQ(read_all(dir / "joined.tar.gz").size(), 11u);
}

}  // namespace
}  // namespace vandrel::updater
