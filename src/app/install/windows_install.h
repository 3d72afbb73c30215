// The Windows installer: fills the update client's batch template with the
// two directories, the robocopy options, the log lines and the self-delete
// line, writes it to a new file in the system's temporary directory, starts
// it (in a console of its own, or elevated) and ends the program with
// status 0. The batch file does the copying.
//
// Everything but the text's encoding and the two starts is plain code that
// runs on every platform; those sit in windows_install_win32.cpp (and, for
// tests elsewhere, windows_install_posix.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/error.h"
#include "updater/install_request.h"

namespace vandrel::app {

// Windows' CREATE_NEW_CONSOLE process-creation flag.
inline constexpr unsigned long WIN_CREATE_NEW_CONSOLE = 0x00000010;

// Fills `tmpl`: "{name}" becomes the value of `name`, "{{" and "}}" one
// literal brace; values the template does not name are ignored. `what`
// names the template in errors ("batch template"). Throws Error
// (bad_template) for a field without a value or a stray brace, saying which
// and where.
std::string fill_template(std::string_view tmpl, const std::map<std::string, std::string>& values,
                          std::string_view what);

// The robocopy option list for `request`: the override if given, else the
// overwrite options, then the purge option and the exclusions if purging.
std::vector<std::string> robocopy_option_list(const updater::InstallRequest& request);

// `text` written so that a batch file reads it back unchanged inside double
// quotes: '%' is doubled; nothing else changes.
std::string escape_for_batch(std::string_view text);

// Every line feed written as carriage return and line feed.
std::string to_crlf(std::string_view text);

// Variables the batch file gets on top of the program's environment: the
// directories, which thus reach cmd exactly, whatever their characters.
using BatchEnvironment = std::map<std::string, std::string>;

// The installer's edges; tests replace them.
struct WindowsInstallEdges {
  // Creates a new batch file holding `text` (CRLF line ends) and returns its
  // full path.
  std::function<std::filesystem::path(const std::string& text)> create_batch_file;
  // Runs the batch file with the argument "check" and `env`, without a
  // window, and returns its exit status once it has ended.
  std::function<int(const std::filesystem::path& script, const BatchEnvironment& env)> check;
  // Starts the batch file directly with the given creation flags and `env`.
  std::function<void(const std::filesystem::path& script, unsigned long flags,
                     const BatchEnvironment& env)>
      start;
  // Starts it with administrator rights (updater::run_batch_as_admin).
  std::function<void(const std::filesystem::path& script)> run_as_admin;
  // The Windows service this agent runs as, empty if none; the batch file
  // gets it as VANDREL_SERVICE and then starts that service, not main.exe.
  std::function<std::string()> service_name = [] { return std::string(); };
};
WindowsInstallEdges real_windows_install_edges();

// Writes the batch file, has it check the directories (see
// WIN_BATCH_TEMPLATE), starts it, then ends the program through
// exit_program(0). Throws Error (bad_template) before any file exists if the
// template cannot be filled, Error (update_check) if the check fails (the
// file is then removed), and std::system_error / filesystem_error if the
// file cannot be created, resolved or started; the program keeps running.
void windows_install(const updater::InstallRequest& request);
void windows_install(const updater::InstallRequest& request, const WindowsInstallEdges& edges);

// The system's temporary directory.
std::filesystem::path system_temp_dir();
// Creates a new file in `dir` named WIN_SCRIPT_PREFIX, a random part and
// WIN_SCRIPT_SUFFIX, exclusively (a name taken is never opened, another is
// drawn), readable and writable by its owner only, and writes `text` (UTF-8)
// into it in the system's default encoding. Returns the file's full path.
std::filesystem::path create_batch_file_in(const std::filesystem::path& dir, std::string_view text);

// Platform parts (windows_install_win32.cpp / _posix.cpp).
//
// `text` (UTF-8) in the system's default encoding, as the batch file holds
// it. Throws std::system_error if a character has no form there.
std::string to_system_encoding(std::string_view text);
// Starts `script` as a child process with `flags`, no handles inherited, the
// program's environment with `env` added and its working directory; keeps
// no handle to it.
void start_batch_file(const std::filesystem::path& script, unsigned long flags,
                      const BatchEnvironment& env);
// Runs `script check` the same way, without a window, and returns its exit
// status; one that has not ended within a minute is ended and fails.
int check_batch_file(const std::filesystem::path& script, const BatchEnvironment& env);

// 16 random hexadecimal digits for a file name.
std::string random_name_part();

}  // namespace vandrel::app
