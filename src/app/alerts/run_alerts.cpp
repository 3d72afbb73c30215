// The records and mails that follow a backup run.
#include "app/alerts/run_alerts.h"

#include "app/alerts/alert_mail.h"
#include "app/alerts/mail_outbox.h"
#include "app/alerts/report.h"
#include "base/log.h"

namespace vandrel::app {
namespace {

std::string name_of(const RepoConfig& repo) { return repo_name_or(repo, "(ohne REPO_NAME)"); }

// The most of a run's own failure that the tray's tooltip shows.
constexpr std::size_t kFailureLineBytes = 200;

// A failure's description on one line, for the mail's "Fehler:" line.
std::string one_line(std::string_view text) {
  // Lines are joined with "; ", so "a\nb" becomes "a; b". A trailing newline adds nothing, because
  // the loop ends once the rest is empty, and leading empty lines leave no separator while `out`
  // is still empty.
  std::string out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (!out.empty()) out += "; ";
    out += text.substr(0, nl);
    // The last line has no newline after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string with_tail(std::string record, const std::string& error_output) {
  std::string tail = last_lines(error_output, error_output.size());
  // Without error output the record stays as it is, so that it does not end in an empty line.
  return tail.empty() ? record : record + "\n" + tail;
}

// `wait`: whether the caller may wait for the mail server; the scheduler's
// own thread, which reports skipped runs, may not.
void overdue_check(HealthBook& book, const RepoConfig& repo, bool wait,
                   const MailSender& sender = {}) {
  // Nothing is returned when there is nothing to report, and then neither a record nor a mail is
  // made.
  auto overdue = book.check_overdue(repo);
  if (!overdue) return;
  const std::string name = name_of(repo);
  log::app().error("Backup von Repo " + name + " ist überfällig: " +
                   (overdue->last_success
                        ? "letztes erfolgreiches Backup " + format_time(*overdue->last_success)
                        : "kein erfolgreiches Backup seit " + format_time(overdue->tracked_since)));
  const std::string subject = overdue_subject(name);
  const std::string body = overdue_body(name, overdue->last_success, overdue->tracked_since,
                                        overdue->interval_minutes, book.now());
  // `sender` counts only on the waiting path; the hand-over to the outbox takes none.
  if (wait) {
    send_text_mail(subject, body, sender);
  } else {
    hand_over_mail(MailKind::alert, subject, body);
  }
  // Only now: a mail that was never handed on must not count as sent.
  book.overdue_reported(repo);
}

}  // namespace

void announce_run_end(HealthBook& book, const RepoConfig& repo, const RunOutcome& outcome,
                      const MailSender& sender) {
  const std::string name = name_of(repo);
  // A stop that the administrator asked for is no failure: nothing is mailed
  // and the repository's state stays as it was before the run.
  if (outcome.stopped) {
    log::app().info("Backup von Repo " + name + " abgebrochen: Vandrel wird beendet.");
    return;
  }
  // This block does not return: a run with a summary, warnings and exit status 1 gives the
  // warnings record and mail here, and then the failure record and mail below.
  if (outcome.summary && outcome.error.empty()) {
    WarningLines warnings = warning_lines(outcome.error_output);
    if (!warnings.lines.empty()) {
      std::string record = "Backup von Repo " + name + " mit Warnungen von restic:";
      for (const auto& line : warnings.lines) record += "\n" + line;
      if (warnings.omitted > 0)
        record += "\n(" + std::to_string(warnings.omitted) + " weitere Zeilen ausgelassen)";
      log::app().error(record);
      send_text_mail(warnings_subject(name),
                     warnings_body(name, outcome.snapshot_id, warnings, book.now()), sender);
    }
  }

  // From here the run is put into one class, and the order of the tests decides which. A failure
  // of the run's own comes first, then silence, then a missing summary, then the exit status; a
  // run stopped for silence that also lacks a summary is thus reported as silent. `reason` goes
  // into the mail, `record` into the log and `what` into the health book.
  const std::string code = std::to_string(outcome.status);
  std::string reason, record, what;
  if (!outcome.error.empty()) {
    // Without a newline find() gives npos, and substr() then takes the whole text.
    const std::string first = outcome.error.substr(0, outcome.error.find('\n'));
    reason = "der Lauf ist fehlgeschlagen: " + one_line(outcome.error);
    record = "Backup von Repo " + name + " fehlgeschlagen\n" + outcome.error;
    what = first;
    if (what.size() > kFailureLineBytes) {
      // The cut must not split a UTF-8 character. Bytes of the form 10xxxxxx continue one, so the
      // cut moves back to the byte that starts it: with "ü" in bytes 199 and 200, what[200] is a
      // continuation byte, the cut becomes 199 and the whole letter is dropped. The ellipsis comes
      // on top of the 200 bytes.
      std::size_t cut = kFailureLineBytes;
      while (cut > 0 && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) --cut;
      what = what.substr(0, cut) + "…";
    }
  } else if (outcome.stalled_minutes) {
    const std::string minutes = minutes_text(*outcome.stalled_minutes);
    reason = "restic hat " + minutes + " Minuten lang nichts geschrieben und wurde abgebrochen";
    record = "Backup von Repo " + name + " abgebrochen: restic hat " + minutes +
             " Minuten lang nichts geschrieben, restic-Rückgabewert " + code;
    what = "keine Ausgabe von restic, abgebrochen";
  } else if (!outcome.summary) {
    reason = "restic hat ohne Zusammenfassung geendet";
    record =
        "Backup von Repo " + name + " ohne Zusammenfassung beendet, restic-Rückgabewert " + code;
    what = "restic-Rückgabewert " + code;
  } else if (outcome.status != 0) {
    reason = "restic hat mit Rückgabewert " + code + " geendet";
    record = "Backup von Repo " + name + " mit restic-Rückgabewert " + code + " beendet";
    what = "restic-Rückgabewert " + code;
  } else {
    // The only way to a recorded success. Warnings do not prevent it, and the overdue rule is not
    // applied.
    book.run_succeeded(repo);
    return;
  }
  // Every kind of failure meets here, with the three texts set by its branch above.
  log::app().error(with_tail(record, outcome.error_output));
  RunFailure failure;
  failure.repo_name = name;
  // Left unset for a run without an exit status, so that the mail does not pass off the default
  // value as restic's.
  if (!outcome.without_status) failure.return_code = outcome.status;
  failure.reason = reason;
  failure.when = book.now();
  failure.error_output = outcome.error_output;
  send_text_mail(failure_subject(name), failure_body(failure), sender);
  // The failure is recorded before the overdue rule is applied. One failed run can therefore send
  // two mails, the failure mail and then the overdue mail.
  book.run_failed(repo, what);
  overdue_check(book, repo, true, sender);
}

// No failure is recorded for a skipped run; the book changes only if an overdue mail is handed
// over.
void announce_skipped_run(HealthBook& book, const RepoConfig& repo) {
  overdue_check(book, repo, false);
}

}  // namespace vandrel::app
