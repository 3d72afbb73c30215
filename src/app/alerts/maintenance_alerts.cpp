// The records, mails and report lines of maintenance and check runs.
#include "app/alerts/maintenance_alerts.h"

#include "app/alerts/alert_mail.h"
#include "base/log.h"

namespace vandrel::app {
namespace {

// Turns the outcome of a maintenance or check into a log record, a mail if it failed, and an entry
// in the health book. announce_upkeep_end() sorts the outcome into stopped, succeeded or failed; a
// failure is logged first, then mailed, then kept. From the state in RepoHealth,
// upkeep_report_lines() later writes the lines for the report mail.
const char* noun(Upkeep kind) { return kind == Upkeep::maintenance ? "Wartung" : "Prüfung"; }

std::string upkeep_line(const char* label, const UpkeepHealth& u) {
  std::string line = std::string("    ") + label + ": ";
  if (!u.last_run) return line + "noch keine\n";
  line += format_time(*u.last_run) + ", ";
  // A failed run with the result "restic-Rückgabewert 1" reads "fehlgeschlagen
  // (restic-Rückgabewert 1)".
  line += u.failed ? "fehlgeschlagen (" + u.result + ")" : u.result;
  return line + "\n";
}

}  // namespace

void announce_upkeep_end(HealthBook& book, const RepoConfig& repo, const UpkeepOutcome& outcome,
                         WallTime started, const MailSender& sender) {
  const std::string name = repo_name_or(repo, "(ohne REPO_NAME)");
  const std::string what = std::string(noun(outcome.kind)) + " von Repo " + name;
  // Tested before success and failure, so a run cut short by the program's end sends no mail and
  // leaves the last kept result alone.
  if (outcome.stopped) {
    log::app().info(what + " abgebrochen: Vandrel wird beendet.");
    return;
  }
  if (outcome.succeeded()) {
    log::app().info(what + " beendet: " + outcome.result);
    book.upkeep_ended(repo, outcome.kind, started, true, outcome.result);
    return;
  }
  const std::string code = std::to_string(outcome.status);
  // `reason` is the full sentence for the record and the mail; `state` is the short form kept in
  // the book. An error of the run itself goes before a stall, and a stall before the exit status.
  std::string reason, state;
  if (!outcome.error.empty()) {
    reason = outcome.error;
    // The mail gives the reason one line, so line feeds become spaces.
    for (auto& c : reason)
      if (c == '\n') c = ' ';
    state = "konnte nicht laufen";
  } else if (outcome.stalled_minutes) {
    reason = "restic hat " + minutes_text(*outcome.stalled_minutes) +
             " Minuten lang nichts geschrieben und wurde abgebrochen";
    state = "keine Ausgabe von restic, abgebrochen";
  } else {
    reason = "restic hat mit Rückgabewert " + code + " geendet";
    state = "restic-Rückgabewert " + code;
  }
  std::string record = what + " fehlgeschlagen: " + reason;
  // The cap is the text's own size, so nothing is cut but the trailing line ends; the mail applies
  // its own cap in failure_body().
  if (std::string tail = last_lines(outcome.error_output, outcome.error_output.size());
      !tail.empty())
    record += "\n" + tail;
  log::app().error(record);
  RunFailure failure;
  failure.repo_name = name;
  failure.return_code = outcome.status;
  failure.reason = reason;
  failure.when = book.now();
  failure.error_output = outcome.error_output;
  send_text_mail(outcome.kind == Upkeep::maintenance ? maintenance_failure_subject(name)
                                                     : check_failure_subject(name),
                 failure_body(failure), sender);
  book.upkeep_ended(repo, outcome.kind, started, false, state);
}

std::string upkeep_report_lines(const RepoHealth& health, const MaintenancePlan& plan) {
  std::string lines;
  // Depends on the plan and not on past runs: a kind no longer planned gets no line, and a planned
  // one that has not run reads "noch keine".
  if (plan.retention()) lines += upkeep_line("Letzte Wartung", health.maintenance);
  if (plan.checks()) lines += upkeep_line("Letzte Prüfung", health.check);
  return lines;
}

}  // namespace vandrel::app
