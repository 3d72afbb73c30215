// What a fleet's monitoring learns from this agent, beside the mails: after
// each backup run (and each skipped one) and each update check, the run
// ledger, the heartbeat pings of the entry's PING_URL and the metrics file
// of METRICS_FILE. The driver calls it at a run's start and end; none of it
// ever fails a run.
//
// Threads: every call may come from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/alerts/heartbeat.h"
#include "app/alerts/repo_health.h"
#include "app/alerts/run_ledger.h"
#include "app/run/backup.h"

namespace vandrel::app {

// How a run ended, in the metrics' numbers: failed without a summary, with
// an exit status other than 0, stopped for silence or failed on its own
// side; with warnings when restic's error output holds warning lines.
RunStatus run_status(const RunOutcome& outcome);

class Monitor {
 public:
  struct Edges {
    HealthBook* book = nullptr;   // the program's; required
    RunLedger* ledger = nullptr;  // the program's; required
    PingEdges ping;
  };

  explicit Monitor(Edges edges);

  // From METRICS_FILE; none writes no metrics. Call before the first run.
  void set_metrics_file(std::optional<std::filesystem::path> file);

  // A run is about to start restic: the start ping.
  void run_starting(const RepoConfig& repo);
  // The run's end, after its records and mails (announce_run_end): the
  // ledger, the success or fail ping (with the report's text), the overdue
  // ping, the metrics.
  void run_ended(const RepoConfig& repo, const RunOutcome& outcome, WallTime started,
                 const std::string& report_text);
  // A run that threw instead of ending: counted as a failed run.
  void run_threw(const RepoConfig& repo, WallTime started, const std::string& reason);
  // A run skipped as the previous one still went on, after the overdue rule
  // has been applied: the overdue ping, the metrics.
  void run_skipped(const RepoConfig& repo);
  void update_check_succeeded();
  // Writes the metrics file now (when there is one).
  void write_metrics();
  WallTime now() const;
  HealthBook& book() const;

 private:
  RunLedger& ledger() const;
  std::optional<RepoHealth> health_of(const RepoConfig& repo) const;
  // Whether the repository has become overdue since it was last looked at
  // (overdue already at the first look counts as told: before a restart).
  bool newly_overdue(const RepoConfig& repo);

  Edges edges_;
  std::mutex mutex_;
  std::optional<std::filesystem::path> metrics_file_;
  // Per repository (name, URL): whether it was overdue when last looked at.
  std::map<std::pair<std::string, std::string>, bool> overdue_seen_;
};

// Runs one backup job's run: the start ping, backup() with `edges`, its
// report mailed (send_report unless `edges.report` says otherwise), and its
// end through announce_run_end with the monitor's book (unless `edges.ended`
// says otherwise) and the monitor. A run that throws counts as
// failed for the monitor, and the exception goes on.
void monitored_backup(const RepoConfig& repo, BackupEdges edges, Monitor& monitor);

}  // namespace vandrel::app
