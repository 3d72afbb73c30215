// Platform-neutral update utilities and the Windows install texts, which are
// plain data and so the same on every platform.
#include "updater/platform_utils.h"

namespace vandrel::updater {

std::error_code remove_path(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return ec;
  // remove_all reports success for a missing entry; make sure it is gone.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
    return ec ? ec : std::make_error_code(std::errc::directory_not_empty);
  return {};
}

// Layout: the log lines stand before the plain call of the install steps. If
// they are present they run the steps with output to the log and jump past
// the plain call; otherwise the plain call runs them with output to the
// console. The self-delete line comes before the subroutine, so the script
// never reads on into it after deleting itself. Once the copy is done or has
// been given up, the script starts main.exe from the install directory in
// the working directory the old program had, as the Linux script does:
// without it an unattended agent would stop for good at its first update, or
// at the first update whose files stayed locked. After a failed copy that is
// the installation as it stands (robocopy replaces each file whole, so every
// file is the old or the new one); the agent then reports and backs up as
// before, and its next update check offers the release again. An agent that
// ran as a Windows service names it in VANDREL_SERVICE: the copy then waits
// until the service manager has the service stopped, and the service manager
// starts it again, so that it runs as the service once more.
//
// The program ends right after starting this file, so its files may still be
// in use for a moment: the script first waits 2 seconds, and robocopy itself
// retries locked files (WIN_ROBOCOPY_OVERWRITE); if the copy still fails
// (robocopy exit code 8 and up), the whole copy is repeated, 10 times at most,
// 3 seconds apart. "ping" serves as the wait since "timeout" refuses to run
// without console input.
const char* const WIN_BATCH_TEMPLATE =
    "@echo off\n"
    "rem Installs a downloaded update of Vandrel over the installation.\n"
    "rem The directories come in the environment, VANDREL_SRC_DIR and\n"
    "rem VANDREL_DST_DIR (and the log VANDREL_INSTALL_LOG), where every\n"
    "rem character stays as it is, whatever the code page; the file itself\n"
    "rem names no path. It runs in the agent's working directory.\n"
    "setlocal\n"
    "if \"%~1\"==\"check\" goto check\n"
    "{log_lines}\n"
    "call :install\n"
    ":installed\n"
    "rem The program runs on where the old one ran: the new one after a whole\n"
    "rem copy, what is installed after a failed one, so that the backups go on\n"
    "rem and its next update check tries again.\n"
    "if defined VANDREL_SERVICE goto start_service\n"
    "ver >nul\n"
    "start \"\" \"%VANDREL_DST_DIR%\\main.exe\"\n"
    "if errorlevel 1 (set \"started=Starting the agent failed.\") else (set \"started=Agent "
    "started.\")\n"
    "echo %started%\n"
    "if defined VANDREL_INSTALL_LOG echo %started%>> \"%VANDREL_INSTALL_LOG%\"\n"
    "{delete_self}\n"
    "\n"
    ":start_service\n"
    "rem A service comes back through the service manager, once.\n"
    "net start \"%VANDREL_SERVICE%\"\n"
    "if errorlevel 1 (set \"started=Starting the service failed.\") else (set \"started=Service "
    "started.\")\n"
    "echo %started%\n"
    "if defined VANDREL_INSTALL_LOG echo %started%>> \"%VANDREL_INSTALL_LOG%\"\n"
    "{delete_self}\n"
    "\n"
    ":check\n"
    "rem Run by the agent before it ends: the directories reach cmd, and the\n"
    "rem new program starts from there.\n"
    "if not defined VANDREL_SRC_DIR exit /b 2\n"
    "if not defined VANDREL_DST_DIR exit /b 2\n"
    "if not exist \"%VANDREL_DST_DIR%\\\" exit /b 3\n"
    "\"%VANDREL_SRC_DIR%\\main.exe\" --version >nul 2>&1\n"
    "if errorlevel 1 exit /b 4\n"
    "exit /b 0\n"
    "\n"
    ":install\n"
    "echo Installing update from \"%VANDREL_SRC_DIR%\" to \"%VANDREL_DST_DIR%\"\n"
    "if defined VANDREL_SERVICE call :stop_service\n"
    "rem Give the ended program a moment to let go of its files.\n"
    "ping -n 3 127.0.0.1 >nul\n"
    "set /a attempt=1\n"
    ":copy\n"
    "robocopy \"%VANDREL_SRC_DIR%\" \"%VANDREL_DST_DIR%\" {robocopy_options}\n"
    "if errorlevel 8 goto copy_failed\n"
    "echo Update installed.\n"
    "exit /b 0\n"
    ":copy_failed\n"
    "if %attempt% geq 10 goto give_up\n"
    "set /a attempt+=1\n"
    "echo Files still in use, copying again (attempt %attempt% of 10).\n"
    "ping -n 4 127.0.0.1 >nul\n"
    "goto copy\n"
    ":give_up\n"
    "echo Copying the update failed.\n"
    "exit /b 1\n"
    "\n"
    ":stop_service\n"
    "rem The agent reports the service stopped as it ends; the copy waits until\n"
    "rem the service manager has it so, and asks it to stop if it still runs.\n"
    "set /a waited=0\n"
    ":stop_wait\n"
    "sc query \"%VANDREL_SERVICE%\" | find \"STOPPED\" >nul && exit /b 0\n"
    "if %waited% equ 10 net stop \"%VANDREL_SERVICE%\"\n"
    "if %waited% geq 60 (echo The service did not stop.& exit /b 1)\n"
    "set /a waited+=1\n"
    "ping -n 2 127.0.0.1 >nul\n"
    "goto stop_wait\n";

const std::vector<std::string> WIN_ROBOCOPY_OVERWRITE = {"/E", "/IS", "/IT", "/R:5", "/W:2", "/NP"};
const char* const WIN_ROBOCOPY_PURGE = "/PURGE";
const char* const WIN_ROBOCOPY_EXCLUDE_FROM_PURGE = "/XD";

const char* const WIN_LOG_LINES =
    "call :install >> \"%VANDREL_INSTALL_LOG%\" 2>&1\n"
    "goto installed";

// cmd reads a batch file line by line: the exit on the same line ends it
// before it would read on in the deleted file. (The "(goto)" idiom, which
// leaves the batch context first, fails under wine's cmd: the file stays and
// the script runs on into the lines after it.)
const char* const WIN_DELETE_SELF = "del \"%~f0\" & exit /b";

const char* const WIN_SCRIPT_PREFIX = "vandrel_update_";
const char* const WIN_SCRIPT_SUFFIX = ".bat";

}  // namespace vandrel::updater
