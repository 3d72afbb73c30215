// --status: the state of the working directory's backups, read from the
// state files beside the log, for an administrator at a shell and for
// monitoring that calls plugins. It starts nothing and takes no lock, so it
// answers while an agent runs (the files are only ever replaced whole).
#pragma once

#include <filesystem>
#include <ostream>

#include "app/alerts/alert_mail.h"

namespace vandrel::app {

// The exit statuses of monitoring plugins.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusWarning = 1;
inline constexpr int kStatusCritical = 2;
inline constexpr int kStatusUnknown = 3;

struct StatusFiles {
  std::filesystem::path health = "../backup_state.json";
  std::filesystem::path runs = "../backup_runs.json";
};

// Writes one line per repository to `out`: its state word (OK, WARNING,
// CRITICAL), its name, the last success, the last failure and its reason,
// whether it is overdue, and when it is next due. Returns the worst state:
// 0 all well, 1 a run with warnings, 2 a failed last run or an overdue
// repository; 3 when no state can be read (no file yet, or a broken one).
int print_status(const StatusFiles& files, WallTime now, std::ostream& out);

}  // namespace vandrel::app
