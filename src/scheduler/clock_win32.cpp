// GetTickCount64 counts suspend (QueryUnbiasedInterruptTime does not, and
// QueryInterruptTime is missing before Windows 10 and under wine); its
// 10-16 ms steps are fine for intervals of minutes. Waitable timers do not
// wake a sleeping machine, and their relative waits stop during suspend, so
// the wait is cut into slices of at most a second and the deadline
// re-checked after each.
#include <windows.h>

#include <algorithm>
#include <stdexcept>

#include "scheduler/clock.h"

namespace vandrel::scheduler {
namespace {

class TickClock final : public Clock {
 public:
  TickClock() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (!event_) throw std::runtime_error("cannot create the scheduler's wake event");
  }
  ~TickClock() override { CloseHandle(event_); }

  Duration now() override {
    return std::chrono::milliseconds(static_cast<long long>(GetTickCount64()));
  }

  void sleep_until(Duration deadline) override {
    auto left = deadline - now();
    if (left <= Duration::zero()) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    WaitForSingleObject(event_, static_cast<DWORD>(std::min<long long>(ms, 1000)));
  }

  void wake() override { SetEvent(event_); }

 private:
  HANDLE event_;
};

}  // namespace

std::shared_ptr<Clock> system_clock() { return std::make_shared<TickClock>(); }

}  // namespace vandrel::scheduler
