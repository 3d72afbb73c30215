// Maintenance and check runs: restic's commands and what is read from its
// output, runs against the real restic with a LOCAL repository (retention, a
// damaged pack, a lock held by another restic) and against a fake one (a
// restic that hangs, a stop), and their records and mails.
#include "app/run/maintenance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/alerts/maintenance_alerts.h"
#include "app/driver/upkeep_schedule.h"
#include "app/run/backup.h"
#include "app_configuration.h"
#include "log_capture.h"
#include "smtp/mime.h"
#include "test_server.h"
#include "test_support.h"

namespace vandrel::app {
namespace {

namespace fs = std::filesystem;

// restic 0.14's standard output of forget --keep-last 2 --prune --json that
// removed three snapshots (the snapshots cut short).
const std::string kForgetOutput =
    R"([{"tags":null,"host":"vm","paths":["/d"],"keep":[{"time":"2026-12-19T03:12:25Z","paths":["/d"],"id":"9a6a","short_id":"9a6a"},{"time":"2026-12-19T03:12:25Z","id":"7bc2"}],"remove":[{"time":"2026-12-19T03:12:24Z","id":"6019"},{"id":"83fb","paths":["/d"]},{"id":"047c"}],"reasons":[{"snapshot":{"time":"2026-12-19T03:12:25Z"},"matches":["last snapshot"],"counters":{"last":1}},{"snapshot":{"time":"x"},"matches":["last snapshot"],"counters":{}}]}])"
    "\n"
    "loading indexes...\nloading all snapshots...\nfinding data that is still in use for 2 "
    "snapshots\n"
    "[0:00] 100.00%  2 / 2 snapshots\n\nsearching used packs...\n"
    "collecting packs for deletion and repacking\n[0:00] 100.00%  10 / 10 packs processed\n\n\n"
    "to repack:             0 blobs / 0 B\nthis removes:          0 blobs / 0 B\n"
    "to delete:             6 blobs / 1.652 KiB\ntotal prune:           6 blobs / 1.652 KiB\n"
    "remaining:             9 blobs / 1.637 KiB\n"
    "unused size after prune: 0 B (0.00% of remaining size)\n\nrebuilding index\n"
    "[0:00] 100.00%  7 / 7 packs processed\n\ndeleting obsolete index files\n"
    "removing 3 old packs\ndone\n";

TEST(ForgetOutput, ReadsKeptRemovedAndPrunedAtEveryChunkSize) {
  for (std::size_t size = 1; size <= kForgetOutput.size(); size += (size < 64 ? 1 : 97)) {
    ForgetOutput reader;
    for (std::size_t at = 0; at < kForgetOutput.size(); at += size)
      reader.feed(std::string_view(kForgetOutput).substr(at, size));
    auto report = reader.finish();
    ASSERT_TRUE(report.kept && report.removed) << size;
    EXPECT_EQ(*report.kept, 2u) << size;
    EXPECT_EQ(*report.removed, 3u) << size;
    EXPECT_EQ(report.pruned, "6 blobs / 1.652 KiB") << size;
  }
}

TEST(ForgetOutput, NothingRemovedNoPruneAndOutputThatCannotBeRead) {
  struct Case {
    std::string output;
    std::optional<std::size_t> kept, removed;
    std::string pruned;
  };
  const Case cases[] = {
      // Nothing to forget: restic prunes nothing and says nothing more.
      {R"([{"host":"vm","keep":[{"id":"a"},{"id":"b"}],"remove":null,"reasons":[]}])", 2, 0, ""},
      // Two groups (two hosts), CRLF line ends, no final line end.
      {"[{\"keep\":[{\"id\":\"a\"}],\"remove\":[{\"id\":\"c\"}]},{\"keep\":[{\"id\":\"b\"}],"
       "\"remove\":[]}]\r\ntotal prune:  1 blobs / 10 B",
       2, 1, "1 blobs / 10 B"},
      {"", std::nullopt, std::nullopt, ""},
      {"[{\"keep\":[{\"id\":\"a\"}]\nnot json\n", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ForgetOutput reader;
    reader.feed(c.output);
    auto report = reader.finish();
    EXPECT_EQ(report.kept, c.kept) << c.output;
    EXPECT_EQ(report.removed, c.removed) << c.output;
    EXPECT_EQ(report.pruned, c.pruned) << c.output;
  }
}

TEST(CheckOutput, TheVerdictAndThePartRead) {
  auto report = read_check_output(
      "using temporary cache in /tmp/x\ncreate exclusive lock for repository\nload indexes\n"
      "check all packs\ncheck snapshots, trees and blobs\n[0:00] 100.00%  2 / 2 snapshots\n\n"
      "read 50.0% of data packs\n[0:00] 100.00%  3 / 3 packs\n\nno errors were found\n");
  EXPECT_EQ(report.verdict, "no errors were found");
  EXPECT_EQ(report.data_read, "read 50.0% of data packs");
  report = read_check_output("load indexes\r\n[0:00] 1 / 1 snapshots\r\n");
  EXPECT_EQ(report.verdict, "load indexes");
  EXPECT_EQ(report.data_read, "");
  EXPECT_EQ(read_check_output("").verdict, "");
}

RepoConfig entry(const std::string& url, const std::string& extra = "") {
  return Json::parse(
      R"({"REPO_NAME":"docs","REPO_BACKEND":"LOCAL","REPO_URL":")" + url +
      R"(","FILES_TO_BACKUP":"","EXCLUDE_FILES":"","RESTIC_PASSWORD":"Pass-Wort-123",)"
      R"("RESTIC_PACK_SIZE":"16","BACKUP_INTERVAL":60)" +
      extra + "}");
}

TEST(UpkeepCommands, ForgetWithThePolicyAndPruneCheckWithTheSubset) {
  auto repo = entry("/srv/r", R"(,"KEEP_LAST":3,"KEEP_WITHIN":"30d")");
  auto plan = maintenance_plan(repo);
  EXPECT_EQ(forget_command(repo, plan.keep, "./restic", std::nullopt),
            (std::vector<std::string>{"./restic", "-r", "/srv/r", "forget", "--keep-last", "3",
                                      "--keep-within", "30d", "--prune", "--json"}));
  EXPECT_EQ(
      forget_command(repo, plan.keep, "./restic", std::chrono::seconds(300)),
      (std::vector<std::string>{"./restic", "-r", "/srv/r", "forget", "--retry-lock", "300s",
                                "--keep-last", "3", "--keep-within", "30d", "--prune", "--json"}));
  EXPECT_EQ(check_command(repo, std::nullopt, "./restic", std::nullopt),
            (std::vector<std::string>{"./restic", "-r", "/srv/r", "check"}));
  EXPECT_EQ(check_command(repo, "1/20", "./restic", std::nullopt),
            (std::vector<std::string>{"./restic", "-r", "/srv/r", "check", "--read-data-subset",
                                      "1/20"}));
}

TEST(UpkeepCommands, RetryLockOnlyWhereResticHasItAndShorterThanTheStallWatch) {
  EXPECT_TRUE(knows_retry_lock(ResticVersion{0, 16, 0}));
  EXPECT_TRUE(knows_retry_lock(ResticVersion{1, 0, 0}));
  EXPECT_FALSE(knows_retry_lock(ResticVersion{0, 15, 9}));
  EXPECT_FALSE(knows_retry_lock(std::nullopt));
  using std::chrono::minutes, std::chrono::seconds;
  EXPECT_EQ(retry_lock_wait(minutes(60)), seconds(300));
  EXPECT_EQ(retry_lock_wait(minutes(4)), seconds(120));
  EXPECT_EQ(retry_lock_wait(std::chrono::milliseconds(1500)), std::nullopt);
}

// The real restic against a LOCAL repository in a scratch directory.
class RealRestic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::trust_test_ca(); }

  test::TempDir dir;
  std::string repo_path = (dir / "repo").string();
  test::RunOptions env;
  UpkeepEdges edges;
  HealthBook book;

  void SetUp() override {
    fs::create_directories(dir / "data");
    env.env_overrides = {{"RESTIC_PASSWORD", "Pass-Wort-123"},
                         {"RESTIC_CACHE_DIR", (dir / "cache").string()}};
    ASSERT_EQ(test::run({test::restic_path(), "init", "-r", repo_path}, env).status, 0);
    edges.restic = test::restic_path().string();
    edges.base_environment = [this] {
      auto e = process::current_environment();
      e["RESTIC_CACHE_DIR"] = (dir / "cache").string();
      return e;
    };
  }
  void TearDown() override { test::use_mail_of(); }

  void backup_once(int i) {
    test::write_file(dir / "data/file.txt", "version " + std::to_string(i));
    auto r = test::run(
        {test::restic_path(), "backup", "-r", repo_path, "-q", (dir / "data").string()}, env);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::size_t snapshots() {
    auto r = test::run({test::restic_path(), "snapshots", "-r", repo_path, "--json"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    return Json::parse(r.out).size();
  }
};

TEST_F(RealRestic, TenBackupsWithKeepLastThreeLeaveThreeSnapshots) {
  auto repo = entry(repo_path, R"(,"KEEP_LAST":3)");
  for (int i = 0; i < 10; ++i) backup_once(i);
  ASSERT_EQ(snapshots(), 10u);
  test::LogCapture capture;
  const auto started = book.now();
  auto outcome = run_upkeep(repo, maintenance_plan(repo), Upkeep::maintenance, edges);
  EXPECT_TRUE(outcome.succeeded()) << outcome.error << outcome.error_output;
  EXPECT_EQ(snapshots(), 3u);
  EXPECT_EQ(outcome.forget.kept, 3u);
  EXPECT_EQ(outcome.forget.removed, 7u);
  EXPECT_FALSE(outcome.forget.pruned.empty());
  announce_upkeep_end(book, repo, outcome, started);
  EXPECT_TRUE(
      capture.contains("INFO:app:Wartung von Repo docs beendet: 3 Snapshots behalten, 7 "
                       "entfernt, Daten entfernt: "))
      << testing::PrintToString(capture.records());
  auto state = book.state(repo);
  EXPECT_EQ(state.maintenance.last_run, started);
  EXPECT_FALSE(state.maintenance.failed);
  // Run again: nothing more to forget, nothing pruned.
  outcome = run_upkeep(repo, maintenance_plan(repo), Upkeep::maintenance, edges);
  EXPECT_TRUE(outcome.succeeded());
  EXPECT_EQ(outcome.result, "3 Snapshots behalten, 0 entfernt, keine Daten entfernt");
}

TEST_F(RealRestic, ADamagedPackFailsTheCheckAndIsMailed) {
  test::SmtpTestServer server;
  test::use_mail_of(test::mail_configuration(server.port()));
  auto repo = entry(repo_path, R"(,"CHECK_INTERVAL":24,"CHECK_READ_DATA_SUBSET":"100%")");
  backup_once(1);
  auto plan = maintenance_plan(repo);
  auto outcome = run_upkeep(repo, plan, Upkeep::check, edges);
  ASSERT_TRUE(outcome.succeeded()) << outcome.error_output;
  EXPECT_EQ(outcome.result, "no errors were found (read 100.0% of data packs)");

  // One byte changed in every pack on disk.
  for (const auto& f : fs::recursive_directory_iterator(dir / "repo/data")) {
    if (!f.is_regular_file()) continue;
    fs::permissions(f.path(), fs::perms::owner_write, fs::perm_options::add);
    int fd = ::open(f.path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "X", 1, 20), 1);
    ::close(fd);
  }
  test::LogCapture capture;
  const auto started = book.now();
  outcome = run_upkeep(repo, plan, Upkeep::check, edges);
  EXPECT_FALSE(outcome.succeeded());
  EXPECT_TRUE(outcome.restic_ended);
  EXPECT_NE(outcome.status, 0);
  announce_upkeep_end(book, repo, outcome, started);
  auto session = server.next_session();
  EXPECT_EQ(session["subject"], "Prüfung fehlgeschlagen: docs");
  const std::string body = session["body"];
  EXPECT_TRUE(
      body.starts_with("    Software Version: 5.0\n    Repository: docs\n\n    Returncode: " +
                       std::to_string(outcome.status) + "\n    Zeitpunkt: "))
      << body;
  EXPECT_NE(body.find("repository contains errors"), std::string::npos) << body;
  EXPECT_EQ(body.find("Pass-Wort-123"), std::string::npos);
  EXPECT_TRUE(
      capture.contains("ERROR:app:Prüfung von Repo docs fehlgeschlagen: restic hat mit "
                       "Rückgabewert " +
                       std::to_string(outcome.status) + " geendet"))
      << testing::PrintToString(capture.records());
  ASSERT_EQ(problem_lines(book.states()).size(), 1u);
  EXPECT_EQ(problem_lines(book.states())[0], "docs: Prüfung fehlgeschlagen (restic-Rückgabewert " +
                                                 std::to_string(outcome.status) + ")");
}

TEST_F(RealRestic, ALockHeldElsewhereIsAFailureWithResticsMessageNotAWait) {
  auto repo = entry(repo_path, R"(,"KEEP_LAST":1)");
  backup_once(1);
  // Another restic holds the repository: a backup reading standard input
  // from a pipe that stays open.
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  process::Options holder;
  holder.argv = {"/bin/sh",
                 "-c",
                 "exec \"$0\" -r \"$1\" backup --stdin < \"$2\"",
                 test::restic_path().string(),
                 repo_path,
                 fifo.string()};
  auto holder_env = process::current_environment();
  holder_env["RESTIC_PASSWORD"] = "Pass-Wort-123";
  holder_env["RESTIC_CACHE_DIR"] = (dir / "cache").string();
  holder.env = holder_env;
  holder.out = process::Stdio::Null;
  holder.err = process::Stdio::Null;
  auto child = process::start(holder);
  int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_TRUE(test::wait_for([&] { return !fs::is_empty(dir / "repo/locks"); }));

  auto outcome = run_upkeep(repo, maintenance_plan(repo), Upkeep::maintenance, edges);
  EXPECT_FALSE(outcome.succeeded());
  EXPECT_TRUE(outcome.restic_ended);
  EXPECT_NE(outcome.status, 0);
  EXPECT_NE(outcome.error_output.find("locked"), std::string::npos) << outcome.error_output;
  ASSERT_EQ(::write(writer, "x", 1), 1);
  ::close(writer);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(snapshots(), 2u);  // nothing was forgotten
}

// A fake restic: records each command's arguments, and for forget or check
// does what the files in its directory say.
constexpr const char* kFakeRestic = R"SH(#!/bin/sh
d="$FAKE_DIR"
printf '%s\n' "$*" >> "$d/calls"
if [ "$1" = version ]; then cat "$d/version" 2>/dev/null; exit 0; fi
verb=
for a; do case "$a" in unlock|forget|check) verb=$a; break ;; esac; done
printf '%s\n' "${RESTIC_REPOSITORY-unset}" > "$d/$verb.repository"
case "$verb" in
  forget|check)
    [ -f "$d/hang" ] && exec sleep 1000
    echo "$RESTIC_PROGRESS_FPS" > "$d/fps"
    echo 'Fatal: boom Pass-Wort-123' >&2
    exit 3 ;;
