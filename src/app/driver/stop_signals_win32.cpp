// Stop requests on a Windows console: Ctrl+C and Ctrl+Break, the console's
// window closed, and the end of the session or of the system. The system
// calls the handler on a thread of its own, so it may block while the
// driver shuts down; the driver's exit ends that thread with the rest. For
// the last three the system ends the program as soon as the handler
// returns, so the handler does not return. (A program that shows windows
// hears of the end of the session through them instead: the tray icon.)
#include <windows.h>

#include <exception>
#include <iostream>
#include <mutex>
#include <utility>

#include "app/driver/stop_signals.h"
#include "base/program_exit.h"

namespace vandrel::app {
namespace {

std::function<void(const std::string&)>& handler() {
  static std::function<void(const std::string&)> h;
  return h;
}

const char* event_name(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT:
      return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT:
      return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT:
      return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT:
      return "CTRL_SHUTDOWN_EVENT";
    default:
      return nullptr;
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  const char* name = event_name(event);
  if (!name) return FALSE;
  try {
    handler()(name);
  } catch (const ProgramExit&) {
    return TRUE;  // a test's exit handler; the real exit never returns
  } catch (const std::exception& e) {
    std::cerr << std::string("stop request handling failed: ") + e.what() + "\n" << std::flush;
  }
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void block_stop_signals() {}

void watch_stop_signals(std::function<void(const std::string& signal_name)> on_stop) {
  handler() = std::move(on_stop);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace vandrel::app
