// Stop requests on a Windows console: Ctrl+C and Ctrl+Break. The system
// calls the handler on a thread of its own, so it may block while the
// driver shuts down; the driver's exit ends that thread with the rest.
#include <windows.h>

#include <exception>
#include <iostream>
#include <mutex>
#include <utility>

#include "app/stop_signals.h"
#include "base/program_exit.h"

namespace vandrel::app {
namespace {

std::function<void(const std::string&)>& handler() {
  static std::function<void(const std::string&)> h;
  return h;
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  try {
    handler()(event == CTRL_C_EVENT ? "CTRL_C_EVENT" : "CTRL_BREAK_EVENT");
  } catch (const ProgramExit&) {
  } catch (const std::exception& e) {
    std::cerr << std::string("stop request handling failed: ") + e.what() + "\n" << std::flush;
  }
  return TRUE;
}

}  // namespace

void block_stop_signals() {}

void watch_stop_signals(std::function<void(const std::string& signal_name)> on_stop) {
  handler() = std::move(on_stop);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace vandrel::app
