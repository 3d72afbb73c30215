// The scheduler, driven by a clock that the test moves by hand.
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "manual_clock.h"

namespace vandrel::scheduler {
namespace {

using namespace std::chrono_literals;

using test::ManualClock;

// A scheduler on a manual clock whose hooks write down what they are told. The scheduler is
// declared last because its hooks use the members above it: they exist before it is built, and it
// is destroyed before they are.
struct Fixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Guards the three lists, which the hooks may fill from other threads. The tests read them
  // without it, but after settle() has seen the runs end.
  std::mutex mutex;
  std::vector<std::string> failures, skips;
  std::vector<JobId> skipped_ids;
  Scheduler scheduler{clock, Hooks{[this](const std::string& job, std::exception_ptr e) {
                                     std::lock_guard<std::mutex> lock(mutex);
                                     try {
                                       // An exception_ptr gives its message up only when it is
                                       // thrown again and caught.
                                       std::rethrow_exception(e);
                                     } catch (const std::exception& ex) {
                                       failures.push_back(job + ": " + ex.what());
                                     }
                                   },
                                   [this](const std::string& job, JobId id) {
                                     std::lock_guard<std::mutex> lock(mutex);
                                     skips.push_back(job);
                                     skipped_ids.push_back(id);
                                   },
                                   nullptr}};

  // Waits in real time, up to ten seconds, while the scheduler's own time stands still until a
  // test advances it.
  void settle() { ASSERT_TRUE(scheduler.wait_for_runs(10s)); }
  // Spares a test the first interval: a new job's first run is planned one interval ahead, and
  // this moves it to the present moment.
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
  // The job ran at the planned time t, so its next run is due at t + 60 s. At t + 59 s nothing may
  // start; one second later, with the clock exactly on the due time, it must.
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
  // An interval of 1.5 minutes is 90 s, so the second run was planned for start + 90 s and begins
  // at start + 110 s. Counted from the late beginning, the next would fall on start + 200 s
  // instead of start + 180 s.
  clock->advance(90s + 20s);  // 20 s late
  scheduler.run_pending();
  settle();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(scheduler.jobs()[0].next_run, start + 180s) << "interval counts from the planned start";
  // The clock now stands at start + 3710 s. The due times from 180 s to 3690 s have passed and
  // give one run together; the next point of the grid is 3780 s, 70 s ahead and so within the
  // bounds checked below.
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
  // The job reads this future in each of its runs. Once the promise is set, the wait returns at
  // once, so the later run does not hold.
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  // Being added first, it also takes the first id, so the ids that the skip hook reports for
  // "slow" are told apart from 0.
  scheduler.add_job("other", 10, [] {});  // not due in this test
  const JobId slow = scheduler.add_job("slow", 1, [&] {
    ++runs;
    released.wait_for(10s);
  });
  scheduler.set_next_run(slow, clock->now());
  // This run holds, so the due times at 60 s and 120 s each give one skip. If they were queued
  // instead, `runs` would be 3 after the release.
  scheduler.run_pending();
  clock->advance(60s);
  scheduler.run_pending();
  clock->advance(60s);
  scheduler.run_pending();
  release.set_value();
  settle();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(skips, (std::vector<std::string>{"slow", "slow"}));
  EXPECT_EQ(skipped_ids, (std::vector<JobId>{slow, slow}));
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
  // Counts a meeting only when both jobs are inside. Run one after the other, the first would wait
  // out its ten seconds alone and `met` would stay below 2. In the second round `arrived` is
  // already 2, so nobody waits.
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
  // The hook has been called by the time wait_for_runs() returns, so the failure can be read here
  // without a further wait.
  EXPECT_EQ(failures, (std::vector<std::string>{"bad: disk full"}));
  clock->advance(60s);
  scheduler.run_pending();
  settle();
  EXPECT_EQ(failing_runs, 2);
  EXPECT_EQ(scheduler.jobs().size(), 3u);
}

// Runs of a bounded group, each held until the test lets it end.
struct Bounded : Fixture {
  // Guards the four members below it; the condition variable tells of both starts and releases.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> started;
  std::set<std::string> released;
  int going = 0, most_at_once = 0;
  // A run that holds until released; `counted` ones count towards most_at_once.
  std::function<void()> held(const std::string& name, bool counted = true) {
    // The name is captured by value because the scheduler keeps the function long after held() has
    // returned. The wait gives the mutex back, so other runs can enter while this one holds, and
    // its limit of ten seconds keeps a failed test from hanging.
    return [this, name, counted] {
      std::unique_lock<std::mutex> lock(m);
      started.push_back(name);
      if (counted) most_at_once = std::max(most_at_once, ++going);
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return released.count(name) > 0; });
      if (counted) --going;
    };
  }
  void release(const std::string& name) {
    std::lock_guard<std::mutex> lock(m);
    // A released name stays in the set, so a later run of the same name ends without holding. A
    // name may also be released before its run has started.
    released.insert(name);
    cv.notify_all();
  }
  // Waits until `n` runs have started; the list of them.
  std::vector<std::string> started_after(std::size_t n) {
    std::unique_lock<std::mutex> lock(m);
    // On a timeout the list is returned as it is, so a run that did not start shows up as a failed
    // comparison in the test.
    cv.wait_for(lock, 10s, [&] { return started.size() >= n; });
    return started;
  }
};

