// The scheduler, driven by a clock that the test moves by hand.
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>

namespace vandrel::scheduler {
namespace {

using namespace std::chrono_literals;

class FakeClock final : public Clock {
 public:
  Duration now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void advance(Duration d) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += d;
    cv_.notify_all();
  }
  void sleep_until(Duration deadline) override {
    std::unique_lock<std::mutex> lock(mutex_);
    woken_ = false;
    cv_.wait_for(lock, 5s, [&] { return now_ >= deadline || woken_; });
  }
  void wake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Duration now_ = 1000h;
  bool woken_ = false;
};

struct Fixture : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::mutex mutex;
  std::vector<std::string> failures, skips;
  Scheduler scheduler{clock, Hooks{[this](const std::string& job, std::exception_ptr e) {
                                     std::lock_guard<std::mutex> lock(mutex);
                                     try {
                                       std::rethrow_exception(e);
                                     } catch (const std::exception& ex) {
                                       failures.push_back(job + ": " + ex.what());
                                     }
                                   },
                                   [this](const std::string& job) {
                                     std::lock_guard<std::mutex> lock(mutex);
                                     skips.push_back(job);
                                   }}};

  void settle() { ASSERT_TRUE(scheduler.wait_for_runs(10s)); }
  void make_all_due() {
    for (const auto& j : scheduler.jobs()) scheduler.set_next_run(j.id, clock->now());
  }
};

TEST_F(Fixture, JobsAreDueAtOnceThenEveryInterval) {
  std::atomic<int> runs{0};
  scheduler.add_job("a", 1, [&] { ++runs; });
  scheduler.run_pending();
  settle();
  EXPECT_EQ(runs, 0) << "a new job waits one interval";
  make_all_due();
  scheduler.run_pending();
  settle();
  EXPECT_EQ(runs, 1);
  scheduler.run_pending();
  settle();
  EXPECT_EQ(runs, 1) << "not due again yet";
  clock->advance(59s);
  scheduler.run_pending();
  settle();
  EXPECT_EQ(runs, 1);
  clock->advance(1s);
  scheduler.run_pending();
  settle();
  EXPECT_EQ(runs, 2);
}

TEST_F(Fixture, LateRunKeepsThePlannedGridAndMissedRunsCollapseIntoOne) {
  std::atomic<int> runs{0};
  auto id = scheduler.add_job("a", 1.5, [&] { ++runs; });
  const Duration start = clock->now();
  scheduler.set_next_run(id, start);
  scheduler.run_pending();
  settle();
  clock->advance(90s + 20s);  // 20 s late
  scheduler.run_pending();
  settle();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(scheduler.jobs()[0].next_run, start + 180s) << "interval counts from the planned start";
  clock->advance(1h);  // asleep through forty due times
  scheduler.run_pending();
  settle();
  EXPECT_EQ(runs, 3);
  scheduler.run_pending();
  settle();
  EXPECT_EQ(runs, 3);
  EXPECT_GT(scheduler.jobs()[0].next_run, clock->now());
  EXPECT_LE(scheduler.jobs()[0].next_run, clock->now() + 90s);
}

TEST_F(Fixture, RunDueWhilePreviousGoesOnIsSkippedNotQueued) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  scheduler.add_job("slow", 1, [&] {
    ++runs;
    released.wait_for(10s);
  });
  make_all_due();
  scheduler.run_pending();
  clock->advance(60s);
  scheduler.run_pending();
  clock->advance(60s);
  scheduler.run_pending();
  release.set_value();
  settle();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(skips, (std::vector<std::string>{"slow", "slow"}));
  clock->advance(60s);
  scheduler.run_pending();
  settle();
  EXPECT_EQ(runs, 2) << "the job is still scheduled after skipping";
}

TEST_F(Fixture, JobsRunSideBySideAndAFailureLeavesEveryJobScheduled) {
  // Each of the two jobs waits for the other to have started.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> met{0};
  auto meet = [&] {
    std::unique_lock<std::mutex> lock(m);
    ++arrived;
    cv.notify_all();
    if (cv.wait_for(lock, 10s, [&] { return arrived >= 2; })) ++met;
  };
  scheduler.add_job("one", 1, meet);
  scheduler.add_job("two", 1, meet);
  std::atomic<int> failing_runs{0};
  scheduler.add_job("bad", 1, [&] {
    ++failing_runs;
    throw std::runtime_error("disk full");
  });
  make_all_due();
  scheduler.run_pending();
  settle();
  EXPECT_EQ(met, 2) << "both jobs ran at the same time";
  EXPECT_EQ(failures, (std::vector<std::string>{"bad: disk full"}));
  clock->advance(60s);
  scheduler.run_pending();
  settle();
  EXPECT_EQ(failing_runs, 2);
  EXPECT_EQ(scheduler.jobs().size(), 3u);
}

TEST_F(Fixture, RunForeverRunsDueJobsAndReturnsOnStop) {
  std::promise<void> ran;
  std::atomic<bool> first{true};
  scheduler.add_job("a", 1, [&] {
    if (first.exchange(false)) ran.set_value();
  });
  make_all_due();
  auto loop = std::async(std::launch::async, [&] { scheduler.run_forever(); });
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  scheduler.stop();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  clock->advance(60s);
  scheduler.run_pending();
  settle();  // nothing starts after stop
}

TEST(Intervals, OnlyFinitePositiveMinutesAreValid) {
  for (double ok : {0.001, 0.5, 1.0, 45.0, 525600.0}) EXPECT_TRUE(valid_interval(ok)) << ok;
  for (double bad : {0.0, -1.0, -0.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300})
    EXPECT_FALSE(valid_interval(bad)) << bad;
  auto clock = std::make_shared<FakeClock>();
  Scheduler s(clock);
  EXPECT_THROW(s.add_job("x", 0, [] {}), std::invalid_argument);
}

TEST(SystemClock, SleepEndsAtDeadlineOrWake) {
  auto clock = system_clock();
  auto start = clock->now();
  clock->sleep_until(start + 20ms);
  EXPECT_GE(clock->now(), start + 20ms);
  clock->wake();
  clock->sleep_until(clock->now() + 1h);  // returns at once: woken before
}

}  // namespace
}  // namespace vandrel::scheduler
