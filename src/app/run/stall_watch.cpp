// The stall watch: one thread per watched child, asleep until the silence
// would reach the timeout.
#include "app/run/stall_watch.h"

#include <cmath>

namespace vandrel::app {
namespace {

using scheduler::Duration;

// std::chrono::steady_clock does not advance while the machine sleeps. A
// wake() that comes before the sleep is kept, so it is never lost.
class SteadyClock final : public scheduler::Clock {
 public:
  Duration now() override {
    return std::chrono::duration_cast<Duration>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleep_until(Duration deadline) override {
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
    cv_.wait_until(lock, until, [&] { return woken_; });
    woken_ = false;
  }
  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace

scheduler::Duration default_stall_timeout() {
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, std::ratio<60>>(kDefaultStallMinutes));
}

std::shared_ptr<scheduler::Clock> stall_clock() { return std::make_shared<SteadyClock>(); }

StallWatch::StallWatch(std::shared_ptr<scheduler::Clock> clock, Duration timeout, Actions actions,
                       Duration grace)
    : clock_(std::move(clock)),
      timeout_(timeout),
      grace_(grace),
      actions_(std::move(actions)),
      last_activity_(clock_->now()),
      thread_([this] { watch(); }) {}

StallWatch::~StallWatch() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  clock_->wake();
  thread_.join();
}

void StallWatch::activity() {
  std::lock_guard lock(mutex_);
  last_activity_ = clock_->now();
}

bool StallWatch::stalled() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

void StallWatch::watch() {
  std::unique_lock lock(mutex_);
  // Sleeps until `deadline`, unless the watch ends first; false then.
  auto sleep_until = [&](auto deadline_of) {
    while (!done_) {
      const Duration deadline = deadline_of();
      if (clock_->now() >= deadline) return true;
      lock.unlock();
      clock_->sleep_until(deadline);
      lock.lock();
    }
    return false;
  };
  if (!sleep_until([&] { return last_activity_ + timeout_; })) return;
  stalled_ = true;
  lock.unlock();
  actions_.interrupt();
  lock.lock();
  const Duration kill_at = clock_->now() + grace_;
  if (!sleep_until([&] { return kill_at; })) return;
  lock.unlock();
  actions_.kill();
}

}  // namespace vandrel::app
