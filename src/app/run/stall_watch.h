// The watch over a restic child that may hang: when the child writes
// nothing on either stream for the stall timeout, it is asked to stop
// (SIGINT, on which restic releases its repository lock), and killed when it
// has not ended 30 seconds later. Without it a hung restic would hold its
// repository's job for ever.
//
// The timeout is the top-level setting STALL_TIMEOUT of config.json, in
// minutes (fractions allowed), 60 when absent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/config/config.h"
#include "scheduler/clock.h"

namespace vandrel::app {

inline constexpr std::chrono::seconds kStallKillGrace{30};

// The silence of kDefaultStallMinutes: the stall timeout of a configuration
// without STALL_TIMEOUT.
scheduler::Duration default_stall_timeout();

// A clock for the watch that stops while the machine sleeps, so that a
// suspend is not taken for silence.
std::shared_ptr<scheduler::Clock> stall_clock();

class StallWatch {
 public:
  struct Actions {
    std::function<void()> interrupt;  // ask the child to stop
    std::function<void()> kill;       // end it
  };

  // Starts watching at once; the silence counts from now.
  StallWatch(std::shared_ptr<scheduler::Clock> clock, scheduler::Duration timeout, Actions actions,
             scheduler::Duration grace = kStallKillGrace);
  // Stops watching; never acts after it has returned.
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // The child wrote something. Any thread.
  void activity();
  // Whether the watch found the child silent and stopped it.
  bool stalled() const;

 private:
  void watch();

  std::shared_ptr<scheduler::Clock> clock_;
  scheduler::Duration timeout_;
  scheduler::Duration grace_;
  Actions actions_;
  mutable std::mutex mutex_;
  scheduler::Duration last_activity_;
  bool stalled_ = false;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace vandrel::app
