// The stall watch over a child, with a clock the test moves by hand, and the
// STALL_TIMEOUT setting.
#include "app/run/stall_watch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "manual_clock.h"
#include "process/process.h"

namespace vandrel::app {
namespace {

using namespace std::chrono_literals;
using scheduler::Duration;

using test::ManualClock;

struct Counts {
  std::atomic<int> interrupts{0}, kills{0};
  std::mutex mutex;
  std::condition_variable cv;
  StallWatch::Actions actions() {
    return {[this] { ++interrupts; },
            [this] {
              std::lock_guard lock(mutex);
              ++kills;
              cv.notify_all();
            }};
  }
  bool wait_for_kill() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return kills > 0; });
  }
};

TEST(StallWatch, ActivityPutsOffTheInterruptThenSilenceEndsInAKill) {
  auto clock = std::make_shared<ManualClock>();
  Counts counts;
  {
    StallWatch watch(clock, 60min, counts.actions(), 30s);
    ASSERT_TRUE(clock->wait_for_sleeps(1));
    clock->advance(59min);
    watch.activity();  // the deadline is now 60 minutes after this
    clock->advance(2min);
    ASSERT_TRUE(clock->wait_for_sleeps(2));
    EXPECT_EQ(counts.interrupts, 0);
    EXPECT_FALSE(watch.stalled());
    clock->advance(58min);  // 60 minutes of silence
    ASSERT_TRUE(clock->wait_for_sleeps(3));
    EXPECT_EQ(counts.interrupts, 1);
    EXPECT_TRUE(watch.stalled());
    EXPECT_EQ(counts.kills, 0);
    watch.activity();  // what the child says after the interrupt does not save it
    clock->advance(30s);
    ASSERT_TRUE(counts.wait_for_kill());
  }
  EXPECT_EQ(counts.interrupts, 1);
  EXPECT_EQ(counts.kills, 1);
}

TEST(StallWatch, ChildThatEndsAfterTheInterruptIsNotKilled) {
  auto clock = std::make_shared<ManualClock>();
  Counts counts;
  {
    StallWatch watch(clock, 1min, counts.actions(), 30s);
    ASSERT_TRUE(clock->wait_for_sleeps(1));
    clock->advance(1min);
    ASSERT_TRUE(clock->wait_for_sleeps(2));  // asleep until the kill
    EXPECT_EQ(counts.interrupts, 1);
  }  // the run ends the watch when the child has ended
  EXPECT_EQ(counts.kills, 0);
}

TEST(StallWatch, EndsAtOnceWhileWaiting) {
  auto clock = std::make_shared<ManualClock>();
  Counts counts;
  {
    StallWatch watch(clock, 60min, counts.actions());
    ASSERT_TRUE(clock->wait_for_sleeps(1));
  }
  {
    // Ended before its thread ever slept: the wake is not lost.
    StallWatch watch(clock, 60min, counts.actions());
  }
  EXPECT_EQ(counts.interrupts, 0);
}

TEST(StallWatch, RealClockAndARealChildThatIgnoresTheInterrupt) {
  process::Options options;
  options.argv = {"/bin/sh", "-c", "trap '' INT; while :; do sleep 1; done"};
  auto child = process::start(options);
  StallWatch watch(stall_clock(), 50ms, {[&] { child.interrupt(); }, [&] { child.kill(); }}, 50ms);
  EXPECT_EQ(child.wait(), -9);
  EXPECT_TRUE(watch.stalled());
}

TEST(StallTimeout, SettingInMinutes) {
  EXPECT_EQ(stall_timeout(Json::object()), Duration(60min));
  EXPECT_EQ(stall_timeout(Json{{"STALL_TIMEOUT", 5}}), Duration(5min));
  EXPECT_EQ(stall_timeout(Json{{"STALL_TIMEOUT", 0.5}}), Duration(30s));
  for (const Json& bad : {Json(0), Json(-1), Json("60"), Json(nullptr), Json(1e9)}) {
    try {
      stall_timeout(Json{{"STALL_TIMEOUT", bad}});
      ADD_FAILURE() << bad.dump();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::config);
      EXPECT_NE(std::string(e.what()).find("STALL_TIMEOUT"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vandrel::app
