// What follows a run's end: records, failure, warnings and overdue mails
// through the real SMTP client to aiosmtpd, and the repository's state.
#include "app/alerts/run_alerts.h"

#include <gtest/gtest.h>

#include "app_configuration.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "test_server.h"
#include "test_support.h"

namespace vandrel::app {
namespace {

using namespace std::chrono_literals;
using test::SmtpTestServer;
namespace fs = std::filesystem;

// The wall time a new ManualClock shows, 2026-12-18 19:40:05 UTC in the mails; after advance(4h)
// they show 23:40:05.
const WallTime kStart = test::ManualClock::kWallStart;

RepoConfig repo(const std::string& name = "docs") {
  return Json{{"REPO_NAME", name}, {"REPO_URL", "/srv/" + name}, {"BACKUP_INTERVAL", 60}};
}

// A run's outcome from what restic left: the summary, its snapshot, the exit
// status, the stall, the error output.
RunOutcome ended_with(bool summary, std::string snapshot_id, int status,
                      std::optional<double> stalled_minutes = std::nullopt,
                      std::string error_output = "") {
  // Members without a parameter, such as `stopped` and `error`, keep their defaults; a test that
  // needs them sets them itself.
  RunOutcome o;
  o.summary = summary;
  o.snapshot_id = std::move(snapshot_id);
  o.status = status;
  o.stalled_minutes = stalled_minutes;
  o.error_output = std::move(error_output);
  return o;
}

// GoogleTest makes a new fixture for each test, so server, log and clock start afresh, and a mail
// of one test cannot turn up in another's next_session().
class RunAlerts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::trust_test_ca(); }
  // The server is a member and so exists, with its port, before SetUp() runs.
  void SetUp() override { test::use_mail_of(test::mail_configuration(server.port())); }
  void TearDown() override { test::use_mail_of(); }

  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    // A record reads LEVEL:logger:text; rfind with position 0 tests for the prefix without
    // searching further.
    for (const auto& r : log.records())
      if (r.rfind("ERROR:", 0) == 0) out.push_back(r);
    return out;
  }

  SmtpTestServer server;
  test::LogCapture log;
  test::ManualClock clock;
};

TEST_F(RunAlerts, RunWithoutSummaryGivesOneRecordAndTheFailureMail) {
  HealthBook book(clock.wall());
  RunOutcome outcome;
  outcome.status = 1;
  outcome.error_output = "Fatal: unable to open config file\n";
  announce_run_end(book, repo(), outcome);
  // The line break at the end of restic's output is gone from the record, and the output follows
  // the announcement within the same record.
  EXPECT_EQ(errors(),
            std::vector<std::string>{"ERROR:app:Backup von Repo docs ohne Zusammenfassung beendet, "
                                     "restic-Rückgabewert 1\nFatal: unable to open config file"});
  Json session = server.next_session();
  EXPECT_EQ(session["subject"], "Backup fehlgeschlagen: docs");
  // Names and order of the whole list are compared, so an added header fails the test.
  EXPECT_EQ(session["header_names"],
            Json({"Content-Type", "MIME-Version", "Content-Transfer-Encoding", "Subject", "From"}));
  EXPECT_EQ(session["body"],
            "    Software Version: 5.0\n"
            "    Repository: docs\n"
            "\n"
            "    Returncode: 1\n"
            "    Zeitpunkt: 2026-12-18 19:40:05 UTC\n"
            "    Fehler: restic hat ohne Zusammenfassung geendet\n"
            "\n"
            "    Letzte Fehlerausgabe von restic:\n"
            "    Fatal: unable to open config file\n"
            "    ");
  // track() was not called: the end of the run alone has added the repository to the book. The
  // size is asserted first because states()[0] needs an entry.
  ASSERT_EQ(book.states().size(), 1u);
  EXPECT_TRUE(book.states()[0].last_run_failed);
}

