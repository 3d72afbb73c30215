// The metrics file's text and its replacement.
#include "app/alerts/metrics.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "app/config/error.h"
#include "base/app_identity.h"
#include "base/log.h"
#include "tuf/storage.h"

namespace vandrel::app {
namespace {

// Renders the state of the agent and its repositories as Prometheus text and writes it to a file.
// render_metrics() walks the health entries once and spreads each one's values over the metric
// families, then writes family after family, because the format wants the samples of a metric
// together. The run facts are matched to a health entry by name and URL and fill in what the
// health state lacks. Rendering has no side effects; only write_metrics_file() touches the disk.
std::string number(double value) {
  char buf[64];
  // Gives the shortest text that reads back as the same double, with a point whatever the locale.
  // No terminating zero is written, hence the explicit end.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

std::string seconds_of(WallTime t) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// One metric family: its HELP and TYPE lines, then its samples; a family
// without samples is left out.
class Family {
 public:
  // Both texts go out unescaped, so they must hold no line feed or backslash.
  Family(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  // `labels` is finished text whose values the caller has escaped; empty means no braces. The
  // label repo="docs" with the value 0 gives a line such as vandrel_backup_overdue{repo="docs"} 0.
  void add(const std::string& labels, const std::string& value) {
    samples_ += name_;
    if (!labels.empty()) samples_ += "{" + labels + "}";
    samples_ += " " + value + "\n";
  }
  void write(std::string& out) const {
    if (samples_.empty()) return;
    out += "# HELP " + name_ + " " + help_ + "\n";
    out += "# TYPE " + name_ + " gauge\n";
    out += samples_;
  }

 private:
  std::string name_, help_, samples_;
};

// The result points into `runs` and is valid only as long as that vector is unchanged. Null means
// that no run facts exist for the repository.
const RunFacts* facts_for(const std::vector<RunFacts>& runs, const RepoHealth& h) {
  auto it = std::find_if(runs.begin(), runs.end(),
                         [&](const RunFacts& f) { return f.name == h.name && f.url == h.url; });
  return it == runs.end() ? nullptr : &*it;
}

}  // namespace

// Backslash, double quote and line feed are the characters the format wants escaped in a label
// value. A single pass over the input keeps the added backslashes from being escaped again: a\b
// becomes a\\b.
std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string render_metrics(const MetricsInput& input) {
  Family build("vandrel_build_info", "The agent's version; always 1.");
  build.add("version=\"" + escape_label_value(APP_VERSION) + "\"", "1");
  Family update("vandrel_update_check_last_success_timestamp_seconds",
                "Unix time of the last update check that succeeded.");
  // Without a successful check the family stays empty and is left out, so no false time such as 0
  // appears.
  if (input.last_update_check) update.add("", seconds_of(*input.last_update_check));
  Family written("vandrel_metrics_written_timestamp_seconds",
                 "Unix time at which the agent wrote this file.");
  written.add("", seconds_of(input.now));

  Family interval("vandrel_backup_interval_seconds", "The repository's backup interval.");
  Family last_run("vandrel_backup_last_run_timestamp_seconds",
                  "Unix time at which the repository's last backup run started.");
  Family last_success("vandrel_backup_last_success_timestamp_seconds",
                      "Unix time of the repository's last successful backup run.");
  Family status("vandrel_backup_last_run_status",
                "How the repository's last backup run ended: 0 success, 1 warnings, 2 failed.");
  Family duration("vandrel_backup_last_run_duration_seconds",
                  "How long the repository's last backup run took.");
  Family added("vandrel_backup_last_run_data_added_bytes",
               "Bytes that the repository's last backup added, from restic's summary.");
  Family files("vandrel_backup_last_run_files_new",
               "New files in the repository's last backup, from restic's summary.");
  Family overdue("vandrel_backup_overdue",
                 "1 while the repository's last successful backup is overdue, else 0.");
  // Maintenances and checks, for entries that have them, once one has run.
  Family maintenance_run("vandrel_maintenance_last_run_timestamp_seconds",
                         "Unix time at which the repository's last maintenance started.");
  Family maintenance_status("vandrel_maintenance_last_run_status",
                            "How the repository's last maintenance ended: 0 success, 2 failed.");
  Family check_run("vandrel_check_last_run_timestamp_seconds",
                   "Unix time at which the repository's last check started.");
  Family check_status("vandrel_check_last_run_status",
                      "How the repository's last check ended: 0 success, 2 failed.");

  for (const auto& health : input.health) {
    const std::string label = "repo=\"" + escape_label_value(health.name) + "\"";
    const RunFacts* facts = facts_for(input.runs, health);
    // A copy, because the interval from the run facts replaces the stored one, and is_overdue()
    // below must judge by the same interval that is exported.
    RepoHealth h = health;
    if (facts) h.interval_minutes = facts->interval_minutes;
    // Minutes become seconds: 2.5 gives 150. An interval of 0 or less gives no sample.
    if (h.interval_minutes > 0) interval.add(label, number(h.interval_minutes * 60));
    if (h.last_success) last_success.add(label, seconds_of(*h.last_success));
    // A failure the ledger has not seen (a state file older than it) still
    // counts as the last run's status.
    if (facts && facts->last_run) {
      last_run.add(label, seconds_of(*facts->last_run));
      // The enum's numeric values are the exported ones, so they must stay in line with the help
      // text: 0 success, 1 warnings, 2 failed. A failure in the health state overrides them.
      status.add(label,
                 h.last_run_failed ? "2" : std::to_string(static_cast<int>(facts->last_status)));
      duration.add(label, number(facts->duration_seconds));
      // A figure that is absent gets no sample, which keeps "unknown" apart from a real 0.
      if (facts->data_added) added.add(label, std::to_string(*facts->data_added));
      if (facts->files_new) files.add(label, std::to_string(*facts->files_new));
    } else if (h.last_run_failed) {
      status.add(label, "2");
    }
    // The stored flag or a fresh calculation is enough, so the value turns to 1 as soon as the
    // time is up, even if the flag has not been set yet.
    overdue.add(label, h.overdue || is_overdue(h, input.now) ? "1" : "0");
    if (h.maintenance.last_run) {
      maintenance_run.add(label, seconds_of(*h.maintenance.last_run));
      // Maintenance and checks know no warnings, so 1 does not occur here.
      maintenance_status.add(label, h.maintenance.failed ? "2" : "0");
    }
    if (h.check.last_run) {
      check_run.add(label, seconds_of(*h.check.last_run));
      check_status.add(label, h.check.failed ? "2" : "0");
    }
  }

  std::string out;
  // This list fixes the order in the file. A new family must be added here as well, or its samples
  // are collected and never written.
  for (const Family* f :
       {&build, &update, &written, &interval, &last_run, &last_success, &status, &duration, &added,
        &files, &overdue, &maintenance_run, &maintenance_status, &check_run, &check_status})
    f->write(out);
  return out;
}

void write_metrics_file(const std::filesystem::path& file, const std::string& text) {
  // A failed write ends as an ERROR record and does not reach the caller, so metrics cannot make a
  // backup run fail.
  try {
    tuf::write_file_atomic(file, text);
  } catch (const std::exception& e) {
    log::app().error("Konnte Metrikdatei " + file.string() + " nicht schreiben\n" + e.what());
  }
}

}  // namespace vandrel::app
