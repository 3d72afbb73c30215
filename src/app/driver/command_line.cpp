// --version, --help, --status and --check-config.
#include "app/driver/command_line.h"

#include <chrono>

#include "app/driver/config_check.h"
#include "app/driver/instance_lock.h"
#include "app/driver/status_command.h"
#include "base/app_identity.h"

namespace vandrel::app {

// Goes through the arguments from left to right and returns from inside the loop at the first one
// it knows, so "--help --status" prints only the help. The version and help texts are written here
// and give 0; the other two options hand `out` to print_status or check_config, whose result
// becomes the exit status unchanged. Running off the end of the loop gives none.
std::optional<int> answer_command_line(const std::vector<std::string>& cmd_args,
                                       std::ostream& out) {
  for (const auto& arg : cmd_args) {
    if (arg == "--version") {
      out << APP_NAME << ' ' << APP_VERSION << '\n' << std::flush;
      return 0;
    }
    if (arg == "--status")
      return print_status(StatusFiles{}, std::chrono::system_clock::now(), out);
    // The path is relative, so the answer depends on the directory the program is started in: the
    // file is looked for one level above it.
    if (arg == "--check-config") return check_config("../config.json", out);
    // The options, paths and exit codes in this text are written out by hand, so a change to one
    // of them elsewhere has to be repeated here. The lock file's name, like the program's name and
    // version, comes from its constant.
    if (arg == "--help") {
      out << APP_NAME << ' ' << APP_VERSION << " - unattended backup agent\n"
          << "\n"
          << "Usage: main [--version | --help | --status | --check-config]\n"
          << "\n"
          << "Run it in a working directory that holds restic's executable under the\n"
          << "agent's name for it (vandrel_linux_64, vandrel_windows_64.exe). It reads\n"
          << "../config.json, logs to ../backup.log as LOG_LEVEL there says, backs up\n"
          << "every configured repository on its interval, mails a report of each\n"
          << "backup and keeps itself up to date. One agent runs per working directory\n"
          << "(lock file " << InstanceLock::kFileName
          << "). SIGTERM, SIGINT (Ctrl+C) and the tray's\n"
          << "\"Beenden\" stop it: no new backup starts, running ones are interrupted\n"
          << "so that restic releases its locks, and it exits with status 0.\n"
          << "\n"
          << "  --version  print the name and version and exit\n"
          << "  --help     print this text and exit\n"
          << "  --status   print each repository's state from the state files beside the\n"
          << "             log (last success, last failure, overdue, next due) and exit\n"
          << "             0 all well, 1 warnings, 2 a failed run or an overdue repository,\n"
          << "             3 no state to read; needs no lock, works while an agent runs\n"
          << "  --check-config\n"
          << "             read ../config.json as the start-up does, say for each entry\n"
          << "             whether it would be scheduled and check the MAIL settings'\n"
          << "             form; exit 0 when all is good, 1 otherwise (starts no restic,\n"
          << "             sends nothing)\n"
          << "Other arguments are ignored.\n"
          << std::flush;
      return 0;
    }
  }
  // Reached with an empty list too. The comparisons are exact, so "--Status" or "--status=x" also
  // ends up here.
  return std::nullopt;
}

}  // namespace vandrel::app
