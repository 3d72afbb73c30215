// Stop signals on POSIX: blocked in every thread and taken by sigwait on a
// watcher thread of their own, so that the handler may lock, log and signal
// children, which a signal handler may not.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

#include "app/driver/stop_signals.h"
#include "base/program_exit.h"

namespace vandrel::app {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A closed terminal or a kill -HUP: without it the agent would end at
  // once, and restic on its broken pipe, leaving its lock behind.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_set();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    throw std::system_error(rc, std::generic_category(), "cannot block SIGTERM, SIGINT and SIGHUP");
}

void watch_stop_signals(std::function<void(const std::string& signal_name)> on_stop) {
  std::thread([on_stop = std::move(on_stop)] {
    const sigset_t set = stop_set();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      try {
        on_stop(signal == SIGTERM  ? "SIGTERM"
                : signal == SIGINT ? "SIGINT"
                : signal == SIGHUP ? "SIGHUP"
                                   : strsignal(signal));
      } catch (const ProgramExit&) {
        return;  // a test's exit handler; the real exit never returns
      } catch (const std::exception& e) {
        std::cerr << std::string("stop signal handling failed: ") + e.what() + "\n" << std::flush;
      }
    }
  }).detach();
}

}  // namespace vandrel::app