esac
exit 0
)SH";

class FakeRestic : public ::testing::Test {
 protected:
  test::TempDir dir;
  UpkeepEdges edges;
  void SetUp() override {
    test::write_file(dir / "restic", kFakeRestic);
    fs::permissions(dir / "restic", fs::perms::owner_all);
    edges.restic = (dir / "restic").string();
    edges.base_environment = [this] {
      auto e = process::current_environment();
      e["FAKE_DIR"] = dir.path().string();
      e.erase("RESTIC_PROGRESS_FPS");
      return e;
    };
  }
  std::vector<std::string> calls() { return test::lines(test::read_file(dir / "calls")); }
};

TEST_F(FakeRestic, UnlockFirstThenTheCommandAFailureMasked) {
  auto repo = entry("/srv/r", R"(,"KEEP_DAILY":7)");
  auto outcome = run_upkeep(repo, maintenance_plan(repo), Upkeep::maintenance, edges);
  EXPECT_EQ(calls(), (std::vector<std::string>{"version", "-r /srv/r unlock",
                                               "-r /srv/r forget --keep-daily 7 --prune --json"}));
  EXPECT_TRUE(outcome.restic_ended);
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.error_output, "Fatal: boom ***");
  // restic is asked for progress lines, which the stall watch sees.
  EXPECT_EQ(test::read_file(dir / "fps"), "0.1\n");
}

