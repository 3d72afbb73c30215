// The mails that tell the administrator a backup went wrong, beside the
// report: a failed run, a run whose restic skipped data, and a repository
// whose last good backup is too old. Plain text in the report's style: lines
// of four leading spaces, line feeds only, the software version first.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::app {

using WallTime = std::chrono::system_clock::time_point;

// The most of restic's error output that one mail or log record carries.
inline constexpr std::size_t kMailErrorOutputBytes = 4 * 1024;
// The most warning lines listed, and their bytes.
inline constexpr std::size_t kWarningLines = 40;
inline constexpr std::size_t kWarningBytes = 4 * 1024;

// "2026-12-18 19:40:05 UTC".
std::string format_time(WallTime t);

// The last whole lines of `text` within `max_bytes`, without a trailing line
// end. A single last line longer than the cap keeps its end.
std::string last_lines(std::string_view text, std::size_t max_bytes);

// restic's warnings: the non-blank lines of its error output, white space at
// both ends removed, at most `max_lines` and `max_bytes`; `omitted` counts
// the lines left out.
struct WarningLines {
  std::vector<std::string> lines;
  std::size_t omitted = 0;
};
WarningLines warning_lines(std::string_view error_output, std::size_t max_lines = kWarningLines,
                           std::size_t max_bytes = kWarningBytes);

// A run that failed: it ended without a summary, restic's exit status was
// not 0, restic stopped writing and was stopped, or the run itself failed.
struct RunFailure {
  std::string repo_name;
  // restic's exit status; negative: the signal that ended it. None: the run
  // failed before restic's backup had ended.
  std::optional<int> return_code;
  std::string reason;  // one line, German, what went wrong
  WallTime when;
  std::string error_output;  // restic's error output, secrets already removed
};

std::string failure_subject(std::string_view repo_name);  // "Backup fehlgeschlagen: <name>"
std::string failure_body(const RunFailure& failure);

// A failed maintenance or check, whose body is a failure_body: "Wartung
// fehlgeschlagen: <name>", "Prüfung fehlgeschlagen: <name>".
std::string maintenance_failure_subject(std::string_view repo_name);
std::string check_failure_subject(std::string_view repo_name);

std::string warnings_subject(std::string_view repo_name);  // "Backup mit Warnungen: <name>"
std::string warnings_body(std::string_view repo_name, std::string_view snapshot_id,
                          const WarningLines& warnings, WallTime when);

// Minutes as the mails write them, in the shortest form: "60", "2.5".
std::string minutes_text(double minutes);

std::string overdue_subject(std::string_view repo_name);  // "Backup überfällig: <name>"
// `last_success` none: no successful backup since `tracked_since`.
std::string overdue_body(std::string_view repo_name, std::optional<WallTime> last_success,
                         WallTime tracked_since, double interval_minutes, WallTime now);

}  // namespace vandrel::app
