// The update check: console lines, progress display, the update cache and
// its trusted root, the installer's values, and checks that fall due together.
#include "app/update/update_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include "app/settings.h"
#include "app_error_matchers.h"
#include "base/program_exit.h"
#include "log_capture.h"
#include "release_fixtures.h"
#include "test_support.h"
#include "updater/cache_lock.h"

namespace vandrel::app {
namespace {

namespace fs = std::filesystem;
using updater::InstallRequest;

// Checks the console text for progress and change notes by table, then runs whole update checks
// against a fake repository in a temporary directory. The UpdateCheck fixture fills an
// UpdateCheckEnvironment with paths, string streams and an installer that records its request and
// then ends the program. An exit handler set in SetUp turns that end into a ProgramExit exception,
// which expect_installed catches, so a test can go on and look at what was recorded. Tests steer
// the outcome through repo_ and read it from out_, requests_, the log and the disk. State gathered
// in these members lasts for the whole test, so tests that loop over cases reset what they
// compare.
TEST(ProgressHook, Table) {
  struct Case {
    std::uint64_t done, expected;
    const char* shown;
  };
  // The line end comes from comparing done with expected and not from the rounded text: 1999 of
  // 2000 and 2001 of 2000 both show 100.0%, but only the second ends the line. In the largest case
  // UINT64_MAX becomes 2^64 as a double, and times 100 that is 1844674407370955161600, written out
  // in full without an exponent.
  const Case cases[] = {
      {0, 3, "\r0.0%"},
      {1, 3, "\r33.3%"},
      {2, 3, "\r66.7%"},
      {3, 3, "\r100.0%\n"},
      {4, 3, "\r133.3%\n"},
      // 99.95 % or more but short of the whole: 100.0% without a line end.
      {1999, 2000, "\r100.0%"},
      {99999999, 100000000, "\r100.0%"},
      {7999, 8000, "\r100.0%"},
      // The exact double decides, not its shortest text: 99.9495 stays 99.9.
      {199899, 200000, "\r99.9%"},
      {99949, 100000, "\r99.9%"},
      // Exact ties go to the even digit.
      {1, 400, "\r0.2%"},
      {3, 400, "\r0.8%"},
      {9, 400, "\r2.2%"},
      {2002, 2000, "\r100.1%\n"},
      {2001, 2000, "\r100.0%\n"},  // 100.05 % shows as 100.0, its line end all the same
      {6, 3, "\r200.0%\n"},
      {UINT64_MAX, UINT64_MAX, "\r100.0%\n"},
      {UINT64_MAX, 1, "\r1844674407370955161600.0%\n"},
      // No expected size: the bytes so far, never a line end.
      {0, 0, "\r0 bytes"},
      {12345, 0, "\r12345 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.expected));
    EXPECT_EQ(format_progress(c.done, c.expected), c.shown);
    std::ostringstream out;
    progress_hook(out, c.done, c.expected);
    EXPECT_EQ(out.str(), c.shown);
  }
}

TEST(ProgressHook, TenthsAreTheCorrectlyRoundedExactValue) {
  // glibc's printf rounds the exact binary value, ties to even; it serves
  // as the reference on this platform.
  std::mt19937_64 random(42);
  // ASSERT_EQ leaves only this lambda, so the remaining values are still tried after a mismatch.
  // The value is printed as hexfloat because a short decimal form can hide the last bits, which
  // decide the rounding.
  auto check = [](double v) {
    // The largest double has 309 digits before the point, so 512 characters hold "%.1f" of any
    // finite value.
    char ref[512];
    std::snprintf(ref, sizeof ref, "%.1f", v);
    ASSERT_EQ(format_tenths(v), ref) << std::hexfloat << v;
  };
  for (int i = 0; i < 20000; ++i) {
    // Adding 1 keeps the divisor above zero.
    std::uint64_t expected = random() % 1000000 + 1;
    // Runs from nothing to about 110 %: for expected = 1000 the remainder is taken by 1101, giving
    // 0 to 1100. Values past the whole are thus covered too.
    std::uint64_t done = random() % (expected + expected / 10 + 1);
    check(static_cast<double>(done) / static_cast<double>(expected) * 100);
  }
  // Decimals ending in 5 are rarely exact in binary. 0.05 is stored slightly above its decimal and
  // gives 0.1, 0.15 slightly below and also gives 0.1, while 0.25 is an exact tie and goes to the
  // even 0.2. The others try zero, the smallest positive double and numbers with more than 20
  // digits.
  for (double v : {0.05, 0.15, 0.25, 0.35, 0.45, 9.95, 99.95, 99.85, 0.0, 1e-300, 5e-324,
                   0.04999999999999999, 9.999999999999999e22, 1e21}) {
    check(v);
  }
}

// Absent metadata and an empty map print nothing, but a map with any content prints the heading,
// even without "changes". Items of an array get a line each, strings as they are and other values
// as JSON; a value that is not an array is shown as a single item.
TEST(ChangeNotes, Table) {
  struct Case {
    std::optional<nlohmann::ordered_json> custom;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {nlohmann::ordered_json::object(), ""},
      {nlohmann::ordered_json{{"other", 1}}, "changes in this update:\n"},
      {nlohmann::ordered_json{{"changes", nlohmann::ordered_json::array()}},
       "changes in this update:\n"},
      {nlohmann::ordered_json{{"changes", {"Neue Funktion", "Fehler behoben"}}},
       "changes in this update:\n\t- Neue Funktion\n\t- Fehler behoben\n"},
      {nlohmann::ordered_json{{"changes", {3, nlohmann::ordered_json{{"k", "v"}}, nullptr, "x"}}},
       "changes in this update:\n\t- 3\n\t- {\"k\":\"v\"}\n\t- null\n\t- x\n"},
      {nlohmann::ordered_json{{"changes", "one note"}}, "changes in this update:\n\t- one note\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.custom ? c.custom->dump() : "absent");
    std::ostringstream out;
    print_change_notes(out, c.custom);
    EXPECT_EQ(out.str(), c.shown);
  }
}

// The cache lies inside the installation directory, so removing dir_/opt brings back the state
// before the first check, while the shipped root and the release archive lie outside it and stay.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler has to cover all threads because checks also run on threads that a test starts.
    // Throwing unwinds the stack, so objects that hold something, such as the cache lock, let go
    // of it as they would not after a plain return to the test.
    set_exit_handler_for_all_threads([](int status) { throw ProgramExit{status}; });
    fs::create_directories(dir_ / "shipped");
    test::write_file(shipped_root(), "{\"signed\": \"shipped root\"}");
    // This is mode 0640, which differs from the 0644 that a new file gets under the common umask
    // of 022. A copy that did not carry the permissions over would therefore be noticed.
    fs::permissions(shipped_root(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    test::write_tar_gz(dir_ / "release.tar.gz",
                       {test::file_entry("main", std::string(10000, 'm'), 0755),
                        test::file_entry("root.json", "{}")});
    env_.app_name = "Vandrel";
    env_.app_version = "5.0";
    env_.install_dir = dir_ / "opt" / "Vandrel";
    env_.metadata_dir = cache() / "metadata";
    env_.target_dir = cache() / "targets";
    env_.trusted_root_src = shipped_root();
    env_.trusted_root_dst = cache() / "metadata" / "root.json";
    env_.lock_file = cache() / "update_check.lock";
    // Nothing here listens at these addresses, as source_factory supplies the fake repository. An
    // address still has to be set, since a check without one fails before it does anything else.
    env_.metadata_base_url = "https://127.0.0.1:8443/vandrel/linux/metadata/";
    env_.target_base_url = "https://127.0.0.1:8443/vandrel/linux/targets/";
    // This function makes the installer and is not the installer itself. The inner lambda has to
    // record the request and read main before exit_program, which throws and does not come back.
    // Reading main at that moment shows that the unpacked tree was complete when the installer got
    // it.
    env_.install = [this] {
      return [this](const InstallRequest& r) {
        requests_.push_back(r);
        main_at_install_ = test::read_file(r.src_dir.path() / "main");
        exit_program(0);
      };
    };
    // The factory works on the same repository object as repo_, so releases published or failures
    // set later in a test are seen by the check.
    env_.source_factory = test::fake_factory(repo_);
    env_.in = &in_;
    env_.out = &out_;
  }
  // The handler is global to the test program and would otherwise still throw in later tests.
  void TearDown() override { set_exit_handler_for_all_threads({}); }

  fs::path cache() const { return dir_ / "opt" / "Vandrel" / "update_cache"; }
  fs::path shipped_root() const { return dir_ / "shipped" / "root.json"; }

  // Runs one check that is expected to end the program through the installer.
  void expect_installed(const std::function<void()>& check) {
    try {
      check();
      ADD_FAILURE() << "the installer did not end the program";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.status, 0);
    }
  }

  test::TempDir dir_;
  std::shared_ptr<test::FakeRepository> repo_ = std::make_shared<test::FakeRepository>();
  UpdateCheckEnvironment env_;
  std::istringstream in_;
  std::ostringstream out_;
  std::vector<InstallRequest> requests_;
  std::string main_at_install_;
};

TEST_F(UpdateCheck, NewReleaseNotesProgressAndInstaller) {
  // 5.1 is published first so that items[0] is the release whose size is used below; the order
  // also shows that the check does not simply take the last one.
  repo_->publish("Vandrel-5.1.tar.gz", dir_ / "release.tar.gz",
                 {{"changes", {"Neue Funktion", "Fehler behoben"}}, {"released", "2026-12-01"}});
  repo_->publish("Vandrel-5.0.tar.gz", dir_ / "release.tar.gz");
  repo_->chunk = 64;
  test::LogCapture log;
  expect_installed([&] { search_for_update(env_); });

  const std::string notes = "changes in this update:\n\t- Neue Funktion\n\t- Fehler behoben\n";
  std::string out = out_.str();
  ASSERT_TRUE(out.starts_with(notes)) << out;
  std::string progress = out.substr(notes.size());
  EXPECT_TRUE(progress.starts_with("\r")) << progress;
  EXPECT_TRUE(progress.ends_with("\r100.0%\n")) << progress;
  EXPECT_EQ(progress.find('\n'), progress.size() - 1) << "one line end, at 100 %";
  // Progress is written once per 64-byte chunk, each time starting with a carriage return. The
  // count is the size divided by 64 and rounded up: 200 bytes would give (200 + 63) / 64 = 4, for
  // 64, 128, 192 and 200.
  std::uint64_t size = repo_->items[0].bytes.size();
  EXPECT_EQ(static_cast<std::uint64_t>(std::count(progress.begin(), progress.end(), '\r')),
            (size + 63) / 64);

  ASSERT_EQ(requests_.size(), 1u);
  const InstallRequest& r = requests_[0];
  EXPECT_EQ(main_at_install_, std::string(10000, 'm'));
  EXPECT_EQ(r.dst_dir.path(), env_.install_dir);
  EXPECT_FALSE(r.purge_dst_dir);
  EXPECT_EQ(r.exclude_from_purge, std::nullopt);
  EXPECT_EQ(r.log_file_name, "install.log");
  EXPECT_TRUE(r.src_dir.text.starts_with(env_.target_dir.string())) << r.src_dir.text;

  EXPECT_TRUE(log.contains("INFO:app:Trusted root metadata copied to cache."));
  // The installer's end left the lock behind it free (a real exit frees it too).
  EXPECT_TRUE(updater::CacheLock::try_acquire(env_.lock_file));
}

// 5.0 equals the running version, 4.9 is older, and 6.0rc1 is newer but a pre-release, which
// search_for_update does not ask for. The single refresh shows that the repository was really
// asked.
TEST_F(UpdateCheck, NoNewerReleasePrintsAndDownloadsNothing) {
  repo_->publish("Vandrel-5.0.tar.gz", dir_ / "release.tar.gz", {{"changes", {"x"}}});
  repo_->publish("Vandrel-4.9.tar.gz", dir_ / "release.tar.gz", {{"changes", {"y"}}});
  repo_->publish("Vandrel-6.0rc1.tar.gz", dir_ / "release.tar.gz", {{"changes", {"z"}}});
  search_for_update(env_);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(repo_->downloads, 0);
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(repo_->refreshes, 1);
}

TEST_F(UpdateCheck, NotesVariantsAndTheDownloadFollowsInEveryCase) {
  struct Case {
    nlohmann::ordered_json custom;
    const char* notes;
  };
  const std::vector<Case> cases = {
      {nullptr, ""},
      {nlohmann::ordered_json::object(), ""},
      {{{"size", 3}}, "changes in this update:\n"},
  };
  for (const auto& c : cases) {
    // The three resets below are needed because the fixture lives on between cases: leftover
    // releases, text or requests would be counted for the next one.
    SCOPED_TRACE(c.custom.dump());
    repo_->items.clear();
    repo_->publish("Vandrel-5.1.tar.gz", dir_ / "release.tar.gz", c.custom);
    out_.str("");
    requests_.clear();
    expect_installed([&] { search_for_update(env_); });
    // The carriage return right after the notes is the first progress output, so the download
    // began without a question in between.
    EXPECT_TRUE(out_.str().starts_with(std::string(c.notes) + "\r")) << out_.str();
    EXPECT_EQ(requests_.size(), 1u);
  }
}

TEST_F(UpdateCheck, AskedConfirmationInstallsOnlyOnYes) {
  repo_->publish("Vandrel-5.1.tar.gz", dir_ / "release.tar.gz", {{"changes", {"a"}}});
  // search_for_update makes these directories itself; here update() is called directly, so the
  // test provides them.
  fs::create_directories(env_.metadata_dir);
  fs::create_directories(env_.target_dir);
  in_.str("no\n");
  update(env_, std::nullopt, false);
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(repo_->downloads, 0);
  EXPECT_TRUE(
      out_.str().starts_with("changes in this update:\n\t- a\nInstall Vandrel 5.1 now? [y/N] "))
      << out_.str();

  // str() replaces the text but keeps the stream's state flags. Without clear(), an end of input
  // met while reading the first answer would keep the second from being read.
  in_.clear();
  in_.str("yes\n");
  expect_installed([&] { update(env_, std::nullopt, false); });
  EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(UpdateCheck, PreReleaseChannelReachesTheClient) {
  repo_->publish("Vandrel-6.0rc1.tar.gz", dir_ / "release.tar.gz");
  fs::create_directories(env_.target_dir);
  // Without a channel the release candidate is passed over; the same repository then yields it for
  // "rc". The calls leave out the last argument and no question is asked, although in_ holds no
  // answer.
  update(env_, std::nullopt);
  EXPECT_TRUE(requests_.empty());
  expect_installed([&] { update(env_, "rc"); });
  ASSERT_EQ(requests_.size(), 1u);
  // The directory handed to the installer carries the version in its name.
  EXPECT_NE(requests_[0].src_dir.path().filename().string().find("6.0rc1"), std::string::npos);
}

TEST_F(UpdateCheck, DirectoriesAreCreatedInOrderBeforeTheRoot) {
  struct Case {
    fs::path blocked;  // a file stands where this directory should be
    bool install, metadata, target;
  };
  // The directories are made in the order installation, metadata, targets, and the first failure
  // stops the rest: with metadata blocked, targets must not appear, and with targets blocked,
  // metadata is already there.
  const std::vector<Case> cases = {
      {env_.install_dir, false, false, false},
      {env_.metadata_dir, true, false, false},
      {env_.target_dir, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked.string());
    fs::remove_all(dir_ / "opt");
    fs::create_directories(c.blocked.parent_path());
    test::write_file(c.blocked, "in the way");
    // The failure must arrive as an Error of kind update_check and not as a bare filesystem
    // exception, and the repository must not have been contacted by then.
    EXPECT_THAT([&] { search_for_update(env_); }, test::throws_error(ErrorKind::update_check));
    EXPECT_EQ(fs::is_directory(env_.install_dir), c.install);
    EXPECT_EQ(fs::is_directory(env_.metadata_dir), c.metadata);
    EXPECT_EQ(fs::is_directory(env_.target_dir), c.target);
    EXPECT_EQ(repo_->refreshes, 0);
  }

  // A missing shipped root fails the check with the directories in place.
  fs::remove_all(dir_ / "opt");
  fs::remove(shipped_root());
  test::LogCapture log;
  try {
    search_for_update(env_);
    ADD_FAILURE() << "missing root accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::update_check);
    EXPECT_NE(std::string(e.what()).find(shipped_root().string()), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(env_.install_dir));
  EXPECT_TRUE(fs::is_directory(env_.metadata_dir));
  EXPECT_TRUE(fs::is_directory(env_.target_dir));
  EXPECT_FALSE(log.contains("Trusted root"));
  EXPECT_EQ(repo_->refreshes, 0);
}

TEST_F(UpdateCheck, TrustedRootIsCopiedOnceAndNeverReplaced) {
  test::LogCapture log;
  // The repository is empty, so nothing is installed, yet the root is still put into the cache:
  // the copy comes before the search and does not depend on its result.
  search_for_update(env_);
  EXPECT_EQ(test::read_file(env_.trusted_root_dst), "{\"signed\": \"shipped root\"}");
  EXPECT_EQ(fs::status(env_.trusted_root_dst).permissions(),
            fs::status(shipped_root()).permissions());

  // A later release ships another root; the cached one stays.
  test::write_file(shipped_root(), "{\"signed\": \"newer shipped root\"}");
  search_for_update(env_);
  EXPECT_EQ(test::read_file(env_.trusted_root_dst), "{\"signed\": \"shipped root\"}");
  auto records = log.records();
  EXPECT_EQ(
      std::count(records.begin(), records.end(), "INFO:app:Trusted root metadata copied to cache."),
      1);
  EXPECT_EQ(repo_->refreshes, 2);
}

TEST_F(UpdateCheck, BuildWithoutUpdateServerFailsAtOnce) {
  for (std::optional<std::string> url :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Working on a copy leaves env_ complete, and the missing address is the only difference from
    // a check that works.
    UpdateCheckEnvironment env = env_;
    env.metadata_base_url = url;
    try {
      search_for_update(env);
      ADD_FAILURE() << "no server accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::update_check);
      EXPECT_NE(std::string(e.what()).find("no update server"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(env_.install_dir));
    EXPECT_THAT([&] { update(env, std::nullopt); }, test::throws_error(ErrorKind::update_check));
  }
  // No configuration reached the fake repository, so the refusal comes before a client is set up,
  // just as it comes before any directory is made.
  EXPECT_EQ(repo_->configs.size(), 0u);
  // The test build has no update server: the program's own check fails at once.
  load_settings_from_environment();
  EXPECT_THAT([&] { search_for_update(); }, test::throws_error(ErrorKind::update_check));
}

TEST_F(UpdateCheck, BuildWithoutTrustedRootFailsAtOnceSayingWhy) {
  UpdateCheckEnvironment env = env_;
  // The server address is still set, so the reason alone must stop the check. It is shown to the
  // user word for word after a fixed beginning.
  env.no_updates_reason = "this build is neither a packaged installation nor in its tree";
  try {
    search_for_update(env);
    ADD_FAILURE() << "a build without trusted root checked for updates";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::update_check);
    EXPECT_EQ(std::string(e.what()),
              "update check not possible: this build is neither a packaged installation nor in "
              "its tree");
  }
  EXPECT_FALSE(fs::exists(env_.install_dir));
  EXPECT_THAT([&] { update(env, std::nullopt); }, test::throws_error(ErrorKind::update_check));
  EXPECT_EQ(repo_->configs.size(), 0u);
}

TEST_F(UpdateCheck, FailuresOfTheClientReachTheCaller) {
  repo_->refresh_failure = "snapshot rolled back";
  EXPECT_THROW(search_for_update(env_), updater::UpdateError);
  // Clearing the first failure lets the refresh succeed, so the second error can come only from
  // the download of the tampered release.
  repo_->refresh_failure.clear();
  repo_->publish("Vandrel-5.1.tar.gz", dir_ / "release.tar.gz");
  repo_->tampered.insert("Vandrel-5.1.tar.gz");
  EXPECT_THROW(search_for_update(env_), updater::UpdateError);
  EXPECT_TRUE(requests_.empty());
  // The root copied before the failure stays.
  EXPECT_TRUE(fs::exists(env_.trusted_root_dst));
}

// The threads share env_ with its output stream and requests_, which no lock guards here. The
// repository is left empty so that no check prints or installs anything.
TEST_F(UpdateCheck, ChecksDueTogetherLeaveTheCacheToOne) {
  constexpr int kChecks = 8;
  std::mutex mutex;
  std::condition_variable changed;
  bool go_on = false;
  int inside = 0, returned = 0;
  // Holds the check that got the cache inside its refresh until go_on is set. If it ran through,
  // the lock could be free again before the other checks started, and they would work one after
  // another instead of being skipped.
  repo_->on_refresh = [&] {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    // The time limit turns a check that never gets released into a failed test and not a hanging
    // one.
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return go_on; });
  };
  test::LogCapture log;
  std::vector<std::thread> checks;
  for (int i = 0; i < kChecks; ++i) {
    checks.emplace_back([&] {
      // An exception that left the thread's function would end the whole test program.
      try {
        search_for_update(env_);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      std::lock_guard lock(mutex);
      ++returned;
      changed.notify_all();
    });
  }
  {
    // Seven checks must have returned while the eighth is still inside, which shows that they skip
    // and do not wait for the lock. The block ends before join() because the threads need this
    // mutex to finish. go_on is set even after a timeout, so the held check is let go either way.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return inside == 1 && returned == kChecks - 1; }));
    go_on = true;
    changed.notify_all();
  }
  for (auto& t : checks) t.join();
  EXPECT_EQ(repo_->refreshes, 1);
  auto records = log.records();
  EXPECT_EQ(
      std::count(
          records.begin(), records.end(),
          "DEBUG:app:Another update check is working on the update cache; this check is skipped."),
      kChecks - 1);
  EXPECT_EQ(
      std::count(records.begin(), records.end(), "INFO:app:Trusted root metadata copied to cache."),
      1);
}

}  // namespace
}  // namespace vandrel::app
