// The mail outbox against aiosmtpd: mails held while the server is down and
// delivered once, in order, when it is back (a restart between included),
// the overdue alert, a server that answers 4xx before 250, a permanent
// refusal, and the bound. The retries run on a clock the test moves.
#include "app/alerts/mail_outbox.h"

#include <gtest/gtest.h>

#include "app/alerts/run_alerts.h"
#include "app_configuration.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "test_server.h"
#include "test_support.h"

namespace vandrel::app {
namespace {

using namespace std::chrono_literals;
using outbox::Verdict;
using test::SmtpTestServer;
namespace fs = std::filesystem;

RepoConfig repo(const std::string& name = "docs") {
  return Json{{"REPO_NAME", name}, {"REPO_URL", "/srv/" + name}, {"BACKUP_INTERVAL", 60}};
}

Json summary() {
  return Json{{"message_type", "summary"}, {"snapshot_id", "1a2b"}, {"files_new", 1},
              {"files_changed", 0},        {"dirs_new", 0},         {"dirs_unmodified", 2},
              {"total_duration", 3.5}};
}

RunOutcome failed_run(int status) {
  RunOutcome outcome;
  outcome.status = status;
  return outcome;
}

// Each test starts with a folder of its own, a port that refuses connections and mail settings
// that point to that port, so mails fail until server_comes_up() is called. Time for the retries
// passes only when the test moves the clock.
class MailOutbox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::trust_test_ca(); }
  void SetUp() override { test::use_mail_of(test::mail_configuration(port)); }
  // Runs before the members are destroyed, so the outbox is closed while its folder, clock and log
  // capture still exist. The mail settings are global and are taken back for the next test.
  void TearDown() override {
    close_mail_outbox();
    test::use_mail_of();
  }

  // Can be called again after close_mail_outbox() to play a restart: the folder and the clock stay
  // the same, so the held mails are found again.
  void open(outbox::Policy policy = {}) {
    MailOutboxOptions options;
    options.clock = clock;
    // The real delivery with short limits, so that an unreachable or silent server costs a test
    // two seconds. The options arrive by value, so the change stays within this one call.
    options.sender = [](smtp::Options o, const smtp::Envelope& envelope, std::string_view message) {
      o.connect_timeout = 2s;
      o.reply_timeout = 2s;
      smtp::send_mail(o, envelope, message);
    };
    options.policy = policy;
    options.wall_clock = clock->wall();
    open_mail_outbox(folder, options);
  }
  // The server comes up on the port that refused connections so far.
  std::unique_ptr<SmtpTestServer> server_comes_up(const std::string& mode = "normal") {
    // The port has to be released before the server can bind it.
    down.reset();
    return std::make_unique<SmtpTestServer>(SmtpTestServer::Options{.mode = mode, .port = port});
  }
  // Sorted, because a directory is read in no particular order. Any file in the folder counts, so
  // a leftover temporary file would also show.
  std::vector<fs::path> held_files() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }
  bool outbox_empties() const {
    // Waits in real time, since the deliveries run on the outbox's thread and not on the manual
    // clock.
    return test::wait_for([&] { return held_files().empty(); }, 20s);
  }
  // The records that start with `prefix`, once there are `n` of them
  // (the courier logs a delivery after the mail left).
  std::vector<std::string> records_starting(const std::string& prefix, std::size_t n = 0) const {
    // With n at 0 the log is read once. Otherwise the function calls itself with n at 0 until
    // enough records are there; after 20 seconds it returns what it has and leaves the failure to
    // the caller's comparison.
    if (n > 0) test::wait_for([&] { return records_starting(prefix).size() >= n; }, 20s);
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.starts_with(prefix)) out.push_back(r);
    return out;
  }
  // A mail posted after the others: the session after the last awaited one
  // is this, so nothing came twice before it.
  void expect_nothing_more(SmtpTestServer& server) {
    // A duplicate sent earlier would come up as the next session and show its own subject in place
    // of this one.
    send_text_mail("Danach", "    ");
    EXPECT_EQ(server.next_session()["subject"], "Danach");
  }

  // The order of the members matters: folder is built from dir and port is read from down, so each
  // must follow the one it uses. down is optional so that its port can be given up in the middle
  // of a test.
  test::TempDir dir;
  fs::path folder = dir / "outbox";
  std::optional<test::RefusingPort> down{std::in_place};
  std::uint16_t port = down->port();
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  test::LogCapture log;
};

