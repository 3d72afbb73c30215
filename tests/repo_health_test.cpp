// The repositories' backup state: the overdue rule, the state file across
// restarts, and the tooltip's problem lines.
#include "app/alerts/repo_health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "log_capture.h"
#include "manual_clock.h"
#include "test_support.h"

namespace vandrel::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::ManualClock;

const WallTime kStart = ManualClock::kWallStart;

RepoConfig repo(const std::string& name = "docs", double interval = 60) {
  return Json{{"REPO_NAME", name}, {"REPO_URL", "/srv/" + name}, {"BACKUP_INTERVAL", interval}};
}

TEST(RepoHealth, OverdueAfterThreeIntervalsAndAtLeastAnHour) {
  const struct {
    double interval;
    std::chrono::minutes since_success;
    bool overdue;
  } cases[] = {
      {60, 180min, false},    // exactly three intervals: not more
      {60, 181min, true},     //
      {1, 59min, false},      // three intervals past, but not yet an hour
      {1, 60min, true},       // and an hour
      {0.5, 61min, true},     //
      {600, 1801min, true},   //
      {600, 1799min, false},  //
      {0, 10000min, false},   // no interval, no rule
  };
  for (const auto& c : cases) {
    RepoHealth h;
    h.interval_minutes = c.interval;
    h.tracked_since = kStart - 1000h;
    h.last_success = kStart;
    EXPECT_EQ(is_overdue(h, kStart + c.since_success), c.overdue)
        << c.interval << " min, " << c.since_success.count() << " min since";
  }
  // Without a success, the count starts when tracking began.
  RepoHealth fresh;
  fresh.interval_minutes = 60;
  fresh.tracked_since = kStart;
  EXPECT_FALSE(is_overdue(fresh, kStart + 180min));
  EXPECT_TRUE(is_overdue(fresh, kStart + 181min));
}

TEST(RepoHealth, OverdueIsReportedOnceUntilASuccess) {
  ManualClock clock;
  HealthBook book(clock.wall());
  book.track(repo(), 60);
  EXPECT_FALSE(book.check_overdue(repo()));
  clock.advance(4h);
  auto became = book.check_overdue(repo());
  ASSERT_TRUE(became);
  EXPECT_EQ(became->name, "docs");
  EXPECT_FALSE(became->last_success);
  EXPECT_EQ(became->tracked_since, kStart);
  EXPECT_FALSE(book.check_overdue(repo()));
  clock.advance(10h);
  EXPECT_FALSE(book.check_overdue(repo()));
  book.run_succeeded(repo());
  EXPECT_FALSE(book.states()[0].overdue);
  clock.advance(4h);
  EXPECT_TRUE(book.check_overdue(repo()));
}

TEST(RepoHealth, StateSurvivesARestart) {
  test::TempDir dir;
  const fs::path file = dir / "backup_state.json";
  ManualClock clock;
  {
    HealthBook book(clock.wall());
    book.open(file);
    book.track(repo("docs"), 60);
    book.track(repo("media"), 30);
    book.run_succeeded(repo("docs"));
    clock.advance(1h);
    book.run_failed(repo("media"), "restic-Rückgabewert 1");
  }
  EXPECT_TRUE(fs::exists(file));
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "backup_state.json") << "no temporary file is left";
  clock.advance(3h);
  // The program starts again: docs' success is four hours old, media never
  // had one since it was first tracked four hours ago.
  HealthBook again(clock.wall());
  again.open(file);
  again.track(repo("docs"), 60);
  again.track(repo("media"), 30);
  auto states = again.states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].last_success, kStart);
  EXPECT_FALSE(states[0].last_run_failed);
  EXPECT_EQ(states[1].tracked_since, kStart);
  EXPECT_TRUE(states[1].last_run_failed);
  EXPECT_EQ(states[1].failure, "restic-Rückgabewert 1");
  EXPECT_TRUE(again.check_overdue(repo("docs")));
  EXPECT_TRUE(again.check_overdue(repo("media")));
  // Only docs' mail is handed on before the next restart: docs is not
  // reported again after it, media is, since its mail never left.
  EXPECT_FALSE(again.states()[0].overdue);
  again.overdue_reported(repo("docs"));
  EXPECT_TRUE(again.states()[0].overdue);
  EXPECT_FALSE(again.states()[1].overdue);
  HealthBook third(clock.wall());
  third.open(file);
  third.track(repo("docs"), 60);
  third.track(repo("media"), 30);
  EXPECT_FALSE(third.check_overdue(repo("docs")));
  EXPECT_TRUE(third.states()[0].overdue);
  EXPECT_TRUE(third.check_overdue(repo("media")));
}

