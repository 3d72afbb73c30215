// The self-update end to end: an installed 5.0, an update repository made
// with the publisher and served over HTTPS on 127.0.0.1 (a test CA made at
// test time), and the agent's start-up update check in a process of its own
// (update_e2e_helper) with the real TUF client and the real Linux installer.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "publisher/update_repository.h"
#include "release_fixtures.h"
#include "test_support.h"
#include "tuf/repository.h"
#include "tuf/updater.h"
#include "tuf_http_server.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A stand-in for the agent's executable: it records its start, its working
// directory and how it was called, then ends.
std::string stand_in(const std::string& version, const fs::path& marker) {
  return test::stand_in_main(version, "echo \"main " + version +
                                          " started in $(pwd) as $0 at $(date +%s)\" >> \"" +
                                          marker.string() + "\"\n");
}

std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    auto rel = fs::relative(e.path(), dir).string();
    if (rel.starts_with("update_cache")) continue;
    out[rel] = e.is_regular_file() ? test::read_file(e.path()) : "<dir>";
  }
  return out;
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    make_certificates();
    publish({"create", "--repo", repo_.string(), "--keys", keys_.string()});
    server_ = std::make_unique<test::TufHttpServer>(dir_ / "www", dir_ / "server.pem",
                                                    dir_ / "server.key");

    fs::create_directories(install_);
    test::write_file(install_ / "main", stand_in("5.0", marker_));
    fs::permissions(install_ / "main", fs::perms::owner_all);
    fs::copy_file(repo_ / "metadata" / "root.json", install_ / "root.json");
    installed_ = tree(install_);

    const std::string origin = server_->base_url() + "vandrel/linux/";
    nlohmann::json s = {{"APP_NAME", "Vandrel"},
                        {"APP_VERSION", "5.0"},
                        {"INSTALL_DIR", install_.string()},
                        {"UPDATE_CACHE_DIR", cache_.string()},
                        {"METADATA_DIR", (cache_ / "metadata").string()},
                        {"TARGET_DIR", (cache_ / "targets").string()},
                        {"METADATA_BASE_URL", origin + "metadata/"},
                        {"TARGET_BASE_URL", origin + "targets/"},
                        {"TRUSTED_ROOT_SRC", (install_ / "root.json").string()},
                        {"TRUSTED_ROOT_DST", (cache_ / "metadata" / "root.json").string()}};
    settings_ = s;
    test::write_file(dir_ / "settings.json", s.dump());
  }

  void make_certificates() {
    fs::path ca = dir_ / "ca.pem", ca_key = dir_ / "ca.key";
    test::write_file(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    const Strings commands[] = {
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key.string(), "-out", ca.string(),
         "-subj", "/CN=vandrel update test CA", "-days", "2"},
        {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", (dir_ / "server.key").string(), "-out",
         (dir_ / "server.csr").string(), "-subj", "/CN=127.0.0.1"},
        {"/usr/bin/openssl", "x509", "-req", "-in", (dir_ / "server.csr").string(), "-CA",
         ca.string(), "-CAkey", ca_key.string(), "-CAcreateserial", "-out",
         (dir_ / "server.pem").string(), "-days", "2", "-extfile", (dir_ / "ext.cnf").string()},
    };
    for (const auto& c : commands) ASSERT_EQ(test::run(c).status, 0) << c[1];
  }

  // Runs the publisher's program; it must succeed.
  void publish(Strings args) {
    args.insert(args.begin(), (test::binary_dir() / "src/publisher/vandrel-publish").string());
    auto r = test::run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }

  // The release archive of version `version` with its stand-in main.
  fs::path release_archive(const std::string& version) {
    fs::path main = dir_ / ("main-" + version);
    test::write_file(main, stand_in(version, marker_));
    fs::path archive = dir_ / ("Vandrel-" + version + ".tar.gz");
    publish({"archive", "--main", main.string(), "--root",
             (repo_ / "metadata" / "root.json").string(), "--output", archive.string()});
    return archive;
  }

  void publish_release(const std::string& version, const Strings& changes) {
    fs::path archive = release_archive(version);
    Strings args = {"add",       "--repo",         repo_.string(), "--keys", keys_.string(),
                    "--archive", archive.string(), "--version",    version};
    for (const auto& c : changes) args.insert(args.end(), {"--change", c});
    publish(args);
  }

  // The published repository opened with the key of each role given.
  tuf::Repository open_signed(const Strings& roles) {
    tuf::Repository repo = tuf::Repository::open(repo_ / "metadata");
    for (const auto& role : roles) repo.add_signer(role, key_of(role));
    return repo;
  }
  tuf::SigningKey key_of(const std::string& role) {
    return tuf::signing_key_from_json(
        nlohmann::json::parse(test::read_file(keys_ / (role + ".key"))));
  }

  test::RunResult check(const fs::path& settings_file) {
    test::RunOptions options;
    options.cwd = install_;
    options.env_overrides = {{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}};
    options.env_remove = {"CURL_CA_BUNDLE"};
    options.timeout_seconds = 120;
    return test::run({UPDATE_E2E_HELPER, settings_file.string()}, options);
  }
  test::RunResult check() { return check(dir_ / "settings.json"); }

  std::vector<std::string> target_requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests())
      if (r.starts_with("/vandrel/linux/targets/")) out.push_back(r);
    return out;
  }

  void expect_untouched(const test::RunResult& r) {
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_NE(r.err.find("ERROR:app:Update fehlgeschlagen"), std::string::npos) << r.err;
    EXPECT_EQ(tree(install_), installed_);
    EXPECT_FALSE(fs::exists(marker_));
  }

  test::TempDir dir_;
  fs::path repo_ = dir_ / "www" / "vandrel" / "linux";
  fs::path keys_ = dir_ / "keys";
  fs::path install_ = dir_ / "opt" / "Vandrel";
  fs::path cache_ = install_ / "update_cache";
  fs::path marker_ = dir_ / "started.txt";
  std::unique_ptr<test::TufHttpServer> server_;
  std::map<std::string, std::string> installed_;
  nlohmann::json settings_;
};