TEST_F(MailOutbox, FailingRepositoryWhileTheServerIsDownGetsEveryMailOnceInOrder) {
  open();
  HealthBook book(clock->wall());
  // Without a summary a failed run gives only the alert. The third mail below comes from a failed
  // run that has a summary, after its report was sent separately.
  announce_run_end(book, repo(), failed_run(1));
  // Sets the later mails apart in the log: the first is dated 19:40:05, the other two 19:41:05.
  clock->advance_wall(60s);
  send_report(repo(), summary(), 3);
  RunOutcome with_summary = failed_run(3);
  with_summary.summary = true;
  with_summary.snapshot_id = "1a2b";
  announce_run_end(book, repo(), with_summary);
  // Each mail's failure is logged as before, and the mails wait, owner-only
  // and without the password.
  auto failures = records_starting("ERROR:app:Konnte Mail nicht senden\n");
  // No wait is needed: the first attempt for each mail has been made and logged by the time the
  // posting call returns.
  ASSERT_EQ(failures.size(), 3u) << testing::PrintToString(log.records());
  for (const auto& r : failures) EXPECT_NE(r.find("connect failure"), std::string::npos) << r;
  auto files = held_files();
  ASSERT_EQ(files.size(), 3u);
  for (const auto& file : files) {
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test::read_file(file).find(test::kTestPassword), std::string::npos);
  }
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);

  auto server = server_comes_up();
  clock->advance(1min);  // the first retry
  // The first and third mails share a subject, so the return code in the body is what proves the
  // order.
  const char* const expected[][2] = {{"Backup fehlgeschlagen: docs", "    Returncode: 1\n"},
                                     {"Backupreport docs", "    Returncode: 3\n"},
                                     {"Backup fehlgeschlagen: docs", "    Returncode: 3\n"}};
  for (const auto& [subject, line] : expected) {
    Json session = server->next_session();
    EXPECT_EQ(session["subject"], subject);
    EXPECT_NE(session["body"].get<std::string>().find(line), std::string::npos) << session["body"];
  }
  EXPECT_TRUE(outbox_empties());
  // The time in each record is when the mail was posted, not when it was delivered a minute later.
  EXPECT_EQ(records_starting("INFO:app:Zurückgehaltene Mail", 3),
            (std::vector<std::string>{
                "INFO:app:Zurückgehaltene Mail \"Backup fehlgeschlagen: docs\" vom 2026-12-18 "
                "19:40:05 UTC zugestellt.",
                "INFO:app:Zurückgehaltene Mail \"Backupreport docs\" vom 2026-12-18 19:41:05 UTC "
                "zugestellt.",
                "INFO:app:Zurückgehaltene Mail \"Backup fehlgeschlagen: docs\" vom 2026-12-18 "
                "19:41:05 UTC zugestellt."}));
  expect_nothing_more(*server);
  // Still three, so the retry that delivered the mails logged no further failure.
  EXPECT_EQ(records_starting("ERROR:app:Konnte Mail nicht senden").size(), 3u);
}

// The clock is not moved here, so it must be the opening of the outbox that sends the held mails,
// not a retry that has come due.
TEST_F(MailOutbox, HeldMailsArriveAfterARestartOnceInOrder) {
  open();
  send_text_mail("Erste", "    ");
  send_text_mail("Zweite", "    ");
  close_mail_outbox();  // the agent ends while the server is down
  auto server = server_comes_up();
  open();  // and starts again; the held mails go out at once
  EXPECT_EQ(server->next_session()["subject"], "Erste");
  EXPECT_EQ(server->next_session()["subject"], "Zweite");
  EXPECT_TRUE(outbox_empties());
  expect_nothing_more(*server);
  EXPECT_EQ(records_starting("INFO:app:Zurückgehaltene Mail", 2).size(), 2u);
}

TEST_F(MailOutbox, NewMailWhileTheServerIsBackDoesNotWaitForThePause) {
  open();
  send_text_mail("Erste", "    ");
  auto server = server_comes_up();
  // No retry is due yet; the new mail's delivery takes the held one along.
  send_text_mail("Zweite", "    ");
  EXPECT_EQ(server->next_session()["subject"], "Erste");
  EXPECT_EQ(server->next_session()["subject"], "Zweite");
  // Checked without waiting: when the posting call returns, both mails have been delivered and
  // their files removed.
  EXPECT_TRUE(held_files().empty());
}

