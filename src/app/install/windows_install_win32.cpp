// The Windows installer's platform parts: the batch file's text in the
// system's code page, and its start.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/install/windows_install.h"
#include "base/utf8_path.h"
#include "base/wide_text_win32.h"
#include "process/process.h"

namespace vandrel::app {
namespace fs = std::filesystem;

static_assert(WIN_CREATE_NEW_CONSOLE == CREATE_NEW_CONSOLE);

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

// The system's default (ANSI) code page. A character the code page lacks
// would change a path, so it is an error.
std::string to_system_encoding(std::string_view text) {
  if (text.empty()) return {};
  int wide_size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
  if (wide_size == 0) fail("batch script text is not valid UTF-8");
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                      wide_size);
  BOOL lossy = FALSE;
  int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size, nullptr, 0,
                                 nullptr, &lossy);
  if (size == 0) fail("batch script text cannot be converted to the system's code page");
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size, out.data(), size,
                      nullptr, &lossy);
  if (lossy)
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                            "batch script text has characters that the system's code page lacks");
  return out;
}

int check_batch_file(const fs::path& script, const BatchEnvironment& env) {
  process::Options options;
  options.argv = {utf8_text(script), "check"};
  options.env = process::current_environment();
  for (const auto& [name, value] : env) (*options.env)[name] = value;
  options.out = process::Stdio::Null;
  options.err = process::Stdio::Null;
  auto child = process::start(options);
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, std::chrono::minutes(1), [&] { return done; })) child.kill();
  });
  const int status = child.wait();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
  guard.join();
  return status;
}

void start_batch_file(const fs::path& script, unsigned long flags, const BatchEnvironment& env) {
  // The batch file inherits them; the program ends right after the start.
  for (const auto& [name, value] : env)
    SetEnvironmentVariableW(wide_from_utf8(name).c_str(), wide_from_utf8(value).c_str());
  // The command is the script path alone; Windows runs a batch file through
  // its command interpreter by itself.
  std::wstring command = L"\"" + script.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, static_cast<DWORD>(flags),
                      nullptr, nullptr, &startup, &info)) {
    const DWORD error = GetLastError();
    for (const auto& entry : env)
      SetEnvironmentVariableW(wide_from_utf8(entry.first).c_str(), nullptr);
    SetLastError(error);
    fail("cannot start batch file " + utf8_text(script));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

}  // namespace vandrel::app