TEST_F(UpdateEndToEnd, InstallsThePublishedReleaseAndStartsIt) {
  publish_release("5.1", {"Schnellere Sicherung", "Fehler im Bericht behoben"});
  const auto before = std::chrono::system_clock::now();
  auto r = check();
  EXPECT_EQ(r.status, 0) << r.err;  // the installer's exit
  EXPECT_EQ(r.err.find("Update fehlgeschlagen"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("INFO:app:Trusted root metadata copied to cache."), std::string::npos);

  // Change notes first, then the progress, ending at 100.0% with its line end.
  const std::string notes =
      "changes in this update:\n\t- Schnellere Sicherung\n\t- Fehler im Bericht behoben\n";
  ASSERT_TRUE(r.out.starts_with(notes)) << r.out;
  std::string progress = r.out.substr(notes.size());
  EXPECT_TRUE(progress.starts_with("\r")) << progress;
  EXPECT_TRUE(progress.ends_with("\r100.0%\n")) << progress;

  // The install script copied the release over and started its main from
  // the install directory, after its two seconds.
  ASSERT_TRUE(test::wait_for(
      [&] { return fs::exists(marker_) && test::read_file(marker_).ends_with("\n"); }));
  const std::string started = test::read_file(marker_);
  const std::string expected =
      "main 5.1 started in " + install_.string() + " as " + (install_ / "main").string();
  EXPECT_TRUE(started.starts_with(expected)) << started;
  auto at = std::chrono::system_clock::time_point(
      std::chrono::seconds(std::stoll(started.substr(started.rfind(' ')))));
  EXPECT_GE(at - std::chrono::floor<std::chrono::seconds>(before), std::chrono::seconds(2));
  EXPECT_EQ(test::read_file(install_ / "main"), stand_in("5.1", marker_));
  EXPECT_TRUE(test::wait_for([&] { return !fs::exists(install_ / "update_and_restart.sh"); }));
  EXPECT_EQ(target_requests().size(), 1u);
}

TEST_F(UpdateEndToEnd, NoNewerReleasePrintsAndDownloadsNothing) {
  publish_release("5.0", {"Die installierte Version"});
  publish_release("4.9", {});
  auto r = check();
  EXPECT_EQ(r.status, 10) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  EXPECT_TRUE(target_requests().empty());
  EXPECT_EQ(tree(install_), installed_);
  EXPECT_TRUE(fs::is_empty(cache_ / "targets"));
}

TEST_F(UpdateEndToEnd, ArchiveChangedAfterSigningIsRefused) {
  publish_release("5.1", {"Neu"});
  for (const auto& e : fs::directory_iterator(repo_ / "targets")) {
    std::string bytes = test::read_file(e.path());
    bytes[bytes.size() / 2] ^= 0x01;  // same length, other content
    test::write_file(e.path(), bytes);
  }
  auto r = check();
  expect_untouched(r);
  EXPECT_NE(r.err.find("hash"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(cache_ / "targets" / "unpacked"));
}

TEST_F(UpdateEndToEnd, ExpiredTimestampIsRefused) {
  publish_release("5.1", {"Neu"});
  publisher::renew_timestamp({repo_, keys_}, std::chrono::days(1),
                             std::chrono::system_clock::now() - std::chrono::days(3));
  auto r = check();
  expect_untouched(r);
  EXPECT_NE(r.err.find("expired"), std::string::npos) << r.err;
  EXPECT_TRUE(target_requests().empty());
}

TEST_F(UpdateEndToEnd, RolledBackSnapshotIsRefused) {
  publish_release("4.9", {});
  // A first check trusts the current snapshot.
  auto first = check();
  ASSERT_EQ(first.status, 10) << first.err;
  ASSERT_EQ(first.out, "");
  // A repository that offers 5.1 under a snapshot older than the trusted one.
  tuf::Repository repo = open_signed({"targets", "snapshot", "timestamp"});
  const auto trusted_snapshot = repo.version("snapshot");
  repo.add_target("Vandrel-5.1.tar.gz", test::file_bytes(release_archive("5.1")), "targets",
                  nlohmann::ordered_json{{"changes", {"Neu"}}});
  repo.role("snapshot")["version"] = trusted_snapshot - 2;
  repo.mark_changed("snapshot");
  repo.publish();
  ASSERT_LT(repo.version("snapshot"), trusted_snapshot);
  repo.write(repo_ / "metadata", repo_ / "targets");
  auto r = check();
  expect_untouched(r);
  EXPECT_NE(r.err.find("rollback"), std::string::npos) << r.err;
  EXPECT_TRUE(target_requests().empty());
}

TEST_F(UpdateEndToEnd, ReleaseSignedByAnUntrustedKeyIsRefused) {
  tuf::Repository repo = open_signed({"snapshot", "timestamp"});
  repo.signers("targets") = {tuf::generate_key()};
  repo.add_target("Vandrel-5.1.tar.gz", test::file_bytes(release_archive("5.1")), "targets",
                  nlohmann::ordered_json{{"changes", {"Neu"}}});
  repo.publish();
  repo.write(repo_ / "metadata", repo_ / "targets");
  auto r = check();
  expect_untouched(r);
  EXPECT_NE(r.err.find("targets"), std::string::npos) << r.err;
  EXPECT_TRUE(target_requests().empty());
}

TEST_F(UpdateEndToEnd, ArchiveWithAParentEntryIsRefused) {
  fs::path evil = dir_ / "evil.tar.gz";
  test::write_tar_gz(evil, {test::file_entry("main", stand_in("5.1", marker_), 0755),
                            test::file_entry("../escaped", "outside")});
  // The publisher refuses such an archive; a signer who skips it does not
  // get it installed either.
  auto refused = test::run({(test::binary_dir() / "src/publisher/vandrel-publish").string(), "add",
                            "--repo", repo_.string(), "--keys", keys_.string(), "--archive",
                            evil.string(), "--version", "5.1"});
  EXPECT_EQ(refused.status, 1);
  tuf::Repository repo = open_signed({"targets", "snapshot", "timestamp"});
  repo.add_target("Vandrel-5.1.tar.gz", test::file_bytes(evil), "targets",
                  nlohmann::ordered_json{{"changes", {"x"}}});
  repo.publish();
  repo.write(repo_ / "metadata", repo_ / "targets");
  auto r = check();
  expect_untouched(r);
  EXPECT_NE(r.err.find(".."), std::string::npos) << r.err;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
    EXPECT_NE(e.path().filename(), "escaped");
}

// Settings of the installed agent at `version`, in a file of their own.
fs::path settings_for(const fs::path& dir, nlohmann::json settings, const std::string& version) {
  settings["APP_VERSION"] = version;
  fs::path file = dir / ("settings-" + version + ".json");
  test::write_file(file, settings.dump());
  return file;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A correctly signed release whose archive cannot be unpacked is announced
// and downloaded once; later checks pass over it until something else is
// offered.
TEST_F(UpdateEndToEnd, RefusedArchiveIsNotAnnouncedAgain) {
  tuf::Repository repo = open_signed({"targets", "snapshot", "timestamp"});
  repo.add_target("Vandrel-5.1.tar.gz", "these bytes are no tar.gz archive", "targets",
                  nlohmann::ordered_json{{"changes", {"Kaputt"}}});
  repo.publish();
  repo.write(repo_ / "metadata", repo_ / "targets");
  auto first = check();
  expect_untouched(first);
  EXPECT_TRUE(first.out.starts_with("changes in this update:\n\t- Kaputt\n")) << first.out;
  EXPECT_EQ(target_requests().size(), 1u);

  for (int i = 0; i < 2; ++i) {
    auto again = check();
    EXPECT_EQ(again.status, 10) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err.find("ERROR"), std::string::npos) << again.err;
    EXPECT_EQ(count(again.err, "DEBUG:app:Release Vandrel-5.1.tar.gz is skipped: refused before"),
              1u)
        << again.err;
  }
  EXPECT_EQ(target_requests().size(), 1u);

  // Something else on offer: installed as usual.
  publish_release("5.2", {"Repariert"});
  auto fixed = check();
  EXPECT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_TRUE(fixed.out.starts_with("changes in this update:\n\t- Repariert\n")) << fixed.out;
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(marker_); }));
}

