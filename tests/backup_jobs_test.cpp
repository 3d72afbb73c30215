// The driver's skip hook with the real scheduler: of two entries with one
// REPO_NAME, only the one whose backup was skipped is announced.
#include "app/driver/backup_jobs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "log_capture.h"
#include "manual_clock.h"

namespace vandrel::app {
namespace {

using namespace std::chrono_literals;

TEST(BackupJobs, OfTwoEntriesWithOneNameOnlyTheSkippedOneIsAnnounced) {
  const RepoConfig first = Json{{"REPO_NAME", "docs"}, {"REPO_URL", "/srv/first"}};
  const RepoConfig second = Json{{"REPO_NAME", "docs"}, {"REPO_URL", "/srv/second"}};
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> announced;  // REPO_URL of each
  bool release = false;
  int second_runs = 0;
  BackupJobs jobs([&](const RepoConfig& repo) {
    std::lock_guard lock(m);
    announced.push_back(repo.url_text);
  });
  test::LogCapture log;
  auto clock = std::make_shared<test::ManualClock>();
  scheduler::Scheduler s(
      clock,
      scheduler::Hooks{
          nullptr, [&jobs](const std::string& job, scheduler::JobId id) { jobs.skipped(job, id); },
          nullptr});
  // The first entry's backup goes on until released; the second's ends at once.
  jobs.add(s.add_job("backup docs", 1,
                     [&] {
                       std::unique_lock lock(m);
                       cv.wait_for(lock, 10s, [&] { return release; });
                     }),
           first);
  jobs.add(s.add_job("backup docs", 1,
                     [&] {
                       std::lock_guard lock(m);
                       ++second_runs;
                       cv.notify_all();
                     }),
           second);
  s.add_job("update check", 1, [] {});  // no entry behind it

  // The first starts now; both are due a minute later.
  s.set_next_run(0, clock->now());
  s.run_pending();
  clock->advance(1min);  // the first still runs: its run is skipped
  s.run_pending();
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(s.wait_for_runs(10s));
  std::lock_guard lock(m);
  EXPECT_EQ(announced, std::vector<std::string>{"/srv/first"});
  EXPECT_EQ(second_runs, 1);
  EXPECT_EQ(log.records(), std::vector<std::string>{
                               "DEBUG:app:Job backup docs läuft noch; dieser Lauf entfällt."});
}

}  // namespace
}  // namespace vandrel::app