TEST_F(MailOutbox, OverdueAlertWhileTheServerIsDownIsNotLost) {
  const fs::path state = dir / "backup_state.json";
  open();
  {
    // The block destroys this book before a second one opens the same state file, as in a restart.
    HealthBook book(clock->wall());
    book.open(state);
    book.track(repo(), 60);
    book.run_succeeded(repo());
    // The last success stays at 19:40:05 while the time moves on four hours, which makes the
    // repository overdue.
    clock->advance_wall(4h);
    // Skipped runs are told on the scheduler's own thread: the mail is
    // handed over, and the outbox's thread tries it.
    announce_skipped_run(book, repo());
    EXPECT_TRUE(log.contains("ERROR:app:Backup von Repo docs ist überfällig"));
    EXPECT_TRUE(book.states()[0].overdue);
    // This attempt runs on the outbox's thread, so the record may appear after
    // announce_skipped_run has returned; hence the wait for one record.
    EXPECT_EQ(records_starting("ERROR:app:Konnte Mail nicht senden", 1).size(), 1u);
  }
  ASSERT_EQ(held_files().size(), 1u);
  close_mail_outbox();

  // After a restart the repository is still known as reported; the mail
  // waits in the outbox and goes out once the server is back.
  HealthBook book(clock->wall());
  book.open(state);
  book.track(repo(), 60);
  clock->advance_wall(1h);
  announce_skipped_run(book, repo());
  auto server = server_comes_up();
  open();
  Json session = server->next_session();
  EXPECT_EQ(session["subject"], "Backup überfällig: docs");
  // The body still gives the success recorded by the first book, although the clock has since
  // moved five hours in all.
  EXPECT_NE(session["body"].get<std::string>().find(
                "    Letztes erfolgreiches Backup: 2026-12-18 19:40:05 UTC\n"),
            std::string::npos);
  EXPECT_TRUE(outbox_empties());
  expect_nothing_more(*server);
}

TEST_F(MailOutbox, TemporaryRefusalIsRetriedAndAPermanentOneIsNot) {
  // This test takes its ports from its own servers, so the refusing port is not needed.
  down.reset();
  {
    SmtpTestServer server({.mode = "defer-first"});
    // The settings have to name the new server before the first mail is posted, because the
    // fixture pointed them to the refusing port.
    test::use_mail_of(test::mail_configuration(server.port()));
    open();
    send_report(repo(), summary(), 0);
    EXPECT_EQ(server.next_session()["reply"], "451 4.3.0 try again later");
    auto failures = records_starting("ERROR:app:Konnte Mail nicht senden\n");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("server replied 451"), std::string::npos) << failures[0];
    // A 451 reply leaves the mail in the folder; moving the clock by a minute makes the same mail
    // go out in a second session, which is answered with 250.
    EXPECT_EQ(held_files().size(), 1u);
    clock->advance(1min);
    Json session = server.next_session();
    EXPECT_EQ(session["reply"], "250 OK queued");
    EXPECT_EQ(session["subject"], "Backupreport docs");
    EXPECT_TRUE(outbox_empties());
    EXPECT_EQ(records_starting("INFO:app:Zurückgehaltene Mail \"Backupreport docs\"", 1).size(),
              1u);
  }
  // A second capture that starts empty, so that the refusal can be checked as the only record of
  // this part.
  test::LogCapture own;
  SmtpTestServer server({.mode = "refuse-message"});
  // The outbox opened in the block above is still open. Changing the settings is enough to send
  // the next mail to the new server.
  test::use_mail_of(test::mail_configuration(server.port()));
  send_report(repo(), summary(), 0);
  EXPECT_EQ(server.next_session()["reply"], "554 5.6.0 message refused");
  auto records = own.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("ERROR:app:Konnte Mail nicht senden\nSMTP rejected failure"))
      << records[0];
  EXPECT_NE(records[0].find("server replied 554"), std::string::npos) << records[0];
  EXPECT_TRUE(held_files().empty()) << "not retried";
}