TEST(RepoHealth, SuccessBeforeTheOverdueMailIsHandedOnLeavesItNotOverdue) {
  ManualClock clock;
  HealthBook book(clock.wall());
  book.track(repo(), 60);
  clock.advance(4h);
  ASSERT_TRUE(book.check_overdue(repo()));
  book.run_succeeded(repo());
  book.overdue_reported(repo());
  EXPECT_FALSE(book.states()[0].overdue);
  EXPECT_TRUE(problem_lines(book.states()).empty());
}

// The state file is the owner's alone and holds no address's credentials;
// a file written with them (by an earlier version) matches the repository
// still, and loses them at its next change.
TEST(RepoHealth, StateFileIsOwnerOnlyAndHoldsNoCredentials) {
  test::TempDir dir;
  const fs::path file = dir / "state.json";
  const RepoConfig rest = Json{{"REPO_NAME", "fern"},
                               {"REPO_URL", "rest:https://u:Zq8-secret-Vx42@host:8000/r/"},
                               {"BACKUP_INTERVAL", 60}};
  test::write_file(file, R"({"repositories":[{"REPO_NAME":"fern",
    "REPO_URL":"rest:https://u:Zq8-secret-Vx42@host:8000/r/","tracked_since":1797622805,
    "last_success":1797622805,"last_run_failed":false,"failure":"","overdue":false}]})");
  ManualClock clock;
  HealthBook book(clock.wall());
  book.open(file);
  book.run_failed(rest, "restic-Rückgabewert 1");
  const std::string text = test::read_file(file);
  EXPECT_EQ(text.find("Zq8-secret-Vx42"), std::string::npos) << text;
  EXPECT_NE(text.find("\"rest:https://host:8000/r/\""), std::string::npos) << text;
  ASSERT_EQ(book.states().size(), 1u);
  EXPECT_EQ(book.states()[0].last_success, kStart) << "the entry of the old file";
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(RepoHealth, EntriesOfRepositoriesNoLongerConfiguredStayInTheFile) {
  test::TempDir dir;
  const fs::path file = dir / "state.json";
  ManualClock clock;
  {
    HealthBook book(clock.wall());
    book.open(file);
    book.run_succeeded(repo("old"));
  }
  {
    HealthBook book(clock.wall());
    book.open(file);
    book.track(repo("new"), 60);
    EXPECT_EQ(book.states().size(), 1u);
  }
  HealthBook book(clock.wall());
  book.open(file);
  book.track(repo("old"), 60);
  EXPECT_EQ(book.states()[0].last_success, kStart);
}

TEST(RepoHealth, BrokenStateFileIsLoggedAndStartsAfresh) {
  test::TempDir dir;
  const fs::path file = dir / "state.json";
  for (const char* content : {"{not json", "{\"repositories\":[{\"REPO_NAME\":1}]}", "[]"}) {
    test::write_file(file, content);
    test::LogCapture log;
    ManualClock clock;
    HealthBook book(clock.wall());
    book.open(file);
    ASSERT_EQ(log.records().size(), 1u) << content;
    EXPECT_EQ(
        log.records()[0].rfind("ERROR:app:Zustandsdatei " + file.string() + " ist unlesbar", 0), 0u)
        << log.records()[0];
    book.track(repo(), 60);
    book.save();
    EXPECT_EQ(book.states()[0].tracked_since, kStart);
    EXPECT_NO_THROW(Json::parse(test::read_file(file))) << "replaced at the first save";
  }
}

