// The update client's platform utilities: the platform flags, removing an
// install directory's entry, and everything the Windows installer needs to
// build and start its batch file (template, robocopy options, self-delete
// line, log redirection, script name, elevated start).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vandrel::updater {

// Fixed at start: whether the program runs on Windows, or on macOS.
extern const bool ON_WINDOWS;
extern const bool ON_MAC;

// Removes `path`: a file or link itself, a directory with everything in it.
// Returns an empty error_code when nothing is left at `path` afterwards (also
// when nothing was there), else what stopped the removal.
std::error_code remove_path(const std::filesystem::path& path) noexcept;

// The Windows batch template, with plain line feeds. Fields:
// {robocopy_options}, {log_lines}, {delete_self}; the directories come in
// its environment (VANDREL_SRC_DIR, VANDREL_DST_DIR, and VANDREL_INSTALL_LOG
// for the log lines), so that cmd reads no path from the file in a code page
// that may lack its characters. Run as a batch file in the agent's working
// directory, it waits for the ended program to let go of its files, copies
// the contents of src_dir into dst_dir with robocopy (retrying while files
// are still in use), sends its output to the install log when {log_lines}
// names one, starts the program (main.exe in dst_dir) there, logs whether
// that start succeeded, and deletes itself. With VANDREL_SERVICE in its
// environment the old program ran as that Windows service: the script then
// waits for the service to be stopped before it copies, and starts the
// service instead of main.exe. Run with the argument "check",
// it only tries what the install needs of the directories (exit status 0
// when all is well).
extern const char* const WIN_BATCH_TEMPLATE;

// Robocopy options for copying a release over the installation: all
// subdirectories, files of the same name overwritten, retries for files that
// are still locked, no per-file progress in the log.
extern const std::vector<std::string> WIN_ROBOCOPY_OVERWRITE;
// Removes from dst_dir what src_dir lacks.
extern const char* const WIN_ROBOCOPY_PURGE;
// The option that the purge exclusions follow; they are taken as directories.
extern const char* const WIN_ROBOCOPY_EXCLUDE_FROM_PURGE;

// Batch lines that run the template's install steps with all their output
// appended to the file VANDREL_INSTALL_LOG names; the field {log_file_path}
// may name it too.
extern const char* const WIN_LOG_LINES;

// A batch line that deletes the running batch file.
extern const char* const WIN_DELETE_SELF;

// Around the random part of the batch file's name; the suffix makes Windows
// run it as a batch file.
extern const char* const WIN_SCRIPT_PREFIX;
extern const char* const WIN_SCRIPT_SUFFIX;

// Starts the batch file at `script` with administrator rights (the system
// asks the user) and returns once it has started. Throws std::system_error
// naming the script if it cannot be started; elsewhere than on Windows it
// always throws.
void run_batch_as_admin(const std::filesystem::path& script);

}  // namespace vandrel::updater
