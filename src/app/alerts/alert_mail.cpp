// Subjects and bodies of the failure, warnings and overdue mails.
#include "app/alerts/alert_mail.h"

#include <cstdio>

#include "app/settings.h"
#include "base/text.h"

namespace vandrel::app {
namespace {

// Builds the German subjects and plain-text bodies of the alert mails, along with the text helpers
// they need. A body starts with head(), gains its facts as indented lines and closes with a bare
// indent that has no line feed. For a failure, last_lines() first cuts restic's output to the
// mail's cap and add_indented() then sets it in; the warnings body takes a WarningLines that is
// already trimmed and bounded. Nothing here sends, logs or keeps state between calls.
constexpr std::string_view kIndent = "    ";

// Each line of `text` as a line of the body, indented like the others.
void add_indented(std::string& body, std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // Output with CRLF line ends would otherwise carry a carriage return into a body that uses
    // line feeds only.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    body += kIndent;
    body += line;
    body += '\n';
    // Text without a final line feed ends here. Without the break, npos + 1 wraps to 0, nothing
    // would be removed and the loop would never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string head(std::string_view repo_name) {
  std::string body;
  body += "    Software Version: " + std::string(APP_VERSION) + "\n";
  body += "    Repository: " + std::string(repo_name) + "\n";
  body += "\n";
  return body;
}

}  // namespace

std::string minutes_text(double minutes) {
  char buf[64];
  // %g drops trailing zeros and keeps six significant digits: 60.0 gives "60", 2.5 gives "2.5",
  // and 1000000 would give "1e+06".
  std::snprintf(buf, sizeof buf, "%g", minutes);
  return buf;
}

std::string format_time(WallTime t) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 still splits into a day and a
  // non-negative time of day: one second before the epoch is 23:59:59 of the day before.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()));
  return buf;
}

std::string last_lines(std::string_view text, std::size_t max_bytes) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.size() <= max_bytes) return std::string(text);
  // With "ab\ncd\nef" and a cap of 4 the tail is "d\nef", which starts inside a line and is cut to
  // "ef". A cap of 5 gives "cd\nef", which follows a line feed and stays whole. The text is longer
  // than the cap here, so the index before the tail exists.
  auto tail = text.substr(text.size() - max_bytes);
  // Start at a whole line, unless the last line alone is longer than the cap.
  const bool at_line_start = text[text.size() - max_bytes - 1] == '\n';
  if (auto nl = tail.find('\n'); !at_line_start && nl != std::string_view::npos)
    tail.remove_prefix(nl + 1);
  return std::string(tail);
}

WarningLines warning_lines(std::string_view error_output, std::size_t max_lines,
                           std::size_t max_bytes) {
  WarningLines out;
  std::size_t bytes = 0;
  while (!error_output.empty()) {
    // A lone carriage return ends a line too. CRLF therefore yields an extra empty piece, which
    // the blank check below drops without counting it.
    auto nl = error_output.find_first_of("\r\n");
    auto line = trim(error_output.substr(0, nl));
    error_output.remove_prefix(nl == std::string_view::npos ? error_output.size() : nl + 1);
    if (line.empty()) continue;
    // A line that does not fit is counted, but a later, shorter one may still be listed. With a
    // cap of 10 bytes, lines of 6, 5 and 4 bytes give the first and the third, and omitted is 1.
    if (out.lines.size() < max_lines && bytes + line.size() <= max_bytes) {
      out.lines.emplace_back(line);
      bytes += line.size();
    } else {
      ++out.omitted;
    }
  }
  return out;
}

std::string failure_subject(std::string_view repo_name) {
  return "Backup fehlgeschlagen: " + std::string(repo_name);
}

std::string failure_body(const RunFailure& failure) {
  std::string body = head(failure.repo_name);
  // A status of 0 is still a status and is printed as "0"; "(keiner)" stands only for an empty
  // optional.
  body += "    Returncode: " +
          (failure.return_code ? std::to_string(*failure.return_code) : "(keiner)") + "\n";
  body += "    Zeitpunkt: " + format_time(failure.when) + "\n";
  body += "    Fehler: " + failure.reason + "\n";
  body += "\n";
  body += "    Letzte Fehlerausgabe von restic:\n";
  const std::string tail = last_lines(failure.error_output, kMailErrorOutputBytes);
  // Output of nothing but white space counts as none, so the heading is not followed by blank
  // lines.
  if (trim(tail).empty()) {
    body += "    (keine)\n";
  } else {
    add_indented(body, tail);
  }
  body += kIndent;
  return body;
}

std::string maintenance_failure_subject(std::string_view repo_name) {
  return "Wartung fehlgeschlagen: " + std::string(repo_name);
}

std::string check_failure_subject(std::string_view repo_name) {
  return "Prüfung fehlgeschlagen: " + std::string(repo_name);
}

std::string warnings_subject(std::string_view repo_name) {
  return "Backup mit Warnungen: " + std::string(repo_name);
}

std::string warnings_body(std::string_view repo_name, std::string_view snapshot_id,
                          const WarningLines& warnings, WallTime when) {
  std::string body = head(repo_name);
  body += "    Snapshot ID: " + std::string(snapshot_id) + "\n";
  body += "    Zeitpunkt: " + format_time(when) + "\n";
  body += "\n";
  body += "    restic hat nicht alles gesichert:\n";
  for (const auto& line : warnings.lines) body += "    " + line + "\n";
  if (warnings.omitted > 0)
    body += "    (" + std::to_string(warnings.omitted) + " weitere Zeilen ausgelassen)\n";
  body += kIndent;
  return body;
}

std::string overdue_subject(std::string_view repo_name) {
  return "Backup überfällig: " + std::string(repo_name);
}

std::string overdue_body(std::string_view repo_name, std::optional<WallTime> last_success,
                         WallTime tracked_since, double interval_minutes, WallTime now) {
  std::string body = head(repo_name);
  // Without a success, the start of tracking is named instead, so the reader sees how long none
  // has been recorded.
  if (last_success) {
    body += "    Letztes erfolgreiches Backup: " + format_time(*last_success) + "\n";
  } else {
    body += "    Letztes erfolgreiches Backup: keines seit " + format_time(tracked_since) + "\n";
  }
  body += "    Intervall: " + minutes_text(interval_minutes) + " min\n";
  body += "    Zeitpunkt: " + format_time(now) + "\n";
  body += kIndent;
  return body;
}

}  // namespace vandrel::app
