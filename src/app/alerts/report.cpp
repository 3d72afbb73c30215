// Building the report mail and handing it to the outbox.
#include "app/alerts/report.h"

#include <cmath>
#include <limits>

#include "app/alerts/mail_outbox.h"
#include "app/settings.h"
#include "base/app_identity.h"

namespace vandrel::app {
namespace {

const Json& summary_member(const Json& report, const char* name) {
  if (!report.is_object()) throw Error(ErrorKind::report, "backup summary is not a JSON object");
  auto it = report.find(name);
  if (it == report.end())
    throw Error(ErrorKind::report,
                std::string("backup summary: member \"") + name + "\" is missing");
  return *it;
}

// The fraction is cut toward zero: 12.9 gives "12" and -0.5 gives "0". An integer is passed on
// digit for digit and so needs no range check.
std::string whole_seconds(const Json& duration) {
  if (duration.is_number_integer()) return duration.dump();
  if (!duration.is_number_float())
    throw Error(ErrorKind::report,
                "backup summary: member \"total_duration\" is not a number of seconds");
  double seconds = std::trunc(duration.get<double>());
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // along with the infinities. The bound lies below the largest 64-bit integer, about 9.22e18, so
  // the cast that follows is always defined.
  if (!(std::fabs(seconds) < 9.0e18))
    throw Error(ErrorKind::report, "backup summary: member \"total_duration\" is out of range");
  return std::to_string(static_cast<std::int64_t>(seconds));
}

}  // namespace

std::string report_subject(const RepoConfig& repo) { return "Backupreport " + repo_name(repo); }

std::string report_body(const Json& report, int return_code) {
  // Every member is looked up before any text is made, so that a missing
  // one is named whatever the order.
  const Json& snapshot_id = summary_member(report, "snapshot_id");
  const Json& files_new = summary_member(report, "files_new");
  const Json& files_changed = summary_member(report, "files_changed");
  const Json& dirs_new = summary_member(report, "dirs_new");
  const Json& dirs_unmodified = summary_member(report, "dirs_unmodified");
  // Converted here and not where the line is made, so that a duration of the wrong type also
  // throws before any text exists.
  std::string seconds = whole_seconds(summary_member(report, "total_duration"));
  std::string body;
  body += "    Software Version: " + std::string(APP_VERSION) + "\n";
  body += "    Snapshot ID: " + text_form(snapshot_id) + "\n";
  body += "\n";
  body += "    Returncode: " + std::to_string(return_code) + "\n";
  body += "\n";
  body += "    Dateien hinzugefüt: " + text_form(files_new) + "\n";
  body += "    Dateien verändert: " + text_form(files_changed) + "\n";
  body += "    Neue Verzeichnisse: " + text_form(dirs_new) + "\n";
  body += "    Veränderte Verzeichnisse: " + text_form(dirs_unmodified) + "\n";
  body += "    Backupdauer: " + seconds + " s\n";
  body += "    ";
  return body;
}

// Subject and body are both complete before the outbox is involved, so an entry without a name or
// a faulty summary throws to the caller and mails nothing.
void send_report(const RepoConfig& repo, const Json& report, int return_code,
                 const MailSender& sender) {
  const std::string subject = report_subject(repo);
  const std::string body = report_body(report, return_code);
  post_mail(MailKind::report, subject, body, sender);
}

// An empty `appendix` gives the same mail as the overload without one. Otherwise `appendix` must
// end with a newline, since four blanks follow it directly: "a\n" turns the closing "    " into "
// \na\n    ".
void send_report(const RepoConfig& repo, const Json& report, int return_code,
                 std::string_view appendix, const MailSender& sender) {
  const std::string subject = report_subject(repo);
  std::string body = report_body(report, return_code);
  // The body ends in its last line of four blanks, without a line end.
  if (!appendix.empty()) body += "\n" + std::string(appendix) + "    ";
  post_mail(MailKind::report, subject, body, sender);
}

void send_text_mail(const std::string& subject, const std::string& body, const MailSender& sender) {
  post_mail(MailKind::alert, subject, body, sender);
}

}  // namespace vandrel::app