TEST_F(MailOutbox, FullOutboxGivesUpTheOldestReportsAndKeepsTheAlerts) {
  outbox::Policy policy;
  // Traced with a bound of 3: report eins, alert eins and report zwei fill the outbox. Alert zwei
  // pushes out report eins, and alert drei pushes out report zwei, although alert eins is older
  // than that report. Three alerts are left.
  policy.max_letters = 3;
  open(policy);
  send_report(repo("eins"), summary(), 0);
  send_text_mail("Backup fehlgeschlagen: eins", "    ");
  send_report(repo("zwei"), summary(), 0);
  send_text_mail("Backup fehlgeschlagen: zwei", "    ");
  send_text_mail("Backup fehlgeschlagen: drei", "    ");
  EXPECT_EQ(records_starting("ERROR:app:Postausgang voll"),
            (std::vector<std::string>{
                "ERROR:app:Postausgang voll (höchstens 3 Mails, 50 MB): Mail \"Backupreport eins\" "
                "vom 2026-12-18 19:40:05 UTC verworfen.",
                "ERROR:app:Postausgang voll (höchstens 3 Mails, 50 MB): Mail \"Backupreport zwei\" "
                "vom 2026-12-18 19:40:05 UTC verworfen."}));
  auto server = server_comes_up();
  clock->advance(30min);
  // The alerts that were kept arrive in the order they were posted.
  for (const char* subject : {"Backup fehlgeschlagen: eins", "Backup fehlgeschlagen: zwei",
                              "Backup fehlgeschlagen: drei"})
    EXPECT_EQ(server->next_session()["subject"], subject);
  EXPECT_TRUE(outbox_empties());
}

TEST(MailDelivery, FailuresWorthAnotherAttemptAreDeferred) {
  struct Case {
    smtp::ErrorKind kind;
    const char* step;
    int code;
    Verdict verdict;
  };
  // Code 0 stands for failures without a reply code. For rejections the code decides: 4xx is
  // deferred, 5xx failed. A failed login is deferred in spite of its 535, so the kind of error
  // counts before the code. At QUIT the step outweighs both: even a lost connection or a 421 there
  // is final.
  const Case cases[] = {
      {smtp::ErrorKind::connect, "connect", 0, Verdict::deferred},
      {smtp::ErrorKind::tls, "connect", 0, Verdict::deferred},
      {smtp::ErrorKind::timeout, "greeting", 0, Verdict::deferred},
      {smtp::ErrorKind::connection, "message", 0, Verdict::deferred},
      {smtp::ErrorKind::protocol, "greeting", 0, Verdict::deferred},
      {smtp::ErrorKind::auth, "AUTH PLAIN", 535, Verdict::deferred},
      {smtp::ErrorKind::rejected, "greeting", 421, Verdict::deferred},
      {smtp::ErrorKind::rejected, "RCPT TO", 450, Verdict::deferred},
      {smtp::ErrorKind::rejected, "message", 451, Verdict::deferred},
      {smtp::ErrorKind::rejected, "RCPT TO", 550, Verdict::failed},
      {smtp::ErrorKind::rejected, "message", 554, Verdict::failed},
      {smtp::ErrorKind::invalid, "MAIL FROM", 0, Verdict::failed},
      // After the message was accepted: not sent twice.
      {smtp::ErrorKind::connection, "QUIT", 0, Verdict::failed},
      {smtp::ErrorKind::rejected, "QUIT", 421, Verdict::failed},
  };
  for (const auto& c : cases) {
    auto attempt = classify_delivery_failure(
        std::make_exception_ptr(smtp::SmtpError(c.kind, c.step, c.code, "SMTP failure")));
    // The verdict is compared with the kind and step in the failure message, because several rows
    // differ in only one of them.
    EXPECT_EQ(attempt.verdict, c.verdict) << smtp::to_string(c.kind) << " " << c.step;
    EXPECT_NE(attempt.reason.find("SMTP failure"), std::string::npos);
  }
  // Missing mail settings: no retry mends them.
  test::use_mail_of();
  // The missing settings come back as a failed attempt and not as an exception, with a reason that
  // names the absent "MAIL" entry.
  auto attempt = deliver_mail("Betreff", "    ");
  EXPECT_EQ(attempt.verdict, Verdict::failed);
  EXPECT_NE(attempt.reason.find("\"MAIL\""), std::string::npos) << attempt.reason;
}

}  // namespace
}  // namespace vandrel::app
