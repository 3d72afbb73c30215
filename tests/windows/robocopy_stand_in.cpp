// A stand-in for robocopy in the install batch file's tests (wine's robocopy
// does nothing): robocopy <source> <destination> [options], with the
// options that the installer passes honoured and robocopy's exit codes
// (0 nothing copied, 1 files copied, 2 extra files purged, 8 copies failed,
// 16 a usage error or a missing source).
//   /E        subdirectories too, empty ones included
//   /IS /IT   files of the same name are copied over (this stand-in always
//             copies, so these only need to be known)
//   /R:n /W:n retries of a failed file and the seconds between them
//   /NP       no progress figures
//   /PURGE    what the source lacks is removed from the destination
//   /XD <dir>...  directories (names or full paths) left alone by the copy
//                 and the purge
// For the tests: each call appends its arguments, one line, to the file
// VANDREL_TEST_ROBOCOPY_LOG names; while that file holds fewer lines than
// VANDREL_TEST_ROBOCOPY_FAILS says, a call copies only the first file and
// then fails with 8, as when the other files are still in use.
#include <windows.h>
// windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::wstring env(const wchar_t* name) {
  wchar_t buffer[4096];
  DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  return n > 0 && n < 4096 ? std::wstring(buffer, n) : std::wstring();
}

bool starts_with_ci(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() &&
         CompareStringOrdinal(text.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

bool equals_ci(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

struct Options {
  fs::path source, destination;
  bool subdirectories = false, purge = false;
  int retries = 1000000, wait_seconds = 30;  // robocopy's own defaults
  std::vector<std::wstring> excluded_dirs;
};

bool excluded(const Options& o, const fs::path& dir) {
  for (const auto& x : o.excluded_dirs)
    if (equals_ci(x, dir.filename().wstring()) || equals_ci(x, dir.wstring())) return true;
  return false;
}

// Copies one file, retrying as /R and /W say.
bool copy_file(const Options& o, const fs::path& from, const fs::path& to) {
  for (int attempt = 0;; ++attempt) {
    if (CopyFileW(from.c_str(), to.c_str(), FALSE)) return true;
    std::wcout << L"ERROR " << GetLastError() << L" copying " << from.wstring() << L"\n";
    if (attempt >= o.retries) return false;
    Sleep(static_cast<DWORD>(o.wait_seconds) * 1000);
  }
}

struct Totals {
  int copied = 0, failed = 0, purged = 0;
};

void copy_tree(const Options& o, const fs::path& from, const fs::path& to, bool fail_after_first,
               Totals& totals) {
  std::error_code ec;
  fs::create_directories(to, ec);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    if (entry.is_directory()) {
      if (o.subdirectories && !excluded(o, entry.path()))
        copy_tree(o, entry.path(), target, fail_after_first, totals);
      continue;
    }
    if (fail_after_first && totals.copied > 0) {
      ++totals.failed;
      continue;
    }
    if (copy_file(o, entry.path(), target))
      ++totals.copied;
    else
      ++totals.failed;
  }
  if (!o.purge) return;
  for (const auto& entry : fs::directory_iterator(to)) {
    if (fs::exists(from / entry.path().filename())) continue;
    if (entry.is_directory() && excluded(o, entry.path())) continue;
    fs::remove_all(entry.path(), ec);
    ++totals.purged;
  }
}

std::size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const fs::path log = env(L"VANDREL_TEST_ROBOCOPY_LOG");
  std::size_t calls_before = log.empty() ? 0 : lines_in(log);
  if (!log.empty()) {
    std::wstring line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? L"|" : L"") + std::wstring(argv[i]);
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << utf8(fs::path(line)) << "\n";
  }
  if (argc < 3) {
    std::wcout << L"ERROR: source and destination needed\n";
    return 16;
  }
  Options o;
  o.source = argv[1];
  o.destination = argv[2];
  bool in_exclusions = false;
  for (int i = 3; i < argc; ++i) {
    std::wstring a = argv[i];
    if (in_exclusions && !a.starts_with(L"/")) {
      o.excluded_dirs.push_back(a);
      continue;
    }
    in_exclusions = false;
    if (equals_ci(a, L"/E"))
      o.subdirectories = true;
    else if (equals_ci(a, L"/IS") || equals_ci(a, L"/IT") || equals_ci(a, L"/NP"))
      ;
    else if (equals_ci(a, L"/PURGE"))
      o.purge = true;
    else if (equals_ci(a, L"/XD"))
      in_exclusions = true;
    else if (starts_with_ci(a, L"/R:"))
      o.retries = std::stoi(a.substr(3));
    else if (starts_with_ci(a, L"/W:"))
      o.wait_seconds = std::stoi(a.substr(3));
    else {
      std::wcout << L"ERROR : Invalid Parameter : " << a << L"\n";
      return 16;
    }
  }
  if (!fs::is_directory(o.source)) {
    std::wcout << L"ERROR : source directory does not exist: " << o.source.wstring() << L"\n";
    return 16;
  }
  const std::wstring fails = env(L"VANDREL_TEST_ROBOCOPY_FAILS");
  const bool fail = !fails.empty() && calls_before < static_cast<std::size_t>(std::stoi(fails));
  Totals totals;
  copy_tree(o, o.source, o.destination, fail, totals);
  std::wcout << L"Files copied: " << totals.copied << L", failed: " << totals.failed
             << L", extras removed: " << totals.purged << L"\n";
  if (totals.failed > 0) return 8;
  return (totals.copied > 0 ? 1 : 0) | (totals.purged > 0 ? 2 : 0);
}