struct WaitingHooks {
  std::mutex m;
  std::vector<std::string> waits, skips;
  // The hooks keep a pointer to this object, so it must outlive the scheduler that gets them; the
  // tests declare it first. Failures go unreported here, as the first hook is null.
  Hooks hooks() {
    return Hooks{nullptr,
                 [this](const std::string& job, JobId) {
                   std::lock_guard<std::mutex> lock(m);
                   skips.push_back(job);
                 },
                 [this](const std::string& job, const std::string&) {
                   std::lock_guard<std::mutex> lock(m);
                   waits.push_back(job);
                 }};
  }
};

TEST_F(Bounded, AtMostTheBoundRunsAndWaitingRunsGoInOrderOfDueTime) {
  WaitingHooks h;
  Scheduler s(clock, h.hooks());
  auto group = s.add_group("backups", 2);
  // Added in one order, due in another: c, a, e, b, d.
  const Duration t = clock->now();
  const std::vector<std::pair<std::string, Duration>> due = {
      {"a", t - 4s}, {"b", t - 2s}, {"c", t - 5s}, {"d", t - 1s}, {"e", t - 3s}};
  // Ids are given in the order of adding, so a to e get 0 to 4 and can be looked up by index in
  // jobs() below, whatever their due times are.
  for (const auto& [name, when] : due) s.set_next_run(s.add_job(name, 1, held(name), group), when);
  s.set_next_run(s.add_job("update check", 1, held("update check", false)), t);

  s.run_pending();
  // The two due first, and the job outside the group beside them.
  auto first = started_after(3);
  // Compared as a set: the three runs are on different threads, and which of them enters its body
  // first is not fixed.
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()),
            (std::set<std::string>{"c", "a", "update check"}));
  {
    std::lock_guard<std::mutex> lock(h.m);
    EXPECT_EQ(h.waits, (std::vector<std::string>{"e", "b", "d"})) << "one report per waiting run";
  }
  auto states = s.jobs();
  EXPECT_EQ(states[0].state, Scheduler::State::running);
  EXPECT_EQ(states[1].state, Scheduler::State::waiting);
  EXPECT_EQ(states[1].next_run, t - 2s) << "a waiting job shows the due time it waits since";

  // Due times pass while they wait: no second wait, no skip for the waiting,
  // a skip for the running.
  clock->advance(60s);
  s.run_pending();
  {
    std::lock_guard<std::mutex> lock(h.m);
    EXPECT_EQ(h.waits.size(), 3u);
    EXPECT_EQ(h.skips, (std::vector<std::string>{"c", "a", "update check"}));
  }

  // Each run that ends hands its turn on, without the scheduler's loop.
  release("update check");
  // "update check" belongs to no group, so its end freed no turn; the fourth start comes from the
  // end of a. The turn goes to e, which has waited since t - 3 s, before b and d.
  release("a");
  EXPECT_EQ(started_after(4).back(), "e");
  release("c");
  EXPECT_EQ(started_after(5).back(), "b");
  release("e");
  release("b");
  EXPECT_EQ(started_after(6).back(), "d");
  release("d");
  ASSERT_TRUE(s.wait_for_runs(10s));
  EXPECT_EQ(started.size(), 6u) << "each due job ran once: nothing dropped, nothing doubled";
  EXPECT_EQ(most_at_once, 2);
  for (const auto& j : s.jobs()) EXPECT_EQ(j.state, Scheduler::State::idle) << j.name;
}

