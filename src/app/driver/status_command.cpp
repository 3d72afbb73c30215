// --status from the state files.
#include "app/driver/status_command.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "app/alerts/repo_health.h"
#include "app/alerts/run_ledger.h"

namespace vandrel::app {
namespace {

// Turns the saved repository health and the run ledger into one text line per repository and an
// exit status. print_status pairs each health entry with the ledger entry of the same name and
// URL, status_line judges and words the pair, and the worst state becomes the return value. The
// ledger is optional: without a matching entry a line rests on the health record alone.
const char* state_word(int state) {
  switch (state) {
    case kStatusOk:
      return "OK";
    case kStatusWarning:
      return "WARNING";
    case kStatusCritical:
      return "CRITICAL";
    default:
      return "UNKNOWN";
  }
}

std::string status_line(RepoHealth health, const RunFacts* facts, WallTime now, int& state) {
  // The ledger's interval must be in place before is_overdue judges the record. health is a copy,
  // so the caller's entry keeps its own value.
  if (facts) health.interval_minutes = facts->interval_minutes;
  const bool overdue = health.overdue || is_overdue(health, now);
  state = kStatusOk;
  if (facts && facts->last_status == RunStatus::warnings) state = kStatusWarning;
  // Assigned last, so a failed or overdue repository is CRITICAL even if its last run also had
  // warnings.
  if (health.last_run_failed || overdue) state = kStatusCritical;

  std::string line = std::string(state_word(state)) + " " + health.name + ": last success ";
  line += health.last_success ? format_time(*health.last_success) : "never";
  line += "; last failure ";
  if (facts && facts->last_failure) {
    line += format_time(*facts->last_failure);
    if (!facts->last_failure_reason.empty()) line += " (" + facts->last_failure_reason + ")";
  } else if (health.last_run_failed) {
    line += "in the last run (" + health.failure + ")";
  } else {
    line += "none";
  }
  if (facts && facts->last_status == RunStatus::warnings) line += "; last run with warnings";
  line += overdue ? "; overdue" : "; not overdue";
  line += "; next due ";
  // A last run at 10:00 with an interval of 90 minutes is next due at 11:30, and from 11:30 on the
  // line says "now". Without a last run or a positive interval there is nothing to count from.
  if (facts && facts->last_run && facts->interval_minutes > 0) {
    const auto next = *facts->last_run +
                      std::chrono::duration_cast<WallTime::duration>(
                          std::chrono::duration<double, std::ratio<60>>(facts->interval_minutes));
    line += next <= now ? std::string("now") : format_time(next);
  } else {
    line += "unknown";
  }
  return line;
}

}  // namespace

int print_status(const StatusFiles& files, WallTime now, std::ostream& out) {
  std::optional<std::vector<RepoHealth>> health;
  std::optional<LedgerFile> runs;
  // A ledger that throws while being read makes the whole answer UNKNOWN, whereas one that yields
  // no value is accepted below.
  try {
    health = read_health_file(files.health);
    runs = read_ledger_file(files.runs);
  } catch (const std::exception& e) {
    out << "UNKNOWN: the backup state cannot be read: " << e.what() << '\n' << std::flush;
    return kStatusUnknown;
  }
  if (!health || health->empty()) {
    out << "UNKNOWN: no backup state in " << files.health.string()
        << " (no agent has run in this working directory yet)\n"
        << std::flush;
    return kStatusUnknown;
  }
  int worst = kStatusOk;
  for (const auto& h : *health) {
    const RunFacts* facts = nullptr;
    if (runs) {
      auto it = std::find_if(runs->repositories.begin(), runs->repositories.end(),
                             [&](const RunFacts& f) { return f.name == h.name && f.url == h.url; });
      if (it != runs->repositories.end()) facts = &*it;
    }
    int state;
    out << status_line(h, facts, now, state) << '\n';
    // The maximum works because the constants rise with severity: 0, 2 and 1 give 2.
    worst = std::max(worst, state);
  }
  out << std::flush;
  return worst;
}

}  // namespace vandrel::app
