// vandrel-setup.exe: the steps of the Windows package that Windows Installer
// cannot do by itself, run by its custom actions as the system. It works on
// the installation it lies in.
//   vandrel-setup install <desktop|server> [<restic.exe>]
//   vandrel-setup stop       (the agent stopped, its autostart removed)
//   vandrel-setup remove     (stop, then everything but what is kept)
//   vandrel-setup task-definition   (prints the task that desktop mode registers)
// Exit status 0 when done, 1 when a step failed, 2 for a usage error.
#include <windows.h>
// windows.h first.
#include <shellapi.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/install/windows_setup.h"
#include "base/wide_text_win32.h"

namespace {

std::vector<std::wstring> arguments() {
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> out;
  for (int i = 1; list && i < count; ++i) out.emplace_back(list[i]);
  LocalFree(list);
  return out;
}

std::filesystem::path install_dir() {
  std::wstring buffer(32768, L'\0');
  DWORD got = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(got);
  return std::filesystem::path(buffer).parent_path();
}

int usage() {
  std::cerr << "usage: vandrel-setup install <desktop|server> [<restic.exe>] | stop | remove | "
               "task-definition\n";
  return 2;
}

}  // namespace

int main() {
  using namespace vandrel;
  const auto args = arguments();
  if (args.empty()) return usage();
  try {
    const std::wstring& command = args[0];
    if (command == L"install" && (args.size() == 2 || args.size() == 3)) {
      std::optional<std::filesystem::path> restic;
      if (args.size() == 3 && !args[2].empty()) restic = std::filesystem::path(args[2]);
      app::setup_install(install_dir(), app::parse_autostart_mode(utf8_from_wide(args[1])), restic,
                         std::cout);
    } else if (command == L"stop" && args.size() == 1) {
      app::setup_stop(install_dir(), std::cout);
    } else if (command == L"remove" && args.size() == 1) {
      app::setup_remove(install_dir(), std::cout);
    } else if (command == L"task-definition" && args.size() == 1) {
      std::cout << app::scheduled_task_definition(install_dir());
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::cerr << "vandrel-setup: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