TEST_F(Bounded, AWaitingRunKeepsItsGridAndIsDueAgainAfterItStarts) {
  Scheduler s(clock);
  auto group = s.add_group("backups", 1);
  const Duration t = clock->now();
  s.set_next_run(s.add_job("first", 1, held("first"), group), t);
  auto second = s.add_job("second", 1, held("second"), group);
  s.set_next_run(second, t);
  s.run_pending();
  // The clock may move only after "first" holds the one turn; until then the test could not tell
  // how long "second" has waited.
  started_after(1);
  clock->advance(150s);  // two and a half intervals of waiting
  release("first");
  started_after(2);
  // "second" was due at t and starts at t + 150 s. The points t + 60 s and t + 120 s passed while
  // it waited and are dropped, which leaves t + 180 s.
  EXPECT_EQ(s.jobs()[second].next_run, t + 180s) << "the next planned start after it began";
  release("second");
  ASSERT_TRUE(s.wait_for_runs(10s));
}

TEST_F(Bounded, AJobInTwoGroupsTakesATurnOfEachAndHoldsUpNoOther) {
  WaitingHooks h;
  Scheduler s(clock, h.hooks());
  auto all = s.add_group("backups", 2);
  auto repo_a = s.add_group("repository a", 1);
  const Duration t = clock->now();
  // a's maintenance runs; a's backup, due next, waits for it; b's backup,
  // due after that, starts in the second turn of "backups".
  s.set_next_run(s.add_job("maintenance a", 1, held("maintenance a"), {all, repo_a}), t);
  s.set_next_run(s.add_job("backup a", 1, held("backup a"), {all, repo_a}), t + 1s);
  s.set_next_run(s.add_job("backup b", 1, held("backup b"), all), t + 2s);
  clock->advance(2s);
  s.run_pending();
  auto first_two = started_after(2);  // on two workers, in either order
  std::sort(first_two.begin(), first_two.end());
  EXPECT_EQ(first_two, (std::vector<std::string>{"backup b", "maintenance a"}));
  {
    std::lock_guard<std::mutex> lock(h.m);
    EXPECT_EQ(h.waits, (std::vector<std::string>{"backup a"}));
  }
  EXPECT_EQ(s.jobs()[1].state, Scheduler::State::waiting);
  // b ends: a free turn of "backups", but a's backup still waits for a's.
  release("backup b");
  clock->advance(1s);
  s.run_pending();
  EXPECT_EQ(s.jobs()[1].state, Scheduler::State::waiting);
  release("maintenance a");
  EXPECT_EQ(started_after(3).back(), "backup a");
  release("backup a");
  ASSERT_TRUE(s.wait_for_runs(10s));
  // Two at most, though three runs were due: first "maintenance a" beside "backup b", then "backup
  // a" alone.
  EXPECT_EQ(most_at_once, 2);
}