// A password in the address, or REST credentials, never stand on restic's
// command line, as for a backup: restic gets the address in its environment.
TEST_F(FakeRestic, RepositoryCredentialsReachResticThroughItsEnvironmentOnly) {
  const char* rest = R"(,"REPO_BACKEND":"REST","REST_USER":"user@x","REST_PASSWORD":"p w:/%")";
  struct Case {
    const char* name;
    std::string url, extra;
    const char* version;  // what `restic version` says
    std::string repository, retry_lock;
  } cases[] = {
      {"address with a password", "rest:https://u:Zq8-secret-Vx42@host:8000/r/", "",
       "restic 0.14.0 compiled with go1.19.8 on linux/amd64",
       "rest:https://u:Zq8-secret-Vx42@host:8000/r/", ""},
      {"REST with restic 0.14", "rest:https://host:8000/r/", rest,
       "restic 0.14.0 compiled with go1.19.8 on linux/amd64",
       "rest:https://user%40x:p%20w%3A%2F%25@host:8000/r/", ""},
      {"REST with restic 0.16.1", "rest:https://host:8000/r/", rest,
       "restic 0.16.1 compiled with go1.21.3 on linux/amd64", "rest:https://host:8000/r/",
       " --retry-lock 300s"},
  };
  for (const auto& c : cases) {
    for (Upkeep kind : {Upkeep::maintenance, Upkeep::check}) {
      const std::string verb = kind == Upkeep::maintenance ? "forget" : "check";
      SCOPED_TRACE(std::string(c.name) + ", " + verb);
      // Each its own restic, as restic's version is asked once for each.
      test::TempDir other;
      fs::copy_file(dir / "restic", other / "restic");
      edges.restic = (other / "restic").string();
      edges.stall_timeout = std::chrono::hours(1);
      test::write_file(dir / "version", std::string(c.version) + "\n");
      fs::remove(dir / "calls");
      auto repo = entry(c.url, c.extra + R"(,"KEEP_LAST":2,"CHECK_INTERVAL":1)");
      auto outcome = run_upkeep(repo, maintenance_plan(repo), kind, edges);
      EXPECT_TRUE(outcome.error.empty()) << outcome.error;
      const std::string tail = kind == Upkeep::maintenance ? " --keep-last 2 --prune --json" : "";
      EXPECT_EQ(calls(),
                (std::vector<std::string>{"version", "unlock", verb + c.retry_lock + tail}));
      for (const auto& child : {std::string("unlock"), verb})
        EXPECT_EQ(test::read_file(dir / (child + ".repository")), c.repository + "\n") << child;
    }
  }
}

