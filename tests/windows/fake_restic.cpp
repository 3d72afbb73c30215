// A stand-in for restic in the end-to-end test under wine, placed in the
// agent's working directory as vandrel_windows_64.exe. "unlock" succeeds;
// "backup ... --json" writes a status line and a summary as restic does and
// succeeds. Each call appends its arguments (without the password, which
// comes in the environment) to backups.txt beside it, so that the test sees
// what the agent ran. With VANDREL_TEST_RESTIC_HANG set, "backup" writes
// its status line, its process id to restic.pid beside it, and then goes on
// for two minutes instead, adding a line to restic-alive.txt five times a
// second (a backup that goes on while the agent is stopped); a Ctrl+Break
// ends it at once, noted in restic-stopped.txt. With VANDREL_TEST_RESTIC_HOLD
// set, "backup" writes its status line, leaves a helper of its own that
// shares its standard output and adds a line to helper-alive-<its id>.txt
// five times a second for two minutes, and falls silent for two minutes itself (a
// restic that hangs while its helper holds the output).
#include <windows.h>
// windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

BOOL WINAPI on_break(DWORD) {
  wchar_t self[4096];
  DWORD n = GetModuleFileNameW(nullptr, self, 4096);
  std::ofstream(fs::path(std::wstring(self, n)).parent_path() / "restic-stopped.txt")
      << "stopped\n";
  ExitProcess(130);
}

// Adds a line to `file` five times a second for two minutes.
int stay_alive(const fs::path& file) {
  std::ofstream alive(file);
  for (int i = 0; i < 600; ++i) {
    alive << i << std::endl;
    Sleep(200);
  }
  return 0;
}

// Starts this program as "helper", with this one's standard output.
void leave_helper(const wchar_t* self) {
  std::wstring command = L"\"" + std::wstring(self) + L"\" helper";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  PROCESS_INFORMATION info{};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                     &info)) {
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
}

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  wchar_t self[4096];
  DWORD n = GetModuleFileNameW(nullptr, self, 4096);
  const fs::path here = fs::path(std::wstring(self, n)).parent_path();
  if (argc == 2 && std::wstring(argv[1]) == L"helper")
    return stay_alive(here / ("helper-alive-" + std::to_string(GetCurrentProcessId()) + ".txt"));
  std::wstring line;
  bool unlock = false, backup = false;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    line += (i > 1 ? L" " : L"") + a;
    unlock = unlock || a == L"unlock";
    backup = backup || a == L"backup";
  }
  wchar_t password[256];
  const bool has_password = GetEnvironmentVariableW(L"RESTIC_PASSWORD", password, 256) > 0;
  {
    std::ofstream out(fs::path(std::wstring(self, n)).parent_path() / "backups.txt",
                      std::ios::app | std::ios::binary);
    std::u8string text = fs::path(line).u8string();
    out << std::string(text.begin(), text.end()) << (has_password ? "" : " (no password)") << "\n";
  }
  if (unlock) return 0;
  if (!backup) return 1;
  std::printf("{\"message_type\":\"status\",\"percent_done\":0.5,\"files_done\":1}\n");
  if (GetEnvironmentVariableW(L"VANDREL_TEST_RESTIC_HANG", password, 256) > 0) {
    std::fflush(stdout);
    SetConsoleCtrlHandler(on_break, TRUE);
    std::ofstream(fs::path(std::wstring(self, n)).parent_path() / "restic.pid")
        << GetCurrentProcessId() << "\n";
    return stay_alive(here / "restic-alive.txt");
  }
  if (GetEnvironmentVariableW(L"VANDREL_TEST_RESTIC_HOLD", password, 256) > 0) {
    std::fflush(stdout);
    leave_helper(self);
    Sleep(120000);
    return 1;
  }
  std::printf(
      "{\"message_type\":\"summary\",\"snapshot_id\":\"e2e0a1b2\",\"files_new\":3,"
      "\"files_changed\":1,\"dirs_new\":2,\"dirs_unmodified\":4,\"total_duration\":1.75}\n");
  std::fflush(stdout);
  return 0;
}
