// run() on Windows: CreateProcessW with standard output and error going to
// files, read once the child has ended. Files, not pipes: under wine a
// program that the child starts and leaves running (an agent started by the
// install batch file) would hold a pipe open for good.
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "process/process.h"
#include "test_support.h"

namespace vandrel::test {
namespace {

// Goes through u8string so that the bytes are read as UTF-8; a path made from a plain string would
// take them in the ANSI code page.
std::wstring widen(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end())).wstring();
}

// Closes its handle at the end of the scope. Both null and INVALID_HANDLE_VALUE count as empty,
// because OpenProcess() fails with the one and CreateFileW() with the other. Do not copy it: both
// copies would close the same handle.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The TRUE in the security attributes makes the handle inheritable. Sharing for reading lets run()
// look at an output file while the child is still writing to it. Opening for writing empties a
// file that exists.
HANDLE open_for_child(const fs::path& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.wstring().c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  // Declared before the handles, so it is destroyed after them and the files are closed here
  // before the directory is removed.
  TempDir scratch;
  if (options.stdin_text)
    write_file(scratch / "in", *options.stdin_text);
  else
    write_file(scratch / "in", "");
  Handle in{open_for_child(scratch / "in", false)};
  Handle out{open_for_child(scratch / "out", true)};
  Handle err{open_for_child(scratch / "err", true)};
  if (in.h == INVALID_HANDLE_VALUE || out.h == INVALID_HANDLE_VALUE ||
      err.h == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot open the output files of a child");

  // Names compare without case on Windows: a change replaces the variable
  // whatever its spelling.
  process::Environment env = process::current_environment();
  // Compares the names ordinally and without case, so removing "Path" also takes out "PATH". The
  // overrides below use it first, as otherwise both spellings could end up in the block.
  auto remove = [&env](const std::string& name) {
    std::erase_if(env, [&](const auto& entry) {
      return CompareStringOrdinal(widen(entry.first).c_str(), -1, widen(name).c_str(), -1, TRUE) ==
             CSTR_EQUAL;
    });
  };
  for (const auto& name : options.env_remove) remove(name);
  for (const auto& [k, v] : options.env_overrides) {
    remove(k);
    env[k] = v;
  }
  // Each entry ends with a null character and the block with one more: A=1 and B=2 become
  // "A=1\0B=2\0\0".
  std::wstring block;
  for (const auto& [k, v] : env) block += widen(k) + L"=" + widen(v) + L'\0';
  block += L'\0';

  // Kept in a variable of its own because CreateProcessW() may write to the command line it is
  // given.
  std::wstring line = widen(process::windows_command_line(argv));
  std::wstring program = widen(argv.at(0));
  std::wstring cwd = options.cwd.empty() ? std::wstring() : options.cwd.wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without this flag the three handles below are ignored. They also need handle inheritance, the
  // TRUE in the call to CreateProcessW().
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.h;
  si.hStdOutput = out.h;
  si.hStdError = err.h;
  PROCESS_INFORMATION pi{};
  // The Unicode flag has to go with the wide environment block, which would otherwise be read as
  // ANSI text. The new process group keeps console events meant for the child apart from the test.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, block.data(),
                      cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
    throw std::runtime_error("cannot start " + argv.at(0) + " (error " +
                             std::to_string(GetLastError()) + ")");
  CloseHandle(pi.hThread);
  Handle process{pi.hProcess};

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  for (;;) {
    // With stop_when, look at the output every tenth of a second; without,
    // simply wait for the end.
    DWORD slice = options.stop_when.empty() ? 1000 : 100;
    // The deadline is looked at only between waits, so a run can go over it by about one slice, a
    // second without stop_when.
    if (WaitForSingleObject(process.h, slice) == WAIT_OBJECT_0) break;
    bool stop = std::chrono::steady_clock::now() > deadline;
    if (!stop && !options.stop_when.empty()) {
      // Reads both files from the start each time, so a text written in several pieces is still
      // found.
      stop = read_file(scratch / "out").find(options.stop_when) != std::string::npos ||
             read_file(scratch / "err").find(options.stop_when) != std::string::npos;
    }
    // The deadline and the awaited text end the child in the same way, with exit code 1. Only the
    // child itself is ended, not the processes it started.
    if (stop) {
      TerminateProcess(process.h, 1);
      // TerminateProcess() returns before the process is gone; the exit code and the output are
      // final only after this wait.
      WaitForSingleObject(process.h, INFINITE);
      break;
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  // Codes above the range of int turn negative: an access violation, 0xC0000005, becomes
  // -1073741819.
  result.status = static_cast<int>(code);
  result.out = read_file(scratch / "out");
  result.err = read_file(scratch / "err");
  return result;
}

std::vector<std::string> utf8_arguments(int, char**) {
  int count = 0;
  // Splits the process's own command line and leaves the parameters unused. The pointers and the
  // strings are one block, so a single LocalFree() releases them once they have been copied.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) throw std::runtime_error("cannot read the command line");
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    auto u8 = fs::path(wide[i]).u8string();
    args.emplace_back(u8.begin(), u8.end());
  }
  LocalFree(wide);
  return args;
}

void binary_standard_streams() {
  // In text mode the C runtime would write each "\n" as "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::intptr_t open_inheritable(const fs::path& path) {
  HANDLE h = open_for_child(path, true);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string());
  return reinterpret_cast<std::intptr_t>(h);
}

void close_inheritable(std::intptr_t value) { CloseHandle(reinterpret_cast<HANDLE>(value)); }

bool is_open_on(std::intptr_t value, const fs::path& path) {
  BY_HANDLE_FILE_INFORMATION open_file{}, named{};
  // An access of 0 is enough to ask for a file's information. Together with the full sharing it
  // lets the file be opened while others are using it.
  Handle file{CreateFileW(path.wstring().c_str(), 0,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, 0, nullptr)};
  // The volume's serial number and the two halves of the file index identify the file, whatever
  // path led to it. If the value is not an open file handle, the first call fails and the result
  // is false.
  return GetFileInformationByHandle(reinterpret_cast<HANDLE>(value), &open_file) &&
         file.h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file.h, &named) &&
         open_file.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         open_file.nFileIndexHigh == named.nFileIndexHigh &&
         open_file.nFileIndexLow == named.nFileIndexLow;
}

bool give_console() {
  if (GetConsoleWindow()) return true;
  const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE saved[3];
  // AllocConsole() can point the standard handles at the new console, so they are saved before it
  // and put back after it; the test's output keeps going where it went.
  for (int i = 0; i < 3; ++i) saved[i] = GetStdHandle(ids[i]);
  if (!AllocConsole()) return false;
  for (int i = 0; i < 3; ++i) SetStdHandle(ids[i], saved[i]);
  return true;
}

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and that of Windows does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

bool kill_process(long id) {
  // SYNCHRONIZE is needed for the wait below, PROCESS_TERMINATE for ending the process.
  Handle process{OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(id))};
  // A process that has ended can still be opened while someone holds a handle to it. The wait of
  // zero tells the two apart: WAIT_TIMEOUT means that it is still running.
  return process.h && WaitForSingleObject(process.h, 0) == WAIT_TIMEOUT &&
         TerminateProcess(process.h, 1);
}

}  // namespace vandrel::test