TEST_F(RunAlerts, EveryKindOfFailureIsMailed) {
  struct Case {
    RunOutcome outcome;
    const char* record;
    const char* reason;
  };
  RunOutcome failed_itself;
  // The line break tells the two outputs apart: the log record keeps it, while the mail joins the
  // parts with "; " so that its reason stays on one line.
  failed_itself.error = "repository docs: RESTIC_PACK_SIZE must be text\nnested";
  failed_itself.without_status = true;
  // The causes can overlap, and the text names one of them. The third case has no summary and a
  // status of -2 as well, yet it is reported as a stall; the first has a summary and still counts
  // as failed for its status 3.
  const Case cases[] = {
      {ended_with(true, "abc", 3, std::nullopt, ""),
       "ERROR:app:Backup von Repo docs mit restic-Rückgabewert 3 beendet",
       "    Fehler: restic hat mit Rückgabewert 3 geendet\n"},
      {ended_with(false, "", -9, std::nullopt, ""),
       "ERROR:app:Backup von Repo docs ohne Zusammenfassung beendet, restic-Rückgabewert -9",
       "    Fehler: restic hat ohne Zusammenfassung geendet\n"},
      {ended_with(false, "", -2, 0.5, ""),
       "ERROR:app:Backup von Repo docs abgebrochen: restic hat 0.5 Minuten lang nichts "
       "geschrieben, restic-Rückgabewert -2",
       "    Fehler: restic hat 0.5 Minuten lang nichts geschrieben und wurde abgebrochen\n"},
      {failed_itself,
       "ERROR:app:Backup von Repo docs fehlgeschlagen\nrepository docs: RESTIC_PACK_SIZE must be "
       "text\nnested",
       "    Returncode: (keiner)\n    Zeitpunkt: 2026-12-18 19:40:05 UTC\n"
       "    Fehler: der Lauf ist fehlgeschlagen: repository docs: RESTIC_PACK_SIZE must be text; "
       "nested\n"},
  };
  // One book for all cases: the repository is already marked as failed after the first, and each
  // further failure still sends its mail.
  HealthBook book(clock.wall());
  for (const auto& c : cases) {
    // A capture for each case lets the comparison below demand exactly one record of any level for
    // that run.
    test::LogCapture records;
    announce_run_end(book, repo(), c.outcome);
    EXPECT_EQ(records.records(), std::vector<std::string>{c.record});
    Json session = server.next_session();
    EXPECT_EQ(session["subject"], "Backup fehlgeschlagen: docs");
    EXPECT_NE(session["body"].get<std::string>().find(c.reason), std::string::npos)
        << session["body"];
  }
}

// A run that the agent's stop ended: one INFO record, no mail, and the
// repository's state as before, overdue or not.
TEST_F(RunAlerts, StoppedRunIsNoFailure) {
  HealthBook book(clock.wall());
  book.track(repo(), 60);
  clock.advance(4h);  // overdue, were it checked
  RunOutcome stopped =
      ended_with(false, "", -2, std::nullopt, "signal interrupt received, cleaning up\n");
  // Outranks the rest of the outcome: a status of -2 without a summary would otherwise be
  // announced as a failure.
  stopped.stopped = true;
  announce_run_end(book, repo(), stopped);
  EXPECT_EQ(log.records(), std::vector<std::string>{
                               "INFO:app:Backup von Repo docs abgebrochen: Vandrel wird beendet."});
  ASSERT_EQ(book.states().size(), 1u);
  EXPECT_FALSE(book.states()[0].last_run_failed);
  EXPECT_FALSE(book.states()[0].overdue);
  // A failure after it is the first mail the server sees.
  announce_run_end(book, repo(), ended_with(false, "", 1, std::nullopt, ""));
  EXPECT_EQ(server.next_session()["subject"], "Backup fehlgeschlagen: docs");
  // The failed end also checks for lateness, which the stopped one did not. Four hours have passed
  // at an interval of one, so a second mail follows the failure mail.
  EXPECT_EQ(server.next_session()["subject"], "Backup überfällig: docs");
}

TEST_F(RunAlerts, SuccessfulRunSendsNothingAndClearsTheFailure) {
  HealthBook book(clock.wall());
  book.run_failed(repo(), "x");
  // Error output of blanks and line breaks alone is no warning; if it were, the log would hold an
  // ERROR record.
  announce_run_end(book, repo(), ended_with(true, "abc", 0, std::nullopt, "\n  \n"));
  EXPECT_TRUE(log.records().empty());
  EXPECT_FALSE(book.states()[0].last_run_failed);
  EXPECT_EQ(book.states()[0].last_success, kStart);
}

