// --version and --help.
#include "app/command_line.h"

#include "app/instance_lock.h"
#include "base/app_identity.h"

namespace vandrel::app {

// Compares the arguments in order and answers the first exact match, so "--help --version" prints
// only the help text, while "--HELP" or "--version=1" falls through like other arguments. A status
// of 0 and no status mean opposite things, so a caller has to test whether the optional holds a
// value.
std::optional<int> answer_command_line(const std::vector<std::string>& cmd_args,
                                       std::ostream& out) {
  for (const auto& arg : cmd_args) {
    if (arg == "--version") {
      out << APP_NAME << ' ' << APP_VERSION << '\n' << std::flush;
      return 0;
    }
    if (arg == "--help") {
      // The lock file name comes from InstanceLock::kFileName and follows a change there; the file
      // names, config key and menu label are literals to be kept in step by hand.
      out << APP_NAME << ' ' << APP_VERSION << " - unattended backup agent\n"
          << "\n"
          << "Usage: main [--version | --help]\n"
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
          << "Other arguments are ignored.\n"
          << std::flush;
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace vandrel::app
