// What the end of a backup run means for the administrators, beyond the
// report mail: ERROR records, the failure and warnings mails, the
// repository's state, and the overdue mail when its last good backup has
// become too old.
#pragma once

#include <optional>
#include <string>

#include "app/alerts/repo_health.h"
#include "app/alerts/report.h"
#include "app/config/config.h"
#include "app/run/backup.h"

namespace vandrel::app {

// A run that ended because the program is stopping gives one INFO record
// and nothing else. Otherwise a run succeeded with a summary and exit
// status 0 and no failure of its own; with anything else it failed: one
// ERROR record and the failure mail, with the reason. Warnings on restic's
// error output in a run with a summary give one ERROR record and the
// warnings mail. Then the repository's state is updated and, after a
// failure, the overdue rule applied. The mails go through `sender`, once;
// empty: through the program's outbox (mail_outbox.h).
void announce_run_end(HealthBook& book, const RepoConfig& repo, const RunOutcome& outcome,
                      const MailSender& sender = {});

// A run that fell due while the previous one still went on: applies the
// overdue rule. Called on the scheduler's own thread, it does not wait for
// the mail server: the overdue mail is handed to the outbox.
void announce_skipped_run(HealthBook& book, const RepoConfig& repo);

}  // namespace vandrel::app
