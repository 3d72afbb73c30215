// The tests' one clock, moved by the test: the elapsed time that the units
// waiting on a scheduler::Clock read, and the wall time that the health book
// and the mail outbox take as a function (wall()). advance() moves both, as
// time passing does; advance_wall() moves the wall time alone, as a clock
// that is set or a stretch of time the unit under test does not wait
// through. A wake() that comes before the sleep is kept, as the program's
// clocks keep it; a sleep ends after ten seconds of the machine's time at
// the latest, so that a test whose unit waits for a move that never comes
// fails instead of hanging. `wait_for_sleeps` tells the test that the unit
// has gone to sleep, so that the test moves the clock only then.
//
// Header only: the support library links none of the program, and a test
// that uses it links the clock's unit. Copies of wall() stay valid after the
// clock is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "scheduler/clock.h"

namespace vandrel::test {

class ManualClock final : public scheduler::Clock {
 public:
  using Duration = scheduler::Duration;
  using WallTime = std::chrono::system_clock::time_point;

  // 2026-12-18 19:40:05 UTC.
  static constexpr WallTime kWallStart = WallTime(std::chrono::seconds(1797622805));

  explicit ManualClock(WallTime wall_start = kWallStart) : state_(std::make_shared<State>()) {
    state_->wall = wall_start;
  }

  Duration now() override {
    std::lock_guard lock(state_->mutex);
    return state_->now;
  }
  WallTime wall_now() const { return state_->wall_now(); }
  // The wall time as the health book and the mail outbox take it.
  std::function<WallTime()> wall() const {
    return [state = state_] { return state->wall_now(); };
  }

  void advance(Duration d) {
    std::lock_guard lock(state_->mutex);
    state_->now += d;
    state_->wall += std::chrono::duration_cast<WallTime::duration>(d);
    state_->cv.notify_all();
  }
  void advance_wall(Duration d) {
    std::lock_guard lock(state_->mutex);
    state_->wall += std::chrono::duration_cast<WallTime::duration>(d);
  }

  void sleep_until(Duration deadline) override {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    ++s.sleeps;
    s.cv.notify_all();
    s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.now >= deadline || s.woken; });
    s.woken = false;
  }
  void wake() override {
    std::lock_guard lock(state_->mutex);
    state_->woken = true;
    state_->cv.notify_all();
  }
  // Waits until the unit has gone to sleep `n` times in all; false after
  // ten seconds without.
  bool wait_for_sleeps(int n) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->sleeps >= n; });
  }
  int sleeps() {
    std::lock_guard lock(state_->mutex);
    return state_->sleeps;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    Duration now = std::chrono::hours(5000);
    WallTime wall;
    bool woken = false;
    int sleeps = 0;

    WallTime wall_now() {
      std::lock_guard lock(mutex);
      return wall;
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace vandrel::test
