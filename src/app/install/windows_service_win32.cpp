// The agent as a Windows service: the service manager's dispatcher on the
// main thread, the agent's work on the service's thread, the state reported
// as it changes, and the stops from outside the console.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/install/windows_service.h"
#include "app/settings_platform.h"
#include "base/program_exit.h"
#include "base/wide_text_win32.h"

namespace vandrel::app {
namespace fs = std::filesystem;
namespace {

// How long the service manager waits for the next report while the agent
// stops: the 30 seconds it gives restic, and some to spare.
constexpr DWORD kStopWaitHintMs = 45000;

struct ServiceState {
  std::mutex mutex;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  const std::function<int()>* body = nullptr;
  int result = 0;
  std::exception_ptr failure;
  std::function<void(const std::string&)> on_stop;
  std::atomic<bool> running{false};
};

ServiceState& state() {
  static ServiceState s;
  return s;
}

void report(DWORD current, DWORD exit_code = NO_ERROR, DWORD wait_hint = 0) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.handle) return;
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = current;
  s.status.dwControlsAccepted =
      current == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  if (exit_code == NO_ERROR) {
    s.status.dwWin32ExitCode = NO_ERROR;
    s.status.dwServiceSpecificExitCode = 0;
  } else {
    s.status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    s.status.dwServiceSpecificExitCode = exit_code;
  }
  s.status.dwWaitHint = wait_hint;
  s.status.dwCheckPoint = current == SERVICE_START_PENDING || current == SERVICE_STOP_PENDING
                              ? s.status.dwCheckPoint + 1
                              : 0;
  SetServiceStatus(s.handle, &s.status);
}

// A stop from outside: the driver's handler if it listens, else (nothing
// runs yet) the end of the program.
void request_stop(const std::string& name) {
  std::function<void(const std::string&)> on_stop;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    on_stop = s.on_stop;
  }
  try {
    if (!on_stop) exit_program(0);
    on_stop(name);
  } catch (const ProgramExit&) {
  } catch (const std::exception& e) {
    std::cerr << std::string("stop request handling failed: ") + e.what() + "\n" << std::flush;
  }
}

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHintMs);
      // The handler must return at once; the stop takes its time elsewhere.
      std::thread([control] {
        request_stop(control == SERVICE_CONTROL_STOP ? "SERVICE_CONTROL_STOP"
                                                     : "SERVICE_CONTROL_SHUTDOWN");
      }).detach();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, LPWSTR*) {
  auto& s = state();
  {
    std::wstring name = wide_from_utf8(kServiceName);
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name.c_str(), on_control, nullptr);
    std::lock_guard lock(s.mutex);
    s.handle = handle;
  }
  if (!s.handle) {
    s.failure = std::make_exception_ptr(
        std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                          "cannot register with the service manager"));
    return;
  }
  report(SERVICE_START_PENDING, NO_ERROR, 10000);
  s.running = true;
  // However the program ends from here on, the service manager learns that
  // the service stopped, and with which status; a service that just
  // vanished would count as failed.
  set_last_words([](int status) { report(SERVICE_STOPPED, static_cast<DWORD>(status)); });
  report(SERVICE_RUNNING);
  try {
    s.result = (*s.body)();
  } catch (...) {
    s.failure = std::current_exception();
    s.result = 1;
  }
  set_last_words({});
  report(SERVICE_STOPPED, static_cast<DWORD>(s.result));
}

// As a service the program starts in the system folder; it works where a
// console start from the installation would: in "work" beside main.exe.
void enter_work_dir() { fs::current_path(platform::executable_path().parent_path() / "work"); }

}  // namespace

bool take_service_argument(std::vector<std::string>& cmd_args) {
  const auto before = cmd_args.size();
  std::erase(cmd_args, std::string(kServiceArgument));
  return cmd_args.size() != before;
}

int run_as_service_if_asked(bool as_service, const std::function<int()>& body) {
  if (!as_service) return body();
  enter_work_dir();
  auto& s = state();
  s.body = &body;
  std::wstring name = wide_from_utf8(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            std::string("cannot connect to the service manager as ") +
                                kServiceName + " (" + kServiceArgument +
                                " is for the service manager's start only)");
  if (s.failure) std::rethrow_exception(s.failure);
  return s.result;
}

std::string running_service_name() { return state().running ? kServiceName : ""; }

void watch_service_stop(std::function<void(const std::string& stop_name)> on_stop) {
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.on_stop = std::move(on_stop);
  }
  const std::string name = stop_event_name(fs::current_path());
  const std::wstring wide = wide_from_utf8(name);
  // Manual reset: every agent of this installation that waits sees it. No
  // event (a name taken by another kind of object) leaves only the console's
  // and the service manager's stops.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, wide.c_str());
  if (!event) return;
  std::thread([event, name] {
    if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) request_stop(name);
  }).detach();
}

std::string stop_event_name(const fs::path& work_dir) {
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(fs::absolute(work_dir, ec), ec);
  std::wstring text = (ec ? work_dir : absolute).wstring();
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  // Windows paths do not tell case apart; neither does the name.
  CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (unsigned char byte : utf8_from_wide(text)) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("Global\\") + kServiceName + "-stop-" + digits;
}

}  // namespace vandrel::app
