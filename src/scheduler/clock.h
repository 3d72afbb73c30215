// The scheduler's clock: elapsed time that keeps counting while the machine
// sleeps, so that a run due during a suspend is run on waking.
#pragma once

#include <chrono>
#include <memory>

namespace vandrel::scheduler {

// Time since an arbitrary fixed origin.
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Duration now() = 0;
  // Blocks until now() has reached `deadline` or wake() is called; may
  // return early. Any thread may call wake().
  virtual void sleep_until(Duration deadline) = 0;
  virtual void wake() = 0;
};

// The machine's clock: CLOCK_BOOTTIME on Linux, the interrupt time on Windows.
std::shared_ptr<Clock> system_clock();

}  // namespace vandrel::scheduler
