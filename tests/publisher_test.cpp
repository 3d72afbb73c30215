// The release publisher's update repository commands, checked with the real
// TUF client over HTTP on 127.0.0.1: what they write, the key folder, key
// rotation seen by clients that trust an old root, and the usage errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "publisher/cli.h"
#include "release_fixtures.h"
#include "test_support.h"
#include "tuf/updater.h"
#include "tuf_http_server.h"

namespace vandrel::publisher {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Runs the publisher's commands in process and checks their exit status, their text, the files on
// disk and what a TUF client then accepts. The fixture creates a repository with its keys before
// each test and sets the first root aside. Tests run commands through cli() and look at the result
// through client(), which refreshes from an HTTP server on the repository folder. A cache used
// again stands for an established client, while a new one starts from the first root. Status 1
// means that a command was refused or failed, 2 that it was called wrongly.
struct Outcome {
  int status;
  std::string out, err;
};

class Publisher : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works on a half-made
    // repository.
    ASSERT_EQ(cli({"create", "--repo", repo_.string(), "--keys", keys_.string()}).status, 0);
    // Copied now because rotate-key and publish later replace root.json, and new clients must
    // start from version 1.
    fs::copy_file(repo_ / "metadata" / "root.json", dir_ / "root-v1.json");
  }

  // The tests run their commands through this method, so the key check below covers refused
  // commands as well as successful ones. The check is not fatal, and the caller still gets the
  // outcome.
  Outcome cli(const Strings& args) {
    std::ostringstream out, err;
    int status = run_cli(args, out, err);
    Outcome o{status, out.str(), err.str()};
    // No key ever reaches the output, whatever the command did.
    for (const auto& text : {o.out, o.err})
      EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
    return o;
  }
  // Puts the command first, then the fixture's folders, then the extra arguments:
  // with_repo("rotate-key", {"--role", "root"}) gives seven strings, the last two being the role
  // option.
  Strings with_repo(const std::string& command, Strings more = {}) {
    Strings args = {command, "--repo", repo_.string(), "--keys", keys_.string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // A release archive whose main is version `version`.
  std::string archive(const std::string& version) {
    fs::path file = dir_ / ("release-" + version + ".tar.gz");
    // Built once for each version string, so later calls name the same unchanged file, which a
    // test can compare with a download. "5.1" and "5.1.0" give two files.
    if (!fs::exists(file))
      test::write_tar_gz(file, {test::file_entry("main", test::stand_in_main(version), 0755),
                                test::file_entry("root.json", "{}")});
    return file.string();
  }

  // A client that trusts the first root and keeps its cache in `cache`.
  std::unique_ptr<tuf::Updater> client(const fs::path& cache) {
    // Only a cache without a root is seeded. One that is used again keeps the newer root and
    // metadata it has already accepted, as an installed client would.
    if (!fs::exists(cache / "root.json")) {
      fs::create_directories(cache);
      fs::copy_file(dir_ / "root-v1.json", cache / "root.json");
    }
    tuf::UpdaterConfig c;
    c.metadata_dir = cache;
    c.metadata_base_url = server_.base_url() + "metadata/";
    c.target_dir = cache / "targets";
    c.target_base_url = server_.base_url() + "targets/";
    auto u = std::make_unique<tuf::Updater>(c);
    // Refreshed before it is handed out, so callers look up targets in current metadata. Some
    // tests call client() for this step alone and drop the result.
    u->refresh();
    return u;
  }

  // Leaves out the signatures and reads the files with plain names. Under consistent snapshots
  // clients fetch the numbered root, snapshot and targets files instead, so tests that check
  // publication also ask a client.
  nlohmann::json signed_part(const std::string& file) {
    return nlohmann::json::parse(test::read_file(repo_ / "metadata" / file))["signed"];
  }

  // The order of these members matters: the paths are derived from dir_, and the server takes
  // repo_. Destruction runs in reverse, so the server goes before the folder it serves. The server
  // is constructed before SetUp has filled the repository.
  test::TempDir dir_;
  fs::path repo_ = dir_ / "repo";
  fs::path keys_ = dir_ / "keys";
  test::TufHttpServer server_{repo_};
};

TEST_F(Publisher, CreateWritesVersionOneAndOwnerOnlyKeysApart) {
  // Masking with perms::all leaves the nine permission bits, so this demands exactly 0700: nothing
  // for group or others.
  EXPECT_EQ(fs::status(keys_).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* role : {"root", "targets", "snapshot", "timestamp"}) {
    fs::path key = keys_ / (std::string(role) + ".key");
    ASSERT_TRUE(fs::exists(key)) << key;
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  for (const char* file :
       {"1.root.json", "root.json", "timestamp.json", "1.snapshot.json", "1.targets.json"})
    EXPECT_TRUE(fs::exists(repo_ / "metadata" / file)) << file;
  // This flag is what makes clients ask for numbered names such as 1.snapshot.json, checked just
  // above.
  EXPECT_TRUE(signed_part("root.json")["consistent_snapshot"].get<bool>());
  // Searches the whole published tree, so a key that ended up in an unexpected file would be found
  // too.
  for (const auto& e : fs::recursive_directory_iterator(repo_)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(test::read_file(e.path()).find("PRIVATE"), std::string::npos) << e.path();
    }
  }
  // A repository without releases must already pass a client's full refresh; it merely lists no
  // targets.
  EXPECT_TRUE(client(dir_ / "cache")->top_level_targets().empty());

  // Nothing is created over an existing repository or key, nor with the
  // keys inside the published folder or around it.
  const std::vector<Strings> refused = {
      {"create", "--repo", repo_.string(), "--keys", (dir_ / "other-keys").string()},
      {"create", "--repo", (dir_ / "other").string(), "--keys", keys_.string()},
      {"create", "--repo", (dir_ / "r2").string(), "--keys", (dir_ / "r2" / "keys").string()},
      {"create", "--repo", (dir_ / "k3" / "repo").string(), "--keys", (dir_ / "k3").string()},
  };
  // The elements at 2 and 4 are the repository and key folders, which tell the cases apart in a
  // failure.
  for (const auto& args : refused) {
    Outcome o = cli(args);
    EXPECT_EQ(o.status, 1) << args[2] << " " << args[4];
    EXPECT_TRUE(o.err.starts_with("vandrel-publish: ")) << o.err;
  }
  // The refusal has to come before any key folder is made, or a failed create would leave keys
  // behind.
  EXPECT_FALSE(fs::exists(dir_ / "other-keys"));
  EXPECT_FALSE(fs::exists(dir_ / "r2" / "keys"));
}

// A key folder on a drive that is not mounted: its mount point's folder is
// missing, and nothing may be made in its place on the internal disk.
TEST_F(Publisher, CreateMakesNoMissingFoldersAboveTheKeyFolder) {
  const fs::path media = dir_ / "media";
  // The second form ends in a slash. For such a path parent_path() gives the key folder itself,
  // not media/usb, yet the message must name media/usb in both cases.
  for (const fs::path& keys : {media / "usb" / "vandrel-keys", media / "usb" / "vandrel-keys/"}) {
    Outcome o = cli({"create", "--repo", (dir_ / "new-repo").string(), "--keys", keys.string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find((media / "usb").string() + " that is to hold it does not exist"),
              std::string::npos)
        << o.err;
    // Neither the missing parents nor the repository may be there after the refusal, so the same
    // command can succeed further down.
    EXPECT_FALSE(fs::exists(media));
    EXPECT_FALSE(fs::exists(dir_ / "new-repo"));
  }
  // The folder itself is made when its parent is there.
  fs::create_directories(media / "usb");
  ASSERT_EQ(cli({"create", "--repo", (dir_ / "new-repo").string(), "--keys",
                 (media / "usb" / "vandrel-keys").string()})
                .status,
            0);
  EXPECT_TRUE(fs::exists(media / "usb" / "vandrel-keys" / "root.key"));
}

TEST_F(Publisher, AddedReleaseReachesTheClientWithItsChangeNotes) {
  // The --change option may be repeated, and the notes keep the order in which they were given.
  Outcome o = cli(with_repo("add", {"--archive", archive("5.1"), "--version", "5.1", "--change",
                                    "Erste Notiz", "--change", "Zweite Notiz"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "release Vandrel-5.1.tar.gz published in " + repo_.string() + "\n");
  auto u = client(dir_ / "cache");
  auto info = u->get_targetinfo("Vandrel-5.1.tar.gz");
  ASSERT_TRUE(info);
  // The nested braces build the object {"changes": ["Erste Notiz", "Zweite Notiz"]}: a pair that
  // starts with a string becomes a member, and a list of plain strings an array.
  EXPECT_EQ(info->custom, (nlohmann::ordered_json{{"changes", {"Erste Notiz", "Zweite Notiz"}}}));
  EXPECT_EQ(test::read_file(u->download_target(*info)), test::file_bytes(archive("5.1")));

  // A main inside a subfolder does not count; the program has to lie at the top of the archive.
  fs::path no_main = dir_ / "no-main.tar.gz";
  test::write_tar_gz(no_main, {test::file_entry("bin/main", "x")});
  fs::path both = dir_ / "both.tar.gz";
  test::write_tar_gz(both, {test::file_entry("main", test::stand_in_main("5.2"), 0755),
                            test::file_entry("main.exe", test::stand_in_main("5.2"))});
  // The link leads out of the folder the release would be unpacked to, so the archive is refused
  // although it has a main.
  fs::path escaping = dir_ / "escaping.tar.gz";
  test::write_tar_gz(escaping, {test::file_entry("main", "x"), test::symlink_entry("etc", "/etc")});
  struct Case {
    Strings args;
    const char* says;
  };
  // These commands are well formed, so they fail with status 1 and not as usage errors. "5.1.0"
  // equals the published 5.1 as a version, although its archive is another file and its target
  // name would differ. The text "../5.2" would otherwise become part of a file name.
  const std::vector<Case> refused = {
      {{"--archive", archive("5.1"), "--version", "5.1"}, "published already"},
      {{"--archive", archive("5.1.0"), "--version", "5.1.0"},
       "published already as Vandrel-5.1.tar.gz"},
      {{"--archive", archive("5.1"), "--version", "5.x"}, "5.x"},
      {{"--archive", archive("5.1"), "--version", "../5.2"}, "../5.2"},
      {{"--archive", no_main.string(), "--version", "5.2"}, "no file \"main\" (or \"main.exe\")"},
      {{"--archive", both.string(), "--version", "5.2"}, "both \"main\" and \"main.exe\""},
      {{"--archive", escaping.string(), "--version", "5.2"}, "cannot be installed"},
      {{"--archive", (dir_ / "missing.tar.gz").string(), "--version", "5.2"}, "missing.tar.gz"},
  };
  const std::string targets_before = test::read_file(repo_ / "metadata" / "targets.json");
  for (const auto& c : refused) {
    Outcome r = cli(with_repo("add", c.args));
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Comparing the bytes shows that no refused command signed new targets metadata, not even with
  // the same list.
  EXPECT_EQ(test::read_file(repo_ / "metadata" / "targets.json"), targets_before);
}

// A Windows release holds main.exe (and its DLLs); its program's version
// is checked as a Linux release's is.
TEST_F(Publisher, WindowsReleaseIsPublishedAsTheVersionOfItsMainExe) {
  auto windows_release = [&](const std::string& version) {
    fs::path file = dir_ / ("windows-" + version + ".tar.gz");
    test::write_tar_gz(
        file, {test::file_entry("main.exe", test::stand_in_main(version)),
               test::file_entry("root.json", "{}"), test::file_entry("libgcrypt-20.dll", "MZ")});
    return file.string();
  };
  // Windows agents refuse what Windows cannot hold, and so does add.
  fs::path device = dir_ / "windows-device.tar.gz";
  // The device name counts in a subfolder and with an extension: logs/con.txt is refused because
  // of "con".
  test::write_tar_gz(device, {test::file_entry("main.exe", test::stand_in_main("5.2")),
                              test::file_entry("logs/con.txt", "x")});
  Outcome refused = cli(with_repo("add", {"--archive", device.string(), "--version", "5.2"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("cannot be installed: release archive"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("name of a Windows device"), std::string::npos) << refused.err;
  // The archive holds 5.2 but is offered as 5.3, so main.exe is searched for its version just as
  // main is.
  Outcome other = cli(with_repo("add", {"--archive", windows_release("5.2"), "--version", "5.3"}));
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("holds version 5.2 of the program, not 5.3"), std::string::npos)
      << other.err;
  Outcome o = cli(with_repo("add", {"--archive", windows_release("5.1"), "--version", "5.1"}));
  ASSERT_EQ(o.status, 0) << o.err;
  // The target name has the same form as for a Linux release, with no platform in it.
  auto info = client(dir_ / "cache")->get_targetinfo("Vandrel-5.1.tar.gz");
  ASSERT_TRUE(info);
}

// A release is published only as the version its program is: the program
// carries its version mark, which add reads without running it.
TEST_F(Publisher, ArchiveOfAnotherVersionIsRefused) {
  fs::path unmarked = dir_ / "unmarked.tar.gz";
  test::write_tar_gz(unmarked, {test::file_entry("main", "#!/bin/sh\n", 0755)});
  // Two programs joined into one file carry two marks. It is refused even when offered as 5.3,
  // which one of them matches.
  fs::path two = dir_ / "two.tar.gz";
  test::write_tar_gz(
      two,
      {test::file_entry("main", test::stand_in_main("5.2") + test::stand_in_main("5.3"), 0755)});
  struct Case {
    std::string archive, version;
    const char* says;
  };
  // A release candidate is a version of its own, so a program marked 5.2 cannot go out as 5.2rc1,
  // whereas "5.2.0" below is accepted as equal to 5.2.
  const std::vector<Case> refused = {
      {archive("5.2"), "5.3", "holds version 5.2 of the program, not 5.3"},
      {archive("5.2"), "5.2rc1", "holds version 5.2 of the program, not 5.2rc1"},
      {unmarked.string(), "5.2", "carries no release version mark"},
      {two.string(), "5.3", "carries several release version marks"},
  };
  for (const auto& c : refused) {
    Outcome o = cli(with_repo("add", {"--archive", c.archive, "--version", c.version}));
    EXPECT_EQ(o.status, 1) << c.says;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
  // No release was added before these cases, so any entry here would come from a command that was
  // meant to be refused.
  EXPECT_TRUE(signed_part("targets.json")["targets"].empty());
  // "5.2.0" is the same version as "5.2".
  Outcome same = cli(with_repo("add", {"--archive", archive("5.2"), "--version", "5.2.0"}));
  EXPECT_EQ(same.status, 0) << same.err;

  // The archive command refuses to give a program another version's name.
  fs::path main = dir_ / "main-5.2";
  test::write_file(main, test::stand_in_main("5.2"));
  // The archive command takes no version option here; the claimed version stands in the output's
  // file name.
  Outcome misnamed =
      cli({"archive", "--main", main.string(), "--root", (dir_ / "root-v1.json").string(),
           "--output", (dir_ / "Vandrel-5.3.tar.gz").string()});
  EXPECT_EQ(misnamed.status, 1);
  EXPECT_NE(misnamed.err.find("holds version 5.2"), std::string::npos) << misnamed.err;
  // The check comes before the result is left on disk, so no misnamed archive can be picked up
  // later.
  EXPECT_FALSE(fs::exists(dir_ / "Vandrel-5.3.tar.gz"));
  // Only the output name differs from the refused call, which shows that the name was the cause.
  EXPECT_EQ(cli({"archive", "--main", main.string(), "--root", (dir_ / "root-v1.json").string(),
                 "--output", (dir_ / "Vandrel-5.2.tar.gz").string()})
                .status,
            0);
}

// Each role's key rotated in turn: a client with an up-to-date cache and one
// that still trusts only the first root both follow, and the old key is out.
TEST_F(Publisher, RotatedKeysAreFollowedByClientsOfTheFirstRoot) {
  ASSERT_EQ(cli(with_repo("add", {"--archive", archive("5.1"), "--version", "5.1"})).status, 0);
  // Fills the cache with the metadata of the first keys, so that this client has to cope with each
  // rotation on top of what it already trusts.
  client(dir_ / "kept-cache");
  int n = 0;
  // Each round raises the root version by one, so the fresh client of the fourth round has at
  // least four newer roots to follow from version 1.
  for (const std::string role : {"timestamp", "snapshot", "targets", "root"}) {
    SCOPED_TRACE(role);
    // Read before the rotation, which puts the new key under the same file name.
    const std::string old_key = test::read_file(keys_ / (role + ".key"));
    const auto root_before = signed_part("root.json")["version"].get<int>();
    Outcome o = cli(with_repo("rotate-key", {"--role", role}));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(test::read_file(keys_ / (role + ".key")), old_key);
    nlohmann::json root = signed_part("root.json");
    EXPECT_EQ(root["version"].get<int>(), root_before + 1);
    // Exactly one key id may remain. If the old one stayed listed beside the new, clients would go
    // on accepting signatures of the retired key.
    ASSERT_EQ(root["roles"][role]["keyids"].size(), 1u);
    // The output names the new key's id, so it can be compared with the published root.
    EXPECT_NE(o.out.find(root["roles"][role]["keyids"][0].get<std::string>()), std::string::npos)
        << o.out;
    int retired = 0;
    for (const auto& e : fs::directory_iterator(keys_ / "retired")) {
      ++retired;
      EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    // Old keys are kept, one more file for each rotation, so the count has to be 1, 2, 3 and 4
    // over the rounds. None may overwrite an earlier one.
    EXPECT_EQ(retired, ++n);
    EXPECT_TRUE(client(dir_ / "kept-cache")->get_targetinfo("Vandrel-5.1.tar.gz"));
    // In the root round this works only if the new root is also signed with the old root key,
    // since a TUF client checks each new root against the one it already trusts.
    EXPECT_TRUE(client(dir_ / ("fresh-cache-" + role))->get_targetinfo("Vandrel-5.1.tar.gz"));
  }
  // The rotated keys sign what follows.
  ASSERT_EQ(cli(with_repo("add", {"--archive", archive("5.2"), "--version", "5.2"})).status, 0);
  // Only the old cache is asked, as it has lived through all the rotations.
  EXPECT_TRUE(client(dir_ / "kept-cache")->get_targetinfo("Vandrel-5.2.tar.gz"));
}

// Every key but root's can be lost: root alone authorises its replacement,
// and clients that trust only the first root follow.
TEST_F(Publisher, LostKeysAreReplacedWithTheRootKey) {
  ASSERT_EQ(cli(with_repo("add", {"--archive", archive("5.1"), "--version", "5.1"})).status, 0);
  client(dir_ / "kept-cache");
  // The minor number of the last release. The three rounds publish 5.2, 5.3 and 5.4, so each
  // client has to find something that did not exist before the replacement.
  int version = 1;
  for (const std::string role : {"timestamp", "snapshot", "targets"}) {
    SCOPED_TRACE(role);
    // Unlike in a plain rotation, the old key is gone and can neither sign nor be retired.
    fs::remove(keys_ / (role + ".key"));
    Outcome o = cli(with_repo("rotate-key", {"--role", role}));
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_TRUE(fs::exists(keys_ / (role + ".key")));
    const std::string next = "5." + std::to_string(++version);
    // A new release changes the targets, and with them the snapshot and the timestamp, so the
    // replacement key is put to use at once.
    ASSERT_EQ(cli(with_repo("add", {"--archive", archive(next), "--version", next})).status, 0);
    const std::string name = "Vandrel-" + next + ".tar.gz";
    EXPECT_TRUE(client(dir_ / "kept-cache")->get_targetinfo(name));
    EXPECT_TRUE(client(dir_ / ("fresh-cache-" + role))->get_targetinfo(name));
  }

  // A key folder left with the root key alone: the three are replaced in
  // one step. Naming fewer says which other key is missing and what to add.
  for (const char* role : {"targets", "snapshot", "timestamp"})
    fs::remove(keys_ / (std::string(role) + ".key"));
  // The timestamp key is missing as well but not named, and the command must stop rather than
  // replace just two of the three.
  Outcome partial = cli(with_repo("rotate-key", {"--role", "targets", "--role", "snapshot"}));
  EXPECT_EQ(partial.status, 1);
  EXPECT_NE(partial.err.find("the key of role timestamp is missing"), std::string::npos)
      << partial.err;
  EXPECT_NE(partial.err.find("add --role timestamp"), std::string::npos) << partial.err;
  Outcome all = cli(
      with_repo("rotate-key", {"--role", "targets", "--role", "snapshot", "--role", "timestamp"}));
  ASSERT_EQ(all.status, 0) << all.err;
  // One line of output for each replaced key.
  EXPECT_EQ(test::lines(all.out).size(), 3u) << all.out;
  ASSERT_EQ(cli(with_repo("add", {"--archive", archive("6.0"), "--version", "6.0"})).status, 0);
  EXPECT_TRUE(client(dir_ / "kept-cache")->get_targetinfo("Vandrel-6.0.tar.gz"));
  // This client starts at the first root and has to pass the single replacements as well as the
  // joint one.
  EXPECT_TRUE(client(dir_ / "fresh-cache-all")->get_targetinfo("Vandrel-6.0.tar.gz"));

  // Without the root key nothing is replaced, and the message says so.
  fs::remove(keys_ / "root.key");
  // The timestamp key itself is still there, so the missing root key is the only reason for the
  // refusal.
  Outcome no_root = cli(with_repo("rotate-key", {"--role", "timestamp"}));
  EXPECT_EQ(no_root.status, 1);
  EXPECT_NE(no_root.err.find("without the root key no key can be replaced"), std::string::npos)
      << no_root.err;
}

// The timestamp key kept apart for the daily renewal: exported into a folder
// of its own, refused with the fix named once a rotation has retired it,
// and exported again.
TEST_F(Publisher, ExportedTimestampKeyRenewsUntilRotatedAndIsExportedAgain) {
  ASSERT_EQ(cli(with_repo("add", {"--archive", archive("5.1"), "--version", "5.1"})).status, 0);
  client(dir_ / "cache");
  const fs::path online = dir_ / "timestamp-key";
  // Uses the exported folder and not keys_, so the renewal has nothing but the copy to sign with.
  auto renew = [&] {
    return cli({"renew-timestamp", "--repo", repo_.string(), "--keys", online.string()});
  };
  // The target folder does not exist yet; the export makes it, open to its owner alone.
  Outcome exported = cli(with_repo("export-key", {"--role", "timestamp", "--to", online.string()}));
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(fs::status(online).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(online / "timestamp.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(online)) files.insert(e.path().filename().string());
  // The exact set shows that no other role's key was copied along.
  EXPECT_EQ(files, std::set<std::string>{"timestamp.key"});
  ASSERT_EQ(renew().status, 0);

  // The rotation changes keys_ and the published root but not the exported copy, which from here
  // on is out of date.
  ASSERT_EQ(cli(with_repo("rotate-key", {"--role", "timestamp"})).status, 0);
  Outcome stale = renew();
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.err.find("retired key of role timestamp"), std::string::npos) << stale.err;
  // The message has to give the export command with this repository and, below, with this folder,
  // ready to be used as it stands.
  EXPECT_NE(stale.err.find("vandrel-publish export-key --repo " + repo_.string()),
            std::string::npos)
      << stale.err;
  EXPECT_NE(stale.err.find("--to " + online.string()), std::string::npos) << stale.err;

  // Exporting into the same folder replaces the outdated copy, so the folder need not be cleared
  // first.
  ASSERT_EQ(cli(with_repo("export-key", {"--role", "timestamp", "--to", online.string()})).status,
            0);
  ASSERT_EQ(renew().status, 0);
  EXPECT_TRUE(client(dir_ / "cache")->get_targetinfo("Vandrel-5.1.tar.gz"));

  // The root key stays where it is; the copy's folder lies apart from the
  // published one.
  EXPECT_EQ(cli(with_repo("export-key", {"--role", "root", "--to", online.string()})).status, 2);
  // A role that may not be exported is a usage error, status 2. A folder inside the repository
  // belongs to a well-formed command and fails with status 1, before the folder is made.
  EXPECT_EQ(
      cli(with_repo("export-key", {"--role", "timestamp", "--to", (repo_ / "k").string()})).status,
      1);
  EXPECT_FALSE(fs::exists(repo_ / "k"));
}

TEST_F(Publisher, RenewTimestampNeedsOnlyItsKeyAndPublishSignsEverything) {
  ASSERT_EQ(cli(with_repo("add", {"--archive", archive("5.1"), "--version", "5.1"})).status, 0);
  client(dir_ / "cache");
  // Kept as bytes, to show later that the renewal left the snapshot as it was.
  const std::string snapshot = test::read_file(repo_ / "metadata" / "snapshot.json");
  const auto timestamp_version = signed_part("timestamp.json")["version"].get<int>();

  // A key folder that holds nothing but the timestamp key.
  fs::path online = dir_ / "online-keys";
  fs::create_directories(online);
  fs::copy_file(keys_ / "timestamp.key", online / "timestamp.key");
  Outcome o =
      cli({"renew-timestamp", "--repo", repo_.string(), "--keys", online.string(), "--days", "3"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "timestamp renewed for 3 days in " + repo_.string() + "\n");
  // The version has to rise, because a client does not take a timestamp with a lower version than
  // its own.
  EXPECT_EQ(signed_part("timestamp.json")["version"].get<int>(), timestamp_version + 1);
  EXPECT_EQ(test::read_file(repo_ / "metadata" / "snapshot.json"), snapshot);
  auto expires = tuf::parse_utc_time(signed_part("timestamp.json")["expires"].get<std::string>());
  ASSERT_TRUE(expires);
  // The clock is read after the signing, so slightly less than three days are left. The bounds
  // accept anything over two days and up to three.
  auto left = *expires - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::days(2));
  EXPECT_LE(left, std::chrono::days(3));
  client(dir_ / "cache");

  // Other roles need their own keys.
  Outcome missing = cli({"publish", "--repo", repo_.string(), "--keys", online.string()});
  EXPECT_EQ(missing.status, 1);
  // The folder holds only the timestamp key, and the message must give the full path of the root
  // key it looked for.
  EXPECT_NE(missing.err.find((online / "root.key").string()), std::string::npos) << missing.err;

  std::map<std::string, int> before;
  for (const char* role : {"root", "targets", "snapshot", "timestamp"})
    before[role] = signed_part(std::string(role) + ".json")["version"].get<int>();
  // Unlike renew-timestamp, publish signs all four roles again, and each version rises by exactly
  // one even though no content has changed.
  ASSERT_EQ(cli(with_repo("publish")).status, 0);
  for (const auto& [role, version] : before)
    EXPECT_EQ(signed_part(role + ".json")["version"].get<int>(), version + 1) << role;
  EXPECT_TRUE(client(dir_ / "cache")->get_targetinfo("Vandrel-5.1.tar.gz"));
}

TEST_F(Publisher, BrokenOrForeignKeyFilesAreNamedButNeverShown) {
  const std::string secret = test::read_file(keys_ / "targets.key");
  // Truncated in the middle of the private key, and another repository's key.
  test::write_file(keys_ / "targets.key", secret.substr(0, secret.size() / 2));
  // The archive is valid, so the damaged key is the only thing that can stop this command.
  Outcome broken = cli(with_repo("add", {"--archive", archive("5.1"), "--version", "5.1"}));
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find((keys_ / "targets.key").string()), std::string::npos) << broken.err;
  // Looks for 20 characters from the half that is still in the file: of a 200-byte key, bytes 0 to
  // 99 remain and 50 to 69 are searched for. This finds leaked key text that lacks the header
  // cli() looks for.
  EXPECT_EQ(broken.err.find(secret.substr(secret.size() / 4, 20)), std::string::npos) << broken.err;

  test::TempDir other;
  ASSERT_EQ(
      cli({"create", "--repo", (other / "repo").string(), "--keys", (other / "keys").string()})
          .status,
      0);
  // The truncated file is still in place, and copy_file would fail on it without the overwrite
  // option. The new key is intact but is not listed in this repository's root.
  fs::copy_file(other / "keys" / "targets.key", keys_ / "targets.key",
                fs::copy_options::overwrite_existing);
  Outcome foreign = cli(with_repo("add", {"--archive", archive("5.1"), "--version", "5.1"}));
  EXPECT_EQ(foreign.status, 1);
  EXPECT_NE(foreign.err.find("is not a key of role targets"), std::string::npos) << foreign.err;
}

TEST_F(Publisher, UsageErrors) {
  // In order: no command, an unknown one, a missing option, a repeated one, a missing version, an
  // option without its value, zero days, trailing letters after a number, an unknown role, and an
  // option that belongs to another command.
  const std::vector<Strings> cases = {
      {},
      {"sign"},
      {"create", "--repo", "r"},
      {"create", "--repo", "r", "--repo", "s", "--keys", "k"},
      {"add", "--repo", "r", "--keys", "k", "--archive", "a"},
      {"add", "--repo", "r", "--keys", "k", "--archive", "a", "--version"},
      {"renew-timestamp", "--repo", "r", "--keys", "k", "--days", "0"},
      {"renew-timestamp", "--repo", "r", "--keys", "k", "--days", "7x"},
      {"rotate-key", "--repo", "r", "--keys", "k", "--role", "admin"},
      {"publish", "--repo", "r", "--keys", "k", "--change", "x"},
  };
  for (const auto& args : cases) {
    Outcome o = cli(args);
    EXPECT_EQ(o.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(o.err.find("usage: vandrel-publish"), std::string::npos);
    // Usage text after an error goes to the error stream alone, whereas help that was asked for
    // goes to standard output with status 0.
    EXPECT_EQ(o.out, "");
  }
  Outcome help = cli({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("rotate-key"), std::string::npos);
  // "r" is relative to the working directory. The arguments have to be rejected before anything is
  // written there.
  EXPECT_FALSE(fs::exists("r"));
}

}  // namespace
}  // namespace vandrel::publisher
