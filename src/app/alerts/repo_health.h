// How each repository's backups are doing: when its last successful run
// was, whether its last run failed, and whether it is overdue. Kept in a
// small state file beside the log, replaced atomically (one write) whenever
// a run changes what it holds, so that a restart neither forgets an old
// success nor reports an overdue repository twice. A repository that the
// file does not know yet counts from the moment it is first tracked.
// Tracking writes nothing by itself: the start-up sequence saves once when
// the schedule is built, so that a start costs in proportion to the number
// of repositories, not its square.
//
// Threads: every call may come from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/alerts/alert_mail.h"
#include "app/alerts/repo_index.h"
#include "app/config/config.h"
#include "app/config/maintenance_config.h"

namespace vandrel::app {

// A repository's maintenances or checks, for entries that have them.
struct UpkeepHealth {
  std::optional<WallTime> last_run;  // when the last one started
  bool failed = false;               // the last one failed
  std::string result;                // what restic reported, or what went wrong; one line
  // A successful backup ended since the last one started (before the first:
  // at all). Only then is the next one due.
  bool backup_since = false;
};

struct RepoHealth {
  std::string name;  // REPO_NAME
  // REPO_URL without the credentials it may carry; with the name, what
  // identifies the repository.
  std::string url;
  double interval_minutes = 0;
  WallTime tracked_since;
  std::optional<WallTime> last_success;  // a run with a summary and exit status 0
  bool last_run_failed = false;
  std::string failure;   // what went wrong in the last run, one German line
  bool overdue = false;  // reported overdue and not recovered since
  // Found overdue, its mail not yet handed on; not kept in the file, so
  // that a mail that never left is made again after a restart.
  bool overdue_reporting = false;
  UpkeepHealth maintenance, check;

  UpkeepHealth& upkeep(Upkeep kind) { return kind == Upkeep::maintenance ? maintenance : check; }
  const UpkeepHealth& upkeep(Upkeep kind) const {
    return kind == Upkeep::maintenance ? maintenance : check;
  }
};

// Overdue: the last success (or, without one, the start of tracking) lies
// more than three intervals back, and at least an hour.
bool is_overdue(const RepoHealth& health, WallTime now);

// One line per repository in trouble, for the tray's tooltip; empty while
// all is well.
std::vector<std::string> problem_lines(const std::vector<RepoHealth>& states);

class HealthBook {
 public:
  using WallClock = std::function<WallTime()>;
  // Called after every change of what the file holds with the tracked
  // repositories' states, one call at a time, in the order of the changes.
  using Listener = std::function<void(const std::vector<RepoHealth>&)>;
  // Replaces `file` with `content` in one atomic step; throws on failure.
  using FileWriter =
      std::function<void(const std::filesystem::path& file, const std::string& content)>;

  explicit HealthBook(WallClock clock = {}, FileWriter write = {});
  HealthBook(const HealthBook&) = delete;
  HealthBook& operator=(const HealthBook&) = delete;

  // Keeps the state in `file` from now on, starting from what it holds. A
  // missing file is a fresh start; a file that cannot be read or parsed is
  // logged (ERROR) and replaced at the next change. Call before tracking.
  void open(const std::filesystem::path& file);

  // Starts following a repository with its interval in minutes; again for
  // the same repository only updates the interval. Written by save().
  void track(const RepoConfig& repo, double interval_minutes);
  // Writes the file if it lags behind (tracking, or a write that failed).
  void save();

  void run_succeeded(const RepoConfig& repo);
  void run_failed(const RepoConfig& repo, std::string what);

  // A maintenance or check that started at `started` has ended. A success
  // clears its failure; either way the next one waits for a backup.
  void upkeep_ended(const RepoConfig& repo, Upkeep kind, WallTime started, bool succeeded,
                    std::string result);
  // The repository's state (tracked from now on if it was not).
  RepoHealth state(const RepoConfig& repo);

  // Applies the overdue rule now. Returns the repository's state when it
  // has just become overdue (once, until a success clears it), else none.
  // It counts as overdue, in the states and the file, only once
  // overdue_reported() says that its mail has been handed on.
  std::optional<RepoHealth> check_overdue(const RepoConfig& repo);
  // The overdue mail that check_overdue() asked for has been delivered or
  // is held in the outbox. Does nothing after a success came between.
  void overdue_reported(const RepoConfig& repo);

  // The tracked repositories, in the order first tracked.
  std::vector<RepoHealth> states() const;
  // The tracked repository of this name and address (as the file keeps it,
  // without credentials), or none; tracks nothing.
  std::optional<RepoHealth> find(const std::string& name, const std::string& url) const;

  void set_listener(Listener listener);
  WallTime now() const;

 private:
  using Key = RepoIndex<RepoHealth>::Key;
  // With mutex_ held:
  RepoHealth& entry(const RepoConfig& repo);  // tracks if new
  void write();
  // Writes and tells the listener, when `h` no longer is what `before`
  // was in the file, or the file lags behind.
  void changed(std::unique_lock<std::mutex>& lock, const RepoHealth& h, const Json& before);

  WallClock clock_;
  FileWriter write_file_;
  mutable std::mutex mutex_;
  std::mutex notify_mutex_;  // keeps listener calls in order
  std::filesystem::path file_;
  bool unsaved_ = false;          // the file lags behind
  std::size_t written_size_ = 0;  // of the last text made for the file
  RepoIndex<RepoHealth> repos_;   // tracked, and the others the file held
  Listener listener_;
  std::vector<RepoHealth> listened_;  // what the listener is shown; notify_mutex_ held
};

// What a state file holds, read without a book (for --status, while an agent
// may be writing it: the file is only ever replaced whole). None when it is
// missing; throws Error (state_file) when it cannot be read or parsed. The
// interval is not kept in the file and stays 0.
std::optional<std::vector<RepoHealth>> read_health_file(const std::filesystem::path& file);

}  // namespace vandrel::app
