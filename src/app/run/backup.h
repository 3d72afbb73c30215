// One backup of one repository: restic's unlock, then restic's backup with
// JSON output, followed line by line; each summary is logged and reported.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"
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
  // The run failed on its own side, before restic's backup started or while
  // it followed it (a value it refuses, a restic that cannot be started,
  // output it cannot go on from, a summary no report can be made of): the
  // failure's description, secrets masked. Empty: none.
  std::string error;
  // restic's backup did not end (it never started, or the run failed
  // first): `status` means nothing.
  bool without_status = false;
  // The program was stopping when the run ended: the run is neither a
  // success nor a failure, and nothing about it is mailed or kept.
  bool stopped = false;
  // The summary's data_added (bytes) and files_new, where it has them.
  std::optional<std::uint64_t> data_added;
  std::optional<std::uint64_t> files_new;
};

// The restic children of the runs going on, and whether the program is
// stopping. Any thread may call every member.
class RunningBackups {
 public:
  // Starts a child and keeps it until forget(), unless the program is
  // stopping: then nothing is started and the result is empty.
  std::unique_ptr<process::Child> start(
      const std::function<process::Child(const process::Options&)>& starter,
      const process::Options& options);
  // Keeps a child started elsewhere until forget(); one kept while the
  // program is stopping is asked to stop at once.
  void keep(process::Child* child);
  void forget(process::Child* child);
  // The program is stopping: every child kept is asked to stop (SIGINT, on
  // which restic releases its repository lock) and none starts from now on.
  // Only the first call acts.
  void interrupt_all();
  // Ends every child kept at once: for those that ignored interrupt_all().
  void kill_all();
  bool stopping() const;

 private:
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::set<process::Child*> children_;
};

// The edges of a run, replaceable in tests.
struct BackupEdges {
  std::function<process::Child(const process::Options&)> start = process::start;
  // Mails the report of a summary (the driver's send_report). Empty: none.
  std::function<void(const RepoConfig&, const Json&, int)> report;
  std::function<process::Environment()> base_environment = process::current_environment;
  // Where the run's console lines go, whole lines at a time.
  std::function<void(std::string_view text)> print = console::print;
  // The restic executable named in both commands. Empty: this platform's.
  std::optional<std::string> restic;
  // What follows the run's end: the driver's records and mails
  // (announce_run_end). Empty: nothing.
  std::function<void(const RepoConfig&, const RunOutcome&)> ended;
  // Silence after which a restic child is stopped (the configuration's
  // STALL_TIMEOUT). Empty: its default. The watch's clock; empty:
  // stall_clock().
  std::optional<scheduler::Duration> stall_timeout;
  std::shared_ptr<scheduler::Clock> stall_clock;
  // Called once restic's backup has ended, before the report is mailed: the
  // run's costly part is over. May be called more than once.
  std::function<void()> restic_ended;
  // The runs this one is counted with, the program's. Empty: the run is
  // counted alone.
  RunningBackups* running = nullptr;
};

// The environment of both children: `base` with the entry's variables.
process::Environment restic_environment(const RepoConfig& repo, process::Environment base);

// restic's version, the three numbers of what `restic version` prints
// ("restic 0.14.0 compiled with go1.19.8 on linux/amd64"); none when it
// prints something else.
using ResticVersion = std::array<int, 3>;
std::optional<ResticVersion> parse_restic_version(std::string_view version_output);

// What `restic version` says of the executable `restic`, asked once for each
// and kept for the program; none when it says something else (asked again
// next time). `start` starts the child (none: nothing may start, and the
// version is not known); `keep`, where given, is called with it once
// started, and what it returns before the child goes. A child silent for
// half a minute is stopped, on `clock` (empty: stall_clock()).
std::optional<ResticVersion> restic_version(
    const std::string& restic, const process::Environment& env,
    const std::function<std::unique_ptr<process::Child>(const process::Options&)>& start,
    const std::function<std::function<void()>(process::Child&)>& keep,
    const std::shared_ptr<scheduler::Clock>& clock);

// Where restic learns the repository. An address that carries a password,
// or an entry with REST credentials, goes into `env` as RESTIC_REPOSITORY,
// so that no password stands on a command line; a restic older than 0.16.1
// reads REST credentials only from the address, so for it they are put into
// the address (percent-encoded), for a newer one they stay in
// RESTIC_REST_USERNAME / RESTIC_REST_PASSWORD. `version` is asked only for
// that choice. Returns the arguments that name the repository on the
// command line: "-r" and REPO_URL, or none.
std::vector<std::string> place_repository(
    const RepoConfig& repo, process::Environment& env,
    const std::function<std::optional<ResticVersion>()>& version);

// restic's unlock before a run: `repository` as place_repository gave it, in
// `env`. It runs in a process group of its own, so that only the agent
// signals restic: a stop sent to the agent's whole group (a terminal's
// Ctrl+C, a service manager) would otherwise reach restic as well, and
// restic leaves its lock behind when SIGTERM ends it.
process::Options unlock_options(const std::string& restic,
                                const std::vector<std::string>& repository,
                                const process::Environment& env);

// The backup command's argument list; `repository` names the repository
// (place_repository), by default "-r" and REPO_URL.
std::vector<std::string> backup_command(
    const RepoConfig& repo, const std::string& restic, bool windows,
    const std::optional<std::vector<std::string>>& repository = std::nullopt);

// Runs one backup. A summary is reported once restic has ended; restic's
// output goes on being read meanwhile. A restic child silent on both streams
// for the stall timeout is stopped. However the run ends, its end goes to
// `edges.ended`: a run without a summary, with an exit status other than 0,
// stopped for silence, or one that failed on its own side (a bad entry, a
// restic that cannot be started, a line of restic's that is JSON but no
// object) is a failure, which the driver records and mails, as it mails the
// warnings on restic's error output. A run that ends while the program is
// stopping is no failure, and once the stop has come no restic of the run
// starts. Throws only what `edges.ended` throws.
RunOutcome backup(const RepoConfig& repo, bool print_progress, const BackupEdges& edges);

}  // namespace vandrel::app