TEST_F(Bounded, EndTurnLetsTheNextRunStartWhileTheRunGoesOn) {
  Scheduler s(clock);
  auto group = s.add_group("backups", 1);
  // end_turn() names no job: it acts on the run it is called from, and the test's own thread is in
  // none.
  s.end_turn();  // outside any run: nothing happens
  std::promise<void> turn_ended;
  auto ended = turn_ended.get_future();
  s.add_job(
      "long", 1,
      [&] {
        // held() makes a function and the second pair of parentheses calls it, so this one run
        // appears in `started` twice, before and after it gives up its turn.
        held("long before")();
        s.end_turn();
        // By now "next" may hold the turn. A second call that gave up another one would let
        // "third" start beside it.
        s.end_turn();  // again: nothing more
        turn_ended.set_value();
        held("long after")();
      },
      group);
  s.add_job("next", 1, held("next"), group);
  s.add_job("third", 1, held("third"), group);
  for (const auto& j : s.jobs()) s.set_next_run(j.id, clock->now());
  s.run_pending();
  EXPECT_EQ(started_after(1), std::vector<std::string>{"long before"});
  release("long before");
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  auto runs = started_after(3);
  // "long after" and "next" start on different threads, so their order is open. "third" missing
  // from the set is what shows that a single turn was passed on.
  EXPECT_EQ(std::set<std::string>(runs.begin(), runs.end()),
            (std::set<std::string>{"long before", "long after", "next"}))
      << "one turn was handed on, not two";
  EXPECT_EQ(s.jobs()[0].state, Scheduler::State::running) << "the job still runs";
  release("long after");
  release("next");
  EXPECT_EQ(started_after(4).back(), "third");
  release("third");
  ASSERT_TRUE(s.wait_for_runs(10s));
}

// From stop() on nothing starts: not the run that waits for the only worker
// when the run before it ends, not a run that falls due afterwards. The run
// going on finishes, and the loop returns.
TEST_F(Bounded, RunForeverRunsDueJobsAndReturnsOnStop) {
  // A pool of one thread and no groups: here it is the worker and not a bound that makes b wait.
  Scheduler s(clock, {}, Pool{1, {}});
  s.add_job("a", 1, held("a"));
  s.add_job("b", 1, held("b"));
  for (const auto& j : s.jobs()) s.set_next_run(j.id, clock->now());
  auto loop = std::async(std::launch::async, [&] { s.run_forever(); });
  EXPECT_EQ(started_after(1), std::vector<std::string>{"a"});
  ASSERT_EQ(s.jobs()[1].state, Scheduler::State::waiting) << "b waits for the worker";
  s.stop();
  // The loop returns while a still holds, so stop() does not wait for the run that is going on;
  // wait_for_runs() does that.
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  release("a");
  release("b");  // were it started, it would end at once
  ASSERT_TRUE(s.wait_for_runs(10s));
  clock->advance(60s);  // both due again
  s.run_pending();
  ASSERT_TRUE(s.wait_for_runs(10s));
  // One start has long happened, so this returns the whole list at once, and a late start of b
  // would show in it.
  EXPECT_EQ(started_after(1), std::vector<std::string>{"a"}) << "nothing starts after stop";
  EXPECT_EQ(s.jobs()[0].state, Scheduler::State::idle);
}

TEST_F(Bounded, AfterStopWaitingRunsDoNotStart) {
  Scheduler s(clock);
  auto group = s.add_group("backups", 1);
  s.add_job("a", 1, held("a"), group);
  s.add_job("b", 1, held("b"), group);
  for (const auto& j : s.jobs()) s.set_next_run(j.id, clock->now());
  s.run_pending();
  started_after(1);
  s.stop();
  release("a");
  ASSERT_TRUE(s.wait_for_runs(10s));
  EXPECT_EQ(started, std::vector<std::string>{"a"});
  // A bound of 0 would let no run of the group start, so it is refused. The same holds for group 7
  // below, as the scheduler has just one group.
  EXPECT_THROW(s.add_group("none", 0), std::invalid_argument);
  EXPECT_THROW(s.add_job(
                   "x", 1, [] {}, 7),
               std::invalid_argument);
}

