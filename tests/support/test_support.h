// Shared helpers for the test suite: scratch directories, files, and running
// a program as a child with its output collected. Links none of the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view content);
std::string read_file(const fs::path& path);

struct RunResult {
  int status = -1;  // exit code, or the negative signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  fs::path cwd;                                      // empty: the test's own
  std::map<std::string, std::string> env_overrides;  // added to the test's environment
  std::vector<std::string> env_remove;
  std::optional<std::string> stdin_text;  // none: /dev/null
  int timeout_seconds = 120;              // then the child is killed
  // Once standard output or error holds this text, the child's process
  // group gets `stop_signal` and its remaining output is still collected.
  std::string stop_when;
  int stop_signal = 15;  // SIGTERM
};

// Runs argv[0] with its arguments, collecting standard output and error.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// What the test helper programs need of the platform:
// The program's arguments in UTF-8 (on Windows read from the wide command
// line, as the C runtime's argv is in the ANSI code page).
std::vector<std::string> utf8_arguments(int argc, char** argv);
// Standard output and error written byte for byte ("\n" stays "\n").
void binary_standard_streams();
// Opens `path` for appending as a descriptor (handle) that a child would
// inherit unless its starter prevents it; returns its value.
std::intptr_t open_inheritable(const fs::path& path);
void close_inheritable(std::intptr_t value);
// Whether the descriptor (handle) `value` is open in this process on the
// file `path`.
bool is_open_on(std::intptr_t value, const fs::path& path);
// Whether the test has a console for the children it starts, as the agent
// has: on Windows the Ctrl+Break of Child::interrupt() travels through it.
// Windows: makes one when there is none (keeping the standard streams
// where they were); false when none can be made (wine without a display).
bool give_console();
// Whether this is a Windows program running under wine.
bool under_wine();
// Ends the process with this id at once; false if it had ended already.
bool kill_process(long id);

// The built program, the source tree, and the restic that the tests use.
fs::path binary_dir();
fs::path source_dir();
fs::path restic_path();

// `text` as a GoogleTest parameter name: every character other than a
// letter, digit or "_" becomes "_" ("ecdsa-sha2-nistp256" -> "ecdsa_sha2_nistp256").
std::string test_name(std::string_view text);

// Splits text into lines at "\n" (a trailing line end gives no empty line).
std::vector<std::string> lines(const std::string& text);

// Asks `done` every 20 ms until it says yes (true) or `limit` has passed
// (false): for what another process does, which no event tells of.
bool wait_for(const std::function<bool()>& done,
              std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace vandrel::test