// Times that no clock of this system could have written are refused as a
// broken file, not converted with an overflow.
TEST(RepoHealth, TimesThatDoNotFitRefuseTheFile) {
  test::TempDir dir;
  const fs::path file = dir / "state.json";
  auto state = [](const std::string& tracked_since, const std::string& last_success) {
    return R"({"repositories":[{"REPO_NAME":"docs","REPO_URL":"/srv/docs","tracked_since":)" +
           tracked_since + R"(,"last_success":)" + last_success +
           R"(,"last_run_failed":false,"failure":"","overdue":false}]})";
  };
  for (const auto& [tracked_since, last_success] :
       std::vector<std::pair<std::string, std::string>>{{"9223372036854775807", "null"},
                                                        {"18446744073709551615", "null"},
                                                        {"-9223372036854775807", "null"},
                                                        {"1797622805", "1e300"},
                                                        {"1797622805", "1797622805.5"},
                                                        {"1797622805", "\"1797622805\""},
                                                        {"1797622805", "9300000000"}}) {
    SCOPED_TRACE(tracked_since + " " + last_success);
    test::write_file(file, state(tracked_since, last_success));
    test::LogCapture log;
    ManualClock clock;
    clock.advance(1h);
    HealthBook book(clock.wall());
    book.open(file);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_TRUE(log.contains("ist unlesbar")) << log.records()[0];
    book.track(repo(), 60);
    EXPECT_EQ(book.states()[0].tracked_since, kStart + 1h) << "counts afresh";
    EXPECT_FALSE(book.states()[0].last_success);
  }
  // What fits is read, the year 2261 as well as 1900.
  test::write_file(file, state("-2208988800", "9200000000"));
  HealthBook book(ManualClock().wall());
  book.open(file);
  book.track(repo(), 60);
  EXPECT_EQ(book.states()[0].tracked_since, WallTime(-2208988800s));
}

// A clock that was ahead (a year, say) left a last success in the future.
// It counts from now instead, so that the overdue alert comes three
// intervals later, not a year later; so does a maintenance's start.
TEST(RepoHealth, TimesInTheFutureCountFromNow) {
  test::TempDir dir;
  const fs::path file = dir / "state.json";
  ManualClock clock;
  {
    ManualClock ahead;
    ahead.advance(24h * 365);
    HealthBook book(ahead.wall());
    book.open(file);
    book.track(repo("docs"), 60);
    book.run_succeeded(repo("docs"));
    book.upkeep_ended(repo("docs"), Upkeep::maintenance, ahead.wall_now(), true, "ok");
    book.track(repo("media"), 60);
    book.save();
  }
  // The clock is right again at the restart.
  HealthBook book(clock.wall());
  book.open(file);
  book.track(repo("docs"), 60);
  book.track(repo("media"), 60);
  EXPECT_EQ(book.states()[0].last_success, kStart);
  EXPECT_EQ(book.states()[0].maintenance.last_run, kStart);
  EXPECT_EQ(book.states()[1].tracked_since, kStart);
  clock.advance(3h + 1min);
  EXPECT_TRUE(book.check_overdue(repo("docs")));
  EXPECT_TRUE(book.check_overdue(repo("media")));

  // The clock is put back while the program runs, after a success it timed.
  ManualClock running;
  running.advance(24h * 365);
  HealthBook live(running.wall());
  live.track(repo("docs"), 60);
  live.run_succeeded(repo("docs"));
  running.advance_wall(-24h * 365);
  EXPECT_FALSE(live.check_overdue(repo("docs")));
  EXPECT_EQ(live.states()[0].last_success, kStart);
  running.advance(3h + 1min);
  EXPECT_TRUE(live.check_overdue(repo("docs")));
}

