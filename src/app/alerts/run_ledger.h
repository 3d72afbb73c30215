// The facts of each repository's last backup run that the monitoring of a
// fleet asks for beside its health: when it started, how it ended, how long
// it took and what it added, and when a run last failed and why; for the
// agent, when its last update check succeeded. Kept in "../backup_runs.json"
// beside the log (replaced atomically), so that --status and the metrics
// file still know them after a restart.
//
// Threads: every call may come from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/alerts/alert_mail.h"
#include "app/alerts/repo_index.h"
#include "app/config/config.h"

namespace vandrel::app {

// How a run ended, in the numbers the metrics and --status use.
enum class RunStatus { success = 0, warnings = 1, failed = 2 };

struct RunFacts {
  std::string name;  // REPO_NAME
  std::string url;   // REPO_URL
  double interval_minutes = 0;
  std::optional<WallTime> last_run;  // when the last run started
  RunStatus last_status = RunStatus::success;
  double duration_seconds = 0;
  std::optional<std::uint64_t> data_added;  // bytes, from the summary
  std::optional<std::uint64_t> files_new;   // from the summary
  std::optional<WallTime> last_failure;     // when the last failed run ended
  std::string last_failure_reason;          // one line, without secrets
};

// What one run came to, as the driver sees its end.
struct RunRecord {
  WallTime started;
  WallTime ended;
  RunStatus status = RunStatus::success;
  std::optional<std::uint64_t> data_added;
  std::optional<std::uint64_t> files_new;
  std::string failure_reason;  // for a failed run
};

class RunLedger {
 public:
  // Keeps the facts in `file` from now on, starting from what it holds. A
  // missing or unreadable file is a fresh start (unreadable: one ERROR).
  void open(const std::filesystem::path& file);

  // Follows a repository with its interval; again only updates it. Written
  // by save(), so that building the schedule costs in proportion to the
  // number of repositories, not its square.
  void track(const RepoConfig& repo, double interval_minutes);
  // Writes the file if it lags behind (tracking, or a write that failed).
  void save();
  void run_ended(const RepoConfig& repo, const RunRecord& record);
  void update_check_succeeded(WallTime when);

  // The tracked repositories, in the order first tracked.
  std::vector<RunFacts> states() const;
  std::optional<WallTime> last_update_check() const;

 private:
  using Key = RepoIndex<RunFacts>::Key;
  RunFacts& entry(const RepoConfig& repo);  // mutex_ held
  void write();                             // mutex_ held

  mutable std::mutex mutex_;
  std::filesystem::path file_;
  bool unsaved_ = false;          // the file lags behind
  std::size_t written_size_ = 0;  // of the last text made for the file
  RepoIndex<RunFacts> repos_;     // tracked, and the others the file held
  std::optional<WallTime> last_update_check_;
};

// The file's contents as --status reads them, without an agent: the
// repositories in file order and the last update check. Throws Error
// (state_file) when the file cannot be read or parsed; none when missing.
struct LedgerFile {
  std::vector<RunFacts> repositories;
  std::optional<WallTime> last_update_check;
};
std::optional<LedgerFile> read_ledger_file(const std::filesystem::path& file);

}  // namespace vandrel::app