// A release published as 5.3 whose program is 5.2 (signed by hand: the
// publisher refuses it). The agent installs it once, restarts as 5.2, says
// so in one ERROR naming both versions, and does not install it again.
TEST_F(UpdateEndToEnd, ReleaseThatIsNotItsVersionIsInstalledOnce) {
  const fs::path settings = settings_for(dir_.path(), settings_, "5.2");
  test::write_file(install_ / "main", stand_in("5.2", marker_));
  // The restarted program is the agent at 5.2: it runs the start-up check
  // (at most three times, should it loop) and records what it did.
  const std::string body = "echo started >> \"" + marker_.string() + "\"\n" + "n=$(wc -l < \"" +
                           marker_.string() + "\")\n" + "[ \"$n\" -le 3 ] || exit 0\n" + "\"" +
                           UPDATE_E2E_HELPER + "\" \"" + settings.string() + "\" > \"" +
                           (dir_ / "restart-").string() + "$n.out\" 2> \"" +
                           (dir_ / "restart-").string() + "$n.err\"\n" + "echo $? > \"" +
                           (dir_ / "restart-").string() + "$n.status\"\n";
  fs::path main = dir_ / "main-mislabelled";
  test::write_file(main, test::stand_in_main("5.2", body));
  fs::path archive = dir_ / "mislabelled.tar.gz";
  publish({"archive", "--main", main.string(), "--root",
           (repo_ / "metadata" / "root.json").string(), "--output", archive.string()});
  tuf::Repository repo = open_signed({"targets", "snapshot", "timestamp"});
  repo.add_target("Vandrel-5.3.tar.gz", test::file_bytes(archive), "targets",
                  nlohmann::ordered_json{{"changes", {"Neu"}}});
  repo.publish();
  repo.write(repo_ / "metadata", repo_ / "targets");

  auto first = check(settings);
  ASSERT_EQ(first.status, 0) << first.err;  // installed, program ended
  const fs::path status1 = dir_ / "restart-1.status";
  ASSERT_TRUE(test::wait_for(
      [&] { return fs::exists(status1) && test::read_file(status1).ends_with("\n"); },
      std::chrono::seconds(60)));
  EXPECT_EQ(test::read_file(status1), "10\n") << test::read_file(dir_ / "restart-1.err");
  const std::string err = test::read_file(dir_ / "restart-1.err");
  EXPECT_EQ(count(err,
                  "ERROR:app:Release 5.3 (Vandrel-5.3.tar.gz) was installed, but the program "
                  "that runs after it is version 5.2; it is not installed again"),
            1u)
      << err;
  EXPECT_EQ(count(err, "ERROR"), 1u) << err;
  EXPECT_EQ(test::read_file(dir_ / "restart-1.out"), "");
  EXPECT_TRUE(test::wait_for([&] { return !fs::exists(install_ / "update_and_restart.sh"); }));
  EXPECT_EQ(test::lines(test::read_file(marker_)).size(), 1u);

  // The next check (45 minutes later) passes over it quietly.
  auto later = check(settings);
  EXPECT_EQ(later.status, 10) << later.err;
  EXPECT_EQ(later.out, "");
  EXPECT_EQ(later.err.find("ERROR"), std::string::npos) << later.err;
  EXPECT_NE(later.err.find("DEBUG:app:Release Vandrel-5.3.tar.gz is skipped"), std::string::npos)
      << later.err;
  EXPECT_EQ(target_requests().size(), 1u);
}