// A kill between writing the temporary file and renaming it leaves the
// temporary file; the next start removes it, and nothing else.
TEST(RepoHealth, TemporaryFilesOfABrokenOffWriteAreRemovedAtStart) {
  test::TempDir dir;
  const fs::path file = dir / "backup_state.json";
  for (const char* name : {".backup_state.json.partial-0123456789abcdef",
                           ".backup_state.json.partial-fedcba9876543210"})
    test::write_file(dir / name, "{\"repositories\":[");
  for (const char* name : {"backup_state.json.partial-1", ".other.json.partial-1", "config.json"})
    test::write_file(dir / name, "kept");
  HealthBook book;
  book.open(file);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".other.json.partial-1", "backup_state.json.partial-1",
                                            "config.json"}));
}

TEST(RepoHealth, UnwritableStateFileIsLoggedAndTheStateKept) {
  test::TempDir dir;
  HealthBook book;
  book.open(dir / "missing-dir" / "state.json");
  test::LogCapture log;
  book.run_failed(repo(), "x");
  EXPECT_TRUE(log.contains("Konnte Zustandsdatei"));
  EXPECT_TRUE(book.states()[0].last_run_failed);
}

// A start with many repositories writes the file once, not once for each;
// a run writes it when it changes what the file holds, and only then.
TEST(RepoHealth, TheFileIsWrittenOnceForTheScheduleAndAfterARunOnlyWhenItChanged) {
  test::TempDir dir;
  const fs::path file = dir / "state.json";
  ManualClock clock;
  int writes = 0;
  bool fail_next = false;
  std::string last;
  HealthBook book(clock.wall(), [&](const fs::path& path, const std::string& content) {
    if (std::exchange(fail_next, false)) throw std::runtime_error("disk full");
    ++writes;
    last = content;
    EXPECT_EQ(path, file);
  });
  book.open(file);
  constexpr int kRepos = 2'000;
  for (int i = 0; i < kRepos; ++i) book.track(repo("r" + std::to_string(i)), 60);
  EXPECT_EQ(writes, 0) << "tracking alone writes nothing";
  book.save();
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(Json::parse(last).at("repositories").size(), static_cast<std::size_t>(kRepos));
  book.track(repo("r1"), 60);
  book.save();
  EXPECT_EQ(writes, 1) << "nothing new to save";

  const struct {
    const char* what;
    std::function<void()> step;
    int writes_after;
  } steps[] = {
      {"a success", [&] { book.run_succeeded(repo("r0")); }, 2},
      {"a success within the same second", [&] { book.run_succeeded(repo("r0")); }, 2},
      {"a success a second later",
       [&] {
         clock.advance(1s);
         book.run_succeeded(repo("r0"));
       },
       3},
      {"a failure", [&] { book.run_failed(repo("r1"), "restic-Rückgabewert 1"); }, 4},
      {"the same failure again", [&] { book.run_failed(repo("r1"), "restic-Rückgabewert 1"); }, 4},
      {"an overdue check that changes nothing", [&] { book.check_overdue(repo("r1")); }, 4},
      {"a repository found overdue, its mail not yet handed on",
       [&] {
         clock.advance(4h);
         book.check_overdue(repo("r1"));
       },
       4},
      {"its overdue mail handed on", [&] { book.overdue_reported(repo("r1")); }, 5},
  };
  for (const auto& s : steps) {
    s.step();
    EXPECT_EQ(writes, s.writes_after) << s.what;
  }

  // A write that failed is made at the next chance, even if that changes
  // nothing more.
  test::LogCapture log;
  fail_next = true;
  book.run_failed(repo("r2"), "x");
  EXPECT_TRUE(log.contains("Konnte Zustandsdatei"));
  EXPECT_EQ(writes, 5);
  book.run_failed(repo("r2"), "x");
  EXPECT_EQ(writes, 6);
}

