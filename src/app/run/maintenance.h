// The runs that keep a repository healthy besides its backups: a
// maintenance (restic's forget with the entry's keep policy and --prune) and
// a check (restic's check, with part of the data read where the entry asks).
// Each is driven like a backup: restic's unlock first, then the command, with
// the entry's environment, both under the stall watch. What restic reports
// is read from its output: the snapshots kept and removed and the data
// pruned, or the check's verdict.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"
#include "app/config/maintenance_config.h"
#include "app/run/backup.h"
#include "process/process.h"
#include "scheduler/clock.h"

namespace vandrel::app {

// "maintenance" / "check": the job's name begins with it.
std::string_view upkeep_job_word(Upkeep kind);

// How long a restic that knows --retry-lock waits for a lock held elsewhere:
// five minutes, and never as long as the stall watch's silence (restic says
// nothing while it waits), so that a lock held elsewhere ends as restic's
// own failure. None: no waiting.
std::optional<std::chrono::seconds> retry_lock_wait(scheduler::Duration stall_timeout);

// The command lines. `restic` is the executable; `retry_lock`, when given,
// adds restic's --retry-lock with that wait; `repository` names the
// repository (place_repository), by default "-r" and REPO_URL.
std::vector<std::string> forget_command(
    const RepoConfig& repo, const KeepPolicy& keep, const std::string& restic,
    std::optional<std::chrono::seconds> retry_lock,
    const std::optional<std::vector<std::string>>& repository = std::nullopt);
std::vector<std::string> check_command(
    const RepoConfig& repo, const std::optional<std::string>& read_data_subset,
    const std::string& restic, std::optional<std::chrono::seconds> retry_lock,
    const std::optional<std::vector<std::string>>& repository = std::nullopt);

// Whether a restic of this version has --retry-lock (from 0.16.0 on); an
// unknown one counts as one without.
bool knows_retry_lock(const std::optional<ResticVersion>& version);

// What restic's forget reported: its JSON (one line, a list of snapshot
// groups with "keep" and "remove" lists) and the text of the prune that
// followed.
struct ForgetReport {
  std::optional<std::size_t> kept, removed;  // none: restic's JSON was not read
  std::string pruned;  // prune's "total prune" figure ("6 blobs / 1.652 KiB"); empty: none
};

// Reads restic's standard output chunk by chunk, keeping the JSON line up to
// a cap and the prune's last lines.
class ForgetOutput {
 public:
  void feed(std::string_view chunk);
  ForgetReport finish();

 private:
  void line_done();
  std::string json_;
  bool json_line_ = false, json_too_long_ = false, at_line_start_ = true;
  std::string line_;  // the current text line (not JSON)
  std::string pruned_;
};

// restic check's verdict from its standard output: the last line that is no
// progress line ("no errors were found"), and the part of the data read
// ("read 5.0% of data packs") where restic says one.
struct CheckReport {
  std::string verdict;
  std::string data_read;
};
CheckReport read_check_output(std::string_view output);

// What a maintenance or check came to.
struct UpkeepOutcome {
  Upkeep kind = Upkeep::maintenance;
  bool restic_ended = false;  // restic's command ran and ended: `status` is its exit status
  int status = 0;
  // The run failed on its own side (a value it refuses, a restic that
  // cannot be started): the failure's description, secrets masked.
  std::string error;
  bool stopped = false;  // the program was stopping: neither success nor failure
  std::optional<double> stalled_minutes;
  std::string error_output;  // restic's last error lines, printable, secrets masked
  // What restic reported, one line, for the records and the report mail.
  std::string result;
  ForgetReport forget;  // a maintenance's figures

  bool succeeded() const {
    return restic_ended && status == 0 && !stalled_minutes && error.empty() && !stopped;
  }
};

// The edges of a run, replaceable in tests.
struct UpkeepEdges {
  std::function<process::Child(const process::Options&)> start = process::start;
  std::function<process::Environment()> base_environment = process::current_environment;
  std::optional<std::string> restic;                 // empty: this platform's restic_binary()
  std::optional<scheduler::Duration> stall_timeout;  // STALL_TIMEOUT; empty: its default
  std::shared_ptr<scheduler::Clock> stall_clock;     // empty: stall_clock()
  // Keeps a child for the program's stop while it runs: called with each
  // child once started; what it returns is called before the child goes.
  // Empty: the child is not kept. Whether the program is stopping; empty: no.
  std::function<std::function<void()>(process::Child&)> keep;
  std::function<bool()> stopping;
};

// Runs one maintenance or check of `repo` by `plan`. Never throws: every
// failure is in the outcome.
UpkeepOutcome run_upkeep(const RepoConfig& repo, const MaintenancePlan& plan, Upkeep kind,
                         const UpkeepEdges& edges = {});

}  // namespace vandrel::app
