// A stand-in for the agent's main.exe in the install batch file's tests: it
// appends one line to the file VANDREL_TEST_MARKER names,
//   <release> started in <working directory> as <its own path>
// where <release> is the text of release.txt beside it, and ends; with
// --version (the install script's check) it only prints its release.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--version") {
    std::printf("stand-in\n");
    return 0;
  }
  wchar_t buffer[4096];
  DWORD n = GetEnvironmentVariableW(L"VANDREL_TEST_MARKER", buffer, 4096);
  if (n == 0 || n >= 4096) return 2;
  const fs::path marker(std::wstring(buffer, n));
  n = GetModuleFileNameW(nullptr, buffer, 4096);
  const fs::path self(std::wstring(buffer, n));
  std::ifstream in(self.parent_path() / "release.txt", std::ios::binary);
  std::stringstream release;
  release << in.rdbuf();
  std::ofstream out(marker, std::ios::app | std::ios::binary);
  out << release.str() << " started in " << utf8(fs::current_path()) << " as " << utf8(self)
      << "\n";
  return 0;
}