TEST(RepoHealth, ProblemLinesNameTheRepositoriesInTrouble) {
  ManualClock clock;
  HealthBook book(clock.wall());
  book.track(repo("docs"), 60);
  book.track(repo("media"), 60);
  book.track(repo("fine"), 60);
  EXPECT_TRUE(problem_lines(book.states()).empty());
  book.run_failed(repo("docs"), "restic-Rückgabewert 1");
  book.run_succeeded(repo("media"));
  book.run_succeeded(repo("fine"));
  clock.advance(5h);
  book.run_failed(repo("media"), "restic-Rückgabewert 3");
  for (const char* name : {"media", "docs"}) {
    book.check_overdue(repo(name));
    book.overdue_reported(repo(name));
  }
  EXPECT_EQ(problem_lines(book.states()),
            (std::vector<std::string>{
                "docs: letzter Lauf fehlgeschlagen (restic-Rückgabewert 1); überfällig, kein "
                "erfolgreiches Backup seit 2026-12-18 19:40:05 UTC",
                "media: letzter Lauf fehlgeschlagen (restic-Rückgabewert 3); überfällig, letztes "
                "erfolgreiches Backup 2026-12-18 19:40:05 UTC"}));
  book.run_succeeded(repo("docs"));
  book.run_succeeded(repo("media"));
  EXPECT_TRUE(problem_lines(book.states()).empty());
}

TEST(RepoHealth, ListenerSeesEveryChangeInOrderFromManyThreads) {
  HealthBook book;
  std::mutex mutex;
  std::vector<std::size_t> failed_counts;
  book.set_listener([&](const std::vector<RepoHealth>& states) {
    std::size_t failed = 0;
    for (const auto& h : states) failed += h.last_run_failed;
    std::lock_guard lock(mutex);
    failed_counts.push_back(failed);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { book.run_failed(repo("r" + std::to_string(i)), "x"); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(failed_counts.size(), 8u);
  // Each call saw the state at least as new as the one before.
  EXPECT_TRUE(std::is_sorted(failed_counts.begin(), failed_counts.end()));
  EXPECT_EQ(failed_counts.back(), 8u);
}

TEST(UpkeepState, KeptInTheStateFileAcrossARestartAndOldFilesStillRead) {
  test::TempDir dir;
  const auto file = dir / "backup_state.json";
  const RepoConfig repo = Json::parse(R"({"REPO_NAME":"docs","REPO_URL":"/srv/r","KEEP_LAST":3})");
  const WallTime t0(std::chrono::seconds(1766114405));
  {
    HealthBook book([&] { return t0; });
    book.open(file);
    book.track(repo, 60);
    EXPECT_FALSE(book.state(repo).maintenance.backup_since);
    book.run_succeeded(repo);
    EXPECT_TRUE(book.state(repo).maintenance.backup_since);
    EXPECT_TRUE(book.state(repo).check.backup_since);
    book.upkeep_ended(repo, Upkeep::maintenance, t0, false, "restic-Rückgabewert 1");
  }
  HealthBook again;
  again.open(file);
  auto state = again.state(repo);
  EXPECT_EQ(state.maintenance.last_run, t0);
  EXPECT_TRUE(state.maintenance.failed);
  EXPECT_EQ(state.maintenance.result, "restic-Rückgabewert 1");
  EXPECT_FALSE(state.maintenance.backup_since);
  EXPECT_TRUE(state.check.backup_since);  // no check yet since that backup
  EXPECT_FALSE(state.check.last_run);

  // A file from before maintenance existed.
  test::write_file(file,
                   R"({"repositories":[{"REPO_NAME":"docs","REPO_URL":"/srv/r",)"
                   R"("tracked_since":1766114405,"last_success":null,"last_run_failed":false,)"
                   R"("failure":"","overdue":false}]})");
  test::LogCapture capture;
  HealthBook old;
  old.open(file);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_FALSE(old.state(repo).maintenance.last_run);
  EXPECT_FALSE(old.state(repo).maintenance.backup_since);
}

}  // namespace
}  // namespace vandrel::app
