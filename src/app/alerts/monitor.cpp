// The monitor: ledger, pings and metrics after each run.
#include "app/alerts/monitor.h"

#include "app/alerts/alert_mail.h"
#include "app/alerts/metrics.h"
#include "app/alerts/report.h"
#include "app/alerts/run_alerts.h"
#include "app/config/config.h"
#include "app/run/repo_address.h"

namespace vandrel::app {
namespace {

// The repository as the health book knows it: the address without its
// credentials.
std::pair<std::string, std::string> key_of(const RepoConfig& repo) {
  return {repo.name_text, address_without_credentials(repo.url_text)};
}

}  // namespace

RunStatus run_status(const RunOutcome& outcome) {
  if (!outcome.summary || outcome.without_status || outcome.status != 0 ||
      outcome.stalled_minutes || !outcome.error.empty())
    return RunStatus::failed;
  if (!warning_lines(outcome.error_output).lines.empty()) return RunStatus::warnings;
  return RunStatus::success;
}

Monitor::Monitor(Edges edges) : edges_(std::move(edges)) {}

HealthBook& Monitor::book() const { return *edges_.book; }
RunLedger& Monitor::ledger() const { return *edges_.ledger; }

WallTime Monitor::now() const { return book().now(); }

void Monitor::set_metrics_file(std::optional<std::filesystem::path> file) {
  std::lock_guard lock(mutex_);
  metrics_file_ = std::move(file);
}

std::optional<RepoHealth> Monitor::health_of(const RepoConfig& repo) const {
  const auto key = key_of(repo);
  return book().find(key.first, key.second);
}

bool Monitor::newly_overdue(const RepoConfig& repo) {
  const auto health = health_of(repo);
  const bool overdue = health && health->overdue;
  std::lock_guard lock(mutex_);
  auto [it, first] = overdue_seen_.try_emplace(key_of(repo), overdue);
  // Overdue already when first seen: told before a restart.
  if (first) return false;
  const bool became = overdue && !it->second;
  it->second = overdue;
  return became;
}

void Monitor::run_starting(const RepoConfig& repo) {
  newly_overdue(repo);  // what it is now is what later runs compare with
  ping(repo, PingKind::start, {}, edges_.ping);
}

void Monitor::run_ended(const RepoConfig& repo, const RunOutcome& outcome, WallTime started,
                        const std::string& report_text) {
  // A run ended by the program's stop is neither a success nor a failure.
  if (outcome.stopped) {
    write_metrics();
    return;
  }
  RunRecord record;
  record.started = started;
  record.ended = book().now();
  record.status = run_status(outcome);
  record.data_added = outcome.data_added;
  record.files_new = outcome.files_new;
  if (record.status == RunStatus::failed) {
    if (auto h = health_of(repo); h && h->last_run_failed) record.failure_reason = h->failure;
  }
  ledger().run_ended(repo, record);
  // A failed run that made the repository overdue is told once: its fail
  // ping says both.
  newly_overdue(repo);
  if (record.status == RunStatus::failed)
    ping(repo, PingKind::fail, {}, edges_.ping);
  else
    ping(repo, PingKind::success, report_text, edges_.ping);
  write_metrics();
}

void Monitor::run_threw(const RepoConfig& repo, WallTime started, const std::string& reason) {
  RunRecord record;
  record.started = started;
  record.ended = book().now();
  record.status = RunStatus::failed;
  record.failure_reason = reason;
  ledger().run_ended(repo, record);
  newly_overdue(repo);
  ping(repo, PingKind::fail, {}, edges_.ping);
  write_metrics();
}

void Monitor::run_skipped(const RepoConfig& repo) {
  if (newly_overdue(repo)) ping(repo, PingKind::fail, {}, edges_.ping);
  write_metrics();
}

void Monitor::update_check_succeeded() {
  ledger().update_check_succeeded(book().now());
  write_metrics();
}

void Monitor::write_metrics() {
  std::optional<std::filesystem::path> file;
  {
    std::lock_guard lock(mutex_);
    file = metrics_file_;
  }
  if (!file) return;
  MetricsInput input;
  // Several runs may end at once: one write at a time, each of the newest
  // state, so that the last one written is never older than another.
  static std::mutex writing;
  std::lock_guard lock(writing);
  input.health = book().states();
  input.runs = ledger().states();
  input.last_update_check = ledger().last_update_check();
  input.now = book().now();
  write_metrics_file(*file, render_metrics(input));
}

void monitored_backup(const RepoConfig& repo, BackupEdges edges, Monitor& monitor) {
  const WallTime started = monitor.now();
  monitor.run_starting(repo);
  bool ended = false;
  std::string report_text;
  auto send = edges.report;
  edges.report = [&report_text, send](const RepoConfig& r, const Json& summary, int status) {
    if (send)
      send(r, summary, status);
    else
      send_report(r, summary, status);
    // The real report has built the same text already; a stand-in report
    // may have been given a summary from which none can be built.
    try {
      report_text = report_body(summary, status);
    } catch (const Error&) {
    }
  };
  auto then = edges.ended;
  edges.ended = [&](const RepoConfig& r, const RunOutcome& outcome) {
    ended = true;
    if (then)
      then(r, outcome);
    else
      announce_run_end(monitor.book(), r, outcome);
    monitor.run_ended(r, outcome, started, report_text);
  };
  try {
    backup(repo, true, edges);
  } catch (...) {
    if (!ended) monitor.run_threw(repo, started, "Lauf mit einem Fehler abgebrochen");
    throw;
  }
}

}  // namespace vandrel::app
