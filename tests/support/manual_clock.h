// A clock for the units that wait on a scheduler::Clock, moved by the test.
// A wake() that comes before the sleep is kept, as the program's clocks keep
// it. `wait_for_sleeps` tells the test that the unit has gone to sleep, so
// that the test moves the clock only then. Header only: the support library
// links none of the program, and a test that uses it links the clock's unit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "scheduler/clock.h"

namespace vandrel::test {

class ManualClock final : public scheduler::Clock {
 public:
  using Duration = scheduler::Duration;

  Duration now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    cv_.notify_all();
  }
  void sleep_until(Duration deadline) override {
    std::unique_lock lock(mutex_);
    ++sleeps_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= deadline || woken_; });
    woken_ = false;
  }
  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }
  // Waits until the unit has gone to sleep `n` times in all; false after
  // ten seconds without.
  bool wait_for_sleeps(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_ >= n; });
  }
  int sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Duration now_ = std::chrono::hours(5000);
  bool woken_ = false;
  int sleeps_ = 0;
};

}  // namespace vandrel::test
