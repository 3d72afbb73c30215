// CLOCK_BOOTTIME counts suspend; a timerfd on it wakes us at the deadline
// even when the deadline passed while the machine slept. An eventfd
// interrupts the wait.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "scheduler/clock.h"

namespace vandrel::scheduler {
namespace {

class BootClock final : public Clock {
 public:
  BootClock()
      : timer_(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)),
        event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (timer_ < 0 || event_ < 0)
      throw std::runtime_error(std::string("cannot create the scheduler's timer: ") +
                               std::strerror(errno));
  }
  ~BootClock() override {
    ::close(timer_);
    ::close(event_);
  }

  Duration now() override {
    // A deadline handed to sleep_until must be on this same clock, as the timer is armed with
    // absolute times.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  void sleep_until(Duration deadline) override {
    // Returning here leaves a pending wake() unread, so the next real wait may end at once, which
    // the interface allows.
    if (deadline <= now()) return;
    itimerspec when{};
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline);
    when.it_value.tv_sec = static_cast<time_t>(secs.count());
    // The part below a second: a deadline of 2.5 s gives tv_sec 2 and tv_nsec 500000000.
    when.it_value.tv_nsec = static_cast<long>((deadline - secs).count());
    // An absolute time that passes between the check above and this call still fires at once.
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
    pollfd fds[2] = {{timer_, POLLIN, 0}, {event_, POLLIN, 0}};
    // A signal only restarts the poll; the timer stays armed, so nothing is recomputed.
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // Both descriptors are non-blocking, so reading the one that did not fire returns at once.
    // Unread, either would end the next wait early.
    std::uint64_t drained;
    (void)!::read(timer_, &drained, sizeof drained);
    (void)!::read(event_, &drained, sizeof drained);
  }

  void wake() override {
    std::uint64_t one = 1;
    (void)!::write(event_, &one, sizeof one);
  }

 private:
  int timer_;
  int event_;
};

}  // namespace

std::shared_ptr<Clock> system_clock() { return std::make_shared<BootClock>(); }

}  // namespace vandrel::scheduler