// Two updates in a row after a start by hand: 5.0 installs 5.1, whose
// program (the agent at 5.1, run in the foreground by the first script)
// installs 5.2 while that first script still runs.
TEST_F(UpdateEndToEnd, SecondUpdateWhileTheFirstScriptStillRuns) {
  publish_release("5.1", {"Eins"});
  const fs::path settings51 = settings_for(dir_.path(), settings_, "5.1");
  const fs::path go = dir_ / "go";
  // 5.1 waits (bounded) until 5.2 is published, then runs its start-up check.
  const std::string body = "echo \"main 5.1 started\" >> \"" + marker_.string() + "\"\n" +
                           "for i in $(seq 600); do [ -e \"" + go.string() +
                           "\" ] && break; sleep 0.05; done\n" + "\"" + UPDATE_E2E_HELPER +
                           "\" \"" + settings51.string() + "\" > \"" + (dir_ / "51.out").string() +
                           "\" 2> \"" + (dir_ / "51.err").string() + "\"\n" + "echo $? > \"" +
                           (dir_ / "51.status").string() + "\"\n";
  // The archive of 5.1 is replaced before it is published: by hand here.
  tuf::Repository repo = open_signed({"targets", "snapshot", "timestamp"});
  fs::path main51 = dir_ / "main-51";
  test::write_file(main51, test::stand_in_main("5.1", body));
  fs::path archive51 = dir_ / "Vandrel-5.1-chained.tar.gz";
  publish({"archive", "--main", main51.string(), "--root",
           (repo_ / "metadata" / "root.json").string(), "--output", archive51.string()});
  repo.add_target("Vandrel-5.1.tar.gz", test::file_bytes(archive51), "targets",
                  nlohmann::ordered_json{{"changes", {"Eins"}}});
  repo.publish();
  repo.write(repo_ / "metadata", repo_ / "targets");

  // The first check returns only when every program holding its output has
  // ended, the first script and the 5.1 agent included: 5.2 is published
  // while it runs, once the 5.1 agent has started.
  auto first_check = std::async(std::launch::async, [&] { return check(); });
  ASSERT_TRUE(test::wait_for(
      [&] {
        return fs::exists(marker_) &&
               test::read_file(marker_).find("main 5.1 started") != std::string::npos;
      },
      std::chrono::seconds(60)));
  publish_release("5.2", {"Zwei"});
  test::write_file(go, "");
  auto first = first_check.get();
  ASSERT_EQ(first.status, 0) << first.err;

  const fs::path status51 = dir_ / "51.status";
  ASSERT_TRUE(test::wait_for(
      [&] { return fs::exists(status51) && test::read_file(status51).ends_with("\n"); },
      std::chrono::seconds(60)));
  ASSERT_EQ(test::read_file(status51), "0\n") << test::read_file(dir_ / "51.err");
  ASSERT_TRUE(test::wait_for(
      [&] { return test::read_file(marker_).find("main 5.2 started") != std::string::npos; },
      std::chrono::seconds(60)))
      << test::read_file(marker_);
  EXPECT_TRUE(test::wait_for([&] { return !fs::exists(install_ / "update_and_restart.sh"); }));
  const auto started = test::lines(test::read_file(marker_));
  ASSERT_EQ(started.size(), 2u) << test::read_file(marker_);
  EXPECT_EQ(started[0], "main 5.1 started");
  EXPECT_TRUE(started[1].starts_with("main 5.2 started in " + install_.string())) << started[1];
  EXPECT_EQ(test::read_file(install_ / "main"), stand_in("5.2", marker_));
}