// Many jobs on a pool of a few threads, as with thousands of repositories:
// half of them backups in a bounded group, half update checks beside them.
struct PoolShape {
  std::size_t threads, bound;
};
class ManyJobs : public ::testing::TestWithParam<PoolShape> {};

TEST_P(ManyJobs, EveryJobRunsInDueOrderOnTheFewThreadsWithinTheBound) {
  constexpr std::size_t kJobs = 10'000;
  const auto [kThreads, kBound] = GetParam();
  auto clock = std::make_shared<ManualClock>();
  std::atomic<std::size_t> made{0};
  // Counts the threads the pool asks for. The function given to it is the worker's body and must
  // be moved into the new thread.
  Pool pool{kThreads, [&](std::function<void()> body) {
              ++made;
              return std::thread(std::move(body));
            }};
  Scheduler s(clock, {}, pool);
  auto group = s.add_group("backups", kBound);

  std::mutex m;
  std::vector<std::size_t> starts;  // job ids in the order started
  std::vector<int> runs(kJobs, 0);
  std::set<std::thread::id> threads;
  std::size_t backups_going = 0, going = 0, most_backups = 0, most = 0;
  auto is_backup = [](std::size_t id) { return id % 2 == 0; };
  // Makes one function for each job: the id is copied, everything else is shared by reference and
  // changed under the mutex. Between its two locked parts the run yields without the lock, so that
  // runs on other threads can overlap with it.
  auto body = [&](std::size_t id) {
    return [&, id] {
      {
        std::lock_guard<std::mutex> lock(m);
        starts.push_back(id);
        ++runs[id];
        threads.insert(std::this_thread::get_id());
        most = std::max(most, ++going);
        if (is_backup(id)) most_backups = std::max(most_backups, ++backups_going);
      }
      std::this_thread::yield();
      std::lock_guard<std::mutex> lock(m);
      --going;
      if (is_backup(id)) --backups_going;
    };
  };
  // Due times in an order unlike the order added.
  const Duration t = clock->now();
  // 7919 and 10,000 share no factor, so the remainders are all different and no two jobs are due
  // together. Id 0 gives t - 1, the latest; id 1 gives t - 7920 and id 2 gives t - 5839. The added
  // 1 puts every due time before t.
  auto due_of = [&](std::size_t id) { return t - Duration(((id * 7919) % kJobs) + 1); };
  for (std::size_t id = 0; id < kJobs; ++id) {
    auto job = s.add_job("job " + std::to_string(id), 1, body(id),
                         is_backup(id) ? std::optional(group) : std::nullopt);
    s.set_next_run(job, due_of(id));
  }
  s.run_pending();
  ASSERT_TRUE(s.wait_for_runs(120s));

  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), static_cast<long>(kJobs))
      << "every job ran once";
  EXPECT_LE(most, kThreads);
  EXPECT_LE(most_backups, kBound);
  // A thread's id can be used again after the thread has ended, so the number of different ids
  // could hide extra threads; the count of those made cannot.
  EXPECT_LE(threads.size(), kThreads);
  EXPECT_LE(made.load(), kThreads);
  // Runs that start one after the other show the order they were given in:
  // all of them on one thread, the backups under a bound of one.
  auto by_due = [&](std::vector<std::size_t> ids) {
    std::sort(ids.begin(), ids.end(),
              [&](std::size_t a, std::size_t b) { return due_of(a) < due_of(b); });
    return ids;
  };
  // With one thread the bound of 2 has no effect, so the start order of all jobs, inside the group
  // and outside it, must be the due order.
  if (kThreads == 1) {
    EXPECT_TRUE(starts == by_due(starts)) << "all runs in due order";
  }
  // With three threads but one turn, the update checks may start in between, so they are filtered
  // out before the order is compared.
  if (kBound == 1) {
    std::vector<std::size_t> backups;
    std::copy_if(starts.begin(), starts.end(), std::back_inserter(backups), is_backup);
    EXPECT_TRUE(backups == by_due(backups)) << "backups in due order";
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ManyJobs,
                         ::testing::Values(PoolShape{1, 2}, PoolShape{3, 1}, PoolShape{3, 2}));