TEST_F(RunAlerts, WarningsGiveOneRecordAndTheWarningsMail) {
  HealthBook book(clock.wall());
  std::string err;
  // Fifty lines are more than the record and the mail show: missing0 to missing39 are kept, and
  // the ten from missing40 on are left out, with their count closing the record.
  for (int i = 0; i < 50; ++i)
    err += "/data/missing" + std::to_string(i) + " does not exist, skipping\n";
  announce_run_end(book, repo(), ended_with(true, "1a2b", 0, std::nullopt, err));
  auto records = errors();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("ERROR:app:Backup von Repo docs mit Warnungen von restic:\n"
                             "/data/missing0 does not exist, skipping\n",
                             0),
            0u);
  EXPECT_TRUE(records[0].ends_with("\n(10 weitere Zeilen ausgelassen)")) << records[0];
  Json session = server.next_session();
  EXPECT_EQ(session["subject"], "Backup mit Warnungen: docs");
  const std::string body = session["body"];
  EXPECT_NE(body.find("    Snapshot ID: 1a2b\n"), std::string::npos);
  EXPECT_NE(body.find("    /data/missing39 does not exist, skipping\n"), std::string::npos);
  EXPECT_EQ(body.find("missing40"), std::string::npos);
  // A run with warnings is still a successful one.
  EXPECT_FALSE(book.states()[0].last_run_failed);
  EXPECT_EQ(book.states()[0].last_success, kStart);
}

TEST_F(RunAlerts, OverdueRepositoryAcrossARestartIsMailedOnce) {
  test::TempDir dir;
  const fs::path state = dir / "backup_state.json";
  {
    // The end of this block stands for the end of the program: what the next book knows about the
    // success has to come from the state file.
    HealthBook book(clock.wall());
    book.open(state);
    book.track(repo(), 60);
    announce_run_end(book, repo(), ended_with(true, "abc", 0, std::nullopt, ""));
  }
  clock.advance(4h);
  RunOutcome failed;
  failed.status = 1;
  {
    // The program starts again four hours later; its first run fails.
    HealthBook book(clock.wall());
    book.open(state);
    book.track(repo(), 60);
    // A failed run leaves the last success where it was, so this one end sends two mails, first
    // the failure and then the lateness.
    announce_run_end(book, repo(), failed);
    EXPECT_EQ(server.next_session()["subject"], "Backup fehlgeschlagen: docs");
    Json session = server.next_session();
    EXPECT_EQ(session["subject"], "Backup überfällig: docs");
    EXPECT_EQ(session["body"],
              "    Software Version: 5.0\n"
              "    Repository: docs\n"
              "\n"
              "    Letztes erfolgreiches Backup: 2026-12-18 19:40:05 UTC\n"
              "    Intervall: 60 min\n"
              "    Zeitpunkt: 2026-12-18 23:40:05 UTC\n"
              "    ");
    EXPECT_TRUE(
        log.contains("ERROR:app:Backup von Repo docs ist überfällig: letztes "
                     "erfolgreiches Backup 2026-12-18 19:40:05 UTC"));
    // Skipped runs while it stays overdue: nothing more.
    announce_skipped_run(book, repo());
  }
  clock.advance(2h);
  HealthBook book(clock.wall());
  book.open(state);
  book.track(repo(), 60);
  test::LogCapture records;
  // Comes before the failed run, so an overdue mail sent a second time would be the next session
  // and fail the subject check.
  announce_skipped_run(book, repo());
  announce_run_end(book, repo(), failed);
  // Only the failure mail: the overdue one went out before the restart.
  EXPECT_EQ(server.next_session()["subject"], "Backup fehlgeschlagen: docs");
  EXPECT_FALSE(records.contains("überfällig"));
  // Recovered, then overdue again: one more overdue mail.
  announce_run_end(book, repo(), ended_with(true, "abc", 0, std::nullopt, ""));
  // The success has ended the overdue state, so lateness is counted anew from it, and the skipped
  // run alone is enough to send the mail.
  clock.advance(4h);
  announce_skipped_run(book, repo());
  EXPECT_EQ(server.next_session()["subject"], "Backup überfällig: docs");
}

TEST_F(RunAlerts, FailedFailureMailIsLoggedLikeAFailedReport) {
  test::RefusingPort port;
  // Replaces the configuration that SetUp() put in place, so the mail goes to the refusing port
  // and not to the fixture's server.
  test::use_mail_of(test::mail_configuration(port.port()));
  HealthBook book(clock.wall());
  RunOutcome outcome;
  outcome.status = 1;
  announce_run_end(book, repo(), outcome);
  auto records = errors();
  // The first record is the run's failure, the second the mail that could not be sent. The state
  // is marked as failed all the same.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].rfind("ERROR:app:Konnte Mail nicht senden\n", 0), 0u) << records[1];
  EXPECT_TRUE(book.states()[0].last_run_failed);
}

}  // namespace
}  // namespace vandrel::app
