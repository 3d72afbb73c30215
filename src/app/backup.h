// One backup of one repository: restic's unlock, then restic's backup with
// JSON output, followed line by line; each summary is logged and reported.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "base/console.h"
#include "process/process.h"
#include "scheduler/clock.h"

namespace vandrel::app {

// The path of restic's executable for this platform, relative to the
// working directory; none on a platform without a backup command.
std::optional<std::string> restic_binary();

// What a backup run that did not throw came to, for the records and mails
// that follow it.
struct RunOutcome {
  bool summary = false;     // restic wrote its summary (and its report was handed on)
  std::string snapshot_id;  // the summary's, in its text form
  int status = 0;           // restic's exit status (negative: the signal)
  // restic stopped writing for this many minutes and was stopped.
  std::optional<double> stalled_minutes;
  // The last lines of restic's error output, at most 64 KiB, fit to be
  // shown: control characters escaped and the configuration's secrets
  // masked. Filled in every run, with or without a summary.
  std::string error_output;
};

// The edges of a run, replaceable in tests.
struct BackupEdges {
  std::function<process::Child(const process::Options&)> start = process::start;
  std::function<void(const RepoConfig&, const Json&, int)> report;  // empty: send_report
  std::function<process::Environment()> base_environment = process::current_environment;
  // Where the run's console lines go, whole lines at a time.
  std::function<void(std::string_view text)> print = console::print;
  // The restic executable named in both commands. Empty: this platform's.
  std::optional<std::string> restic;
  // What follows the run's end: empty, announce_run_end with health_book().
  std::function<void(const RepoConfig&, const RunOutcome&)> ended;
  // Silence after which a restic child is stopped. Empty: STALL_TIMEOUT of
  // `config`. The watch's clock; empty: stall_clock().
  std::optional<scheduler::Duration> stall_timeout;
  std::shared_ptr<scheduler::Clock> stall_clock;
  // Called once restic's backup has ended, before the report is mailed: the
  // run's costly part is over. May be called more than once.
  std::function<void()> restic_ended;
};

// The environment of both children: `base` with the entry's variables.
process::Environment restic_environment(const RepoConfig& repo, process::Environment base);

// The backup command's argument list.
std::vector<std::string> backup_command(const RepoConfig& repo, const std::string& restic,
                                        bool windows);

// Runs one backup. Throws on a bad entry, a restic that cannot be started,
// or a line of restic's that is JSON but no object. A summary is reported
// once restic has ended; restic's output goes on being read meanwhile.
// A restic child silent on both streams for the stall timeout is stopped.
// The run's end then goes to `edges.ended`: a run without a summary, with an
// exit status other than 0 or stopped for silence is a failure (ERROR record
// and failure mail), warnings on restic's error output give the warnings mail.
void backup(const RepoConfig& repo, bool print_progress = true);
RunOutcome backup(const RepoConfig& repo, bool print_progress, const BackupEdges& edges);

// Asks every restic child that a run is waiting for to stop (SIGINT, on which
// restic releases its repository lock), and every one started later. For the
// end of the program; any thread may call it.
void interrupt_backups();

}  // namespace vandrel::app