TEST(Pool, AThreadThatCannotBeMadeIsReportedAndMadeAgainLater) {
  auto clock = std::make_shared<ManualClock>();
  std::mutex m;
  std::condition_variable cv;
  std::vector<Duration> pauses;
  int attempts = 0;
  Hooks hooks;
  hooks.on_thread_failure = [&](std::exception_ptr e, Duration retry_in) {
    // Throwing the exception again is the way to learn its type; the hook must get the very kind
    // of error that the thread maker threw.
    EXPECT_THROW(std::rethrow_exception(e), std::system_error);
    std::lock_guard<std::mutex> lock(m);
    pauses.push_back(retry_in);
    cv.notify_all();
  };
  Pool pool{2, [&](std::function<void()> body) {
              {
                std::lock_guard<std::mutex> lock(m);
                // The first two attempts fail and the third succeeds. The lock ends with this
                // block, before the thread is made.
                if (++attempts <= 2)
                  throw std::system_error(
                      std::make_error_code(std::errc::resource_unavailable_try_again));
              }
              return std::thread(std::move(body));
            }};
  Scheduler s(clock, hooks, pool);
  std::promise<void> ran;
  s.set_next_run(s.add_job("a", 1, [&] { ran.set_value(); }), clock->now());
  auto failures = [&](std::size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 10s, [&] { return pauses.size() >= n; });
  };

  auto loop = std::async(std::launch::async, [&] { s.run_forever(); });
  // Each wait for a report comes before the clock moves, since a pause counts from the failed
  // attempt. The attempts fall at t, t + 1 s and t + 3 s, after pauses of 1 s and 2 s.
  ASSERT_TRUE(failures(1));
  EXPECT_EQ(s.jobs()[0].state, Scheduler::State::waiting) << "the run waits, it is not dropped";
  clock->advance(1s);
  ASSERT_TRUE(failures(2));
  clock->advance(2s);
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  s.stop();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(pauses, (std::vector<Duration>{1s, 2s})) << "the pause doubles";
  EXPECT_EQ(attempts, 3) << "no attempt before the pause is over";
}

// Shows how a tie is broken: jobs that have not run come first, in the order they were added, and
// then the one whose run lies furthest back.
TEST_F(Bounded, AmongEqualDueTimesTheJobRunLeastRecentlyStartsFirst) {
  Scheduler s(clock);
  auto group = s.add_group("backups", 1);
  for (const char* name : {"x", "y", "z"}) s.add_job(name, 1, held(name), group);
  // x has run before; y and z never have.
  s.set_next_run(0, clock->now());
  s.run_pending();
  started_after(1);
  release("x");
  ASSERT_TRUE(s.wait_for_runs(10s));
  clock->advance(10s);
  for (const auto& j : s.jobs()) s.set_next_run(j.id, clock->now());
  s.run_pending();
  std::size_t n = 1;
  for (const char* name : {"y", "z", "x"}) {
    // Waits for the second, third and fourth start in turn. Releasing each run passes the one turn
    // to the next; x was released before, so its second run does not hold.
    started_after(++n);
    release(name);
  }
  ASSERT_TRUE(s.wait_for_runs(10s));
  EXPECT_EQ(started, (std::vector<std::string>{"x", "y", "z", "x"}));
}