TEST_F(FakeRestic, AResticThatHangsIsStoppedByTheStallWatch) {
  test::write_file(dir / "hang", "");
  edges.stall_timeout = std::chrono::milliseconds(300);
  auto repo = entry("/srv/r", R"(,"CHECK_INTERVAL":1)");
  auto outcome = run_upkeep(repo, maintenance_plan(repo), Upkeep::check, edges);
  EXPECT_FALSE(outcome.succeeded());
  ASSERT_TRUE(outcome.stalled_minutes);
  EXPECT_EQ(*outcome.stalled_minutes, 0.005);
}

TEST_F(FakeRestic, NothingStartsOnceTheProgramIsStoppingAndThatIsNoFailure) {
  edges.stopping = [] { return true; };
  auto repo = entry("/srv/r", R"(,"CHECK_INTERVAL":1)");
  auto outcome = run_upkeep(repo, maintenance_plan(repo), Upkeep::check, edges);
  EXPECT_TRUE(outcome.stopped);
  EXPECT_FALSE(outcome.succeeded());
  for (const auto& call : calls()) EXPECT_EQ(call.find("check"), std::string::npos) << call;
  HealthBook book;
  test::LogCapture capture;
  announce_upkeep_end(book, repo, outcome, book.now());
  EXPECT_TRUE(
      capture.contains("INFO:app:Prüfung von Repo docs abgebrochen: Vandrel wird beendet."));
  EXPECT_FALSE(book.state(repo).check.last_run);
}

TEST_F(FakeRestic, AResticThatCannotStartIsAFailureOfTheRun) {
  edges.restic = (dir / "missing").string();
  auto repo = entry("/srv/r", R"(,"CHECK_INTERVAL":1)");
  auto outcome = run_upkeep(repo, maintenance_plan(repo), Upkeep::check, edges);
  EXPECT_FALSE(outcome.succeeded());
  EXPECT_FALSE(outcome.restic_ended);
  EXPECT_FALSE(outcome.error.empty());
}

}  // namespace
}  // namespace vandrel::app
