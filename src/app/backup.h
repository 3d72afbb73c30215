// One backup of one repository: restic's unlock, then restic's backup with
// JSON output, followed line by line; each summary is logged and reported.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "process/process.h"

namespace vandrel::app {

// The path of restic's executable for this platform, relative to the
// working directory; none on a platform without a backup command.
std::optional<std::string> restic_binary();

// The edges of a run, replaceable in tests.
struct BackupEdges {
  std::function<process::Child(const process::Options&)> start = process::start;
  std::function<void(const RepoConfig&, const Json&, int)> report;  // empty: send_report
  std::function<process::Environment()> base_environment = process::current_environment;
  // The restic executable named in both commands. Empty: this platform's.
  std::optional<std::string> restic;
};

// The environment of both children: `base` with the entry's variables.
process::Environment restic_environment(const RepoConfig& repo, process::Environment base);

// The backup command's argument list.
std::vector<std::string> backup_command(const RepoConfig& repo, const std::string& restic,
                                        bool windows);

// Runs one backup. Throws on a bad entry, a restic that cannot be started,
// or a line of restic's that is JSON but no object.
void backup(const RepoConfig& repo, bool print_progress = true);
void backup(const RepoConfig& repo, bool print_progress, const BackupEdges& edges);

// Asks every restic child that a run is waiting for to stop (SIGINT, on which
// restic releases its repository lock), and every one started later. For the
// end of the program; any thread may call it.
void interrupt_backups();

}  // namespace vandrel::app