// More backups fall due than the bound lets run: three jobs of a minute
// whose runs take half a minute each, one at a time, so that due times meet
// while runs wait. Over many runs every job gets the same share.
TEST_F(Fixture, UnderABacklogEveryJobGetsItsShare) {
  const std::vector<std::string> names = {"a", "b", "c"};
  std::map<std::string, int> runs;
  std::mutex gate_m;
  std::condition_variable gate_cv;
  // Set while a run is inside the gate and empty otherwise, which tells the test both that a run
  // holds and how long it has.
  std::optional<Duration> started_at;  // of the run that holds
  bool go = false;
  Scheduler s(clock);
  auto group = s.add_group("backups", 1);
  for (const auto& name : names)
    s.add_job(
        name, 1,
        [&, name] {
          std::unique_lock<std::mutex> lock(gate_m);
          ++runs[name];
          started_at = clock->now();
          gate_cv.notify_all();
          gate_cv.wait_for(lock, 10s, [&] { return go; });
          // The run takes the permission back itself, so each one ends exactly one run, and the
          // test can wait for `go` to turn false as the sign that it was used.
          go = false;
          started_at.reset();
          gate_cv.notify_all();
        },
        group);
  for (const auto& j : s.jobs()) s.set_next_run(j.id, clock->now());
  s.run_pending();
  for (int total = 0; total < 150;) {
    // One run takes 30 s, so the three jobs need 90 s of work for every 60 s that pass, and some
    // job is waiting most of the time.
    clock->advance(10s);
    s.run_pending();
    std::unique_lock<std::mutex> lock(gate_m);
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return started_at.has_value(); }));
    // Leaves the loop body and with it the lock, then moves the clock another 10 s; a run is let
    // go once it is 30 s old.
    if (clock->now() - *started_at < 30s) continue;
    go = true;
    gate_cv.notify_all();
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return !go; }));
    ++total;
    // The clock moves on once the turn has been handed to the next run.
    auto handed_on = [&] {
      if (started_at) return true;
      auto jobs = s.jobs();
      return std::none_of(jobs.begin(), jobs.end(),
                          [](const auto& j) { return j.state == Scheduler::State::running; });
    };
    // Each short wait gives the mutex back, which the next run needs to enter and set
    // `started_at`. The number of rounds limits the wait to ten seconds or somewhat more.
    for (int i = 0; i < 10'000 && !handed_on(); ++i) gate_cv.wait_for(lock, 1ms);
    ASSERT_TRUE(handed_on());
  }
  // Stopping comes before the last permission, so the run that ends through it does not start
  // another one that would find the gate closed.
  s.stop();
  {
    std::lock_guard<std::mutex> lock(gate_m);
    go = true;
    gate_cv.notify_all();
  }
  ASSERT_TRUE(s.wait_for_runs(10s));
  std::lock_guard<std::mutex> lock(gate_m);
  int fewest = 1 << 30, most = 0;
  for (const auto& name : names) {
    fewest = std::min(fewest, runs[name]);
    most = std::max(most, runs[name]);
  }
  // 150 runs have ended, 50 for each job if shared evenly; one more may have been started when the
  // scheduler was stopped.
  EXPECT_LE(most - fewest, 1) << "a: " << runs["a"] << ", b: " << runs["b"] << ", c: " << runs["c"];
}

TEST(Intervals, OnlyFinitePositiveMinutesAreValid) {
  for (double ok : {0.001, 0.5, 1.0, 45.0, 525600.0}) EXPECT_TRUE(valid_interval(ok)) << ok;
  // NaN fails every comparison and -0.0 equals 0, so neither is positive. 1e300 is finite and
  // positive and still refused: the length is limited as well.
  for (double bad : {0.0, -1.0, -0.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300})
    EXPECT_FALSE(valid_interval(bad)) << bad;
  auto clock = std::make_shared<ManualClock>();
  Scheduler s(clock);
  // add_job() applies the same rule and throws, so no job with such an interval gets into the
  // schedule.
  EXPECT_THROW(s.add_job("x", 0, [] {}), std::invalid_argument);
}

TEST(SystemClock, SleepEndsAtDeadlineOrWake) {
  auto clock = system_clock();
  auto start = clock->now();
  clock->sleep_until(start + 20ms);
  EXPECT_GE(clock->now(), start + 20ms);
  // A wake without a sleeper must be remembered for the next sleep; if it were lost, the following
  // call would block for an hour.
  clock->wake();
  clock->sleep_until(clock->now() + 1h);  // returns at once: woken before
}

}  // namespace
}  // namespace vandrel::scheduler