// Eight checks at once, four threads in each of two processes: the one that
// gets the cache's lock does the whole update, the other seven return at
// once, and the cache is left whole.
TEST_F(UpdateEndToEnd, EightChecksAtOnceOneDoesTheWork) {
  publish_release("5.1", {"Neu"});
  fs::create_directories(dir_ / "gate");
  nlohmann::json s = settings_;
  s["threads"] = 4;
  s["gate_dir"] = (dir_ / "gate").string();
  s["gate_count"] = 7;
  test::write_file(dir_ / "settings-8.json", s.dump());
  test::RunResult results[2];
  std::thread a([&] { results[0] = check(dir_ / "settings-8.json"); });
  std::thread b([&] { results[1] = check(dir_ / "settings-8.json"); });
  a.join();
  b.join();

  int installed = 0, skipped = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.err.find("Update fehlgeschlagen"), std::string::npos) << r.err;
    std::size_t pos = 0;
    while ((pos = r.err.find("Another update check is working on the update cache", pos)) !=
           std::string::npos) {
      ++skipped;
      ++pos;
    }
    if (r.status == 0) {
      ++installed;
      EXPECT_TRUE(r.out.starts_with("changes in this update:\n\t- Neu\n")) << r.out;
    } else {
      EXPECT_EQ(r.status, 10) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(skipped, 7);
  EXPECT_EQ(target_requests().size(), 1u);
  ASSERT_TRUE(test::wait_for(
      [&] { return fs::exists(marker_) && test::read_file(marker_).ends_with("\n"); }));
  EXPECT_EQ(test::lines(test::read_file(marker_)).size(), 1u);

  // The cache: only complete, verified files; one unpacked release.
  for (const auto& e : fs::directory_iterator(cache_ / "metadata"))
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
  tuf::UpdaterConfig c;
  c.metadata_dir = cache_ / "metadata";
  c.metadata_base_url = settings_["METADATA_BASE_URL"];
  c.target_dir = cache_ / "targets";
  c.target_base_url = settings_["TARGET_BASE_URL"];
  c.fetcher.ca_file = dir_ / "ca.pem";
  tuf::Updater updater(c);
  updater.refresh();
  auto info = updater.get_targetinfo("Vandrel-5.1.tar.gz");
  ASSERT_TRUE(info);
  EXPECT_TRUE(updater.find_cached_target(*info));
  std::size_t unpacked = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache_ / "targets" / "unpacked"))
    ++unpacked;
  EXPECT_EQ(unpacked, 1u);
}

}  // namespace
}  // namespace vandrel
