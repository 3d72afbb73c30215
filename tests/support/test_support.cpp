// Test helpers that every platform shares; run() is in test_support_<platform>.cpp.
#include "test_support.h"

#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vandrel::test {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("vandrel-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory() returns false for a directory that already exists, so a name in use leads
    // to another attempt and is never shared. Errors count as failed attempts too, and after 100
    // of them the constructor throws.
    if (fs::create_directory(candidate, ec)) {
      // Resolves symbolic links, so that path() matches what a child reports as its working
      // directory.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  // With an error code remove_all() reports failures there instead of throwing them out of the
  // destructor; what cannot be removed stays behind.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
  // Binary mode keeps "\n" as it is on Windows too, so read_file() gives back the same bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path binary_dir() { return VANDREL_BINARY_DIR; }
fs::path source_dir() { return VANDREL_SOURCE_DIR; }
fs::path restic_path() { return "/usr/bin/restic"; }

std::string test_name(std::string_view text) {
  std::string name(text);
  // isalnum() is undefined for negative values, hence the cast for bytes above 127. The
  // replacement goes byte by byte, so different texts can give the same name: "a-b" and "a.b" both
  // become "a_b".
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      result.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // A last line without a line end still counts: "a\nb" gives two lines, as "a\nb\n" does. Empty
  // lines in between are kept.
  if (!current.empty()) result.push_back(current);
  return result;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is asked before the clock is read, so it is tried at least once even with a
  // limit of zero, and once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vandrel::test
