// The metrics file: the state of this agent's backups and updates in the
// Prometheus text exposition format (version 0.0.4), for node_exporter's
// textfile collector or any other scraper of such files. It is replaced
// whole (a temporary file in the same folder, then a rename), so that a
// reader never sees half of it; the temporary file's name does not end in
// ".prom", which the textfile collector reads.
//
// The file is the optional top-level setting METRICS_FILE of config.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/alerts/repo_health.h"
#include "app/alerts/run_ledger.h"
#include "app/config/config.h"

namespace vandrel::app {

// Everything the file shows, at the moment `now`: per repository its
// backups' state and last run, and its last maintenance and check where it
// has them; per agent its version and last successful update check.
struct MetricsInput {
  std::vector<RepoHealth> health;
  std::vector<RunFacts> runs;
  std::optional<WallTime> last_update_check;
  WallTime now;
};

// The text of the file. Only names, times, counts and states: never a value
// of the configuration other than REPO_NAME, and no secret.
std::string render_metrics(const MetricsInput& input);

// A label value as the format writes it between its double quotes.
std::string escape_label_value(std::string_view value);

// Replaces `file` with `text`. A failure is logged (ERROR) and not passed on:
// the backups go on without their metrics.
void write_metrics_file(const std::filesystem::path& file, const std::string& text);

}  // namespace vandrel::app
