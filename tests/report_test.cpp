// The report mail: subject and body from the summary, the mail settings,
// and send_report against aiosmtpd, including its guard for failed
// deliveries.
#include "app/alerts/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.h"
#include "app/run/backup.h"
#include "app_configuration.h"
#include "app_error_matchers.h"
#include "log_capture.h"
#include "test_server.h"
#include "test_support.h"

namespace vandrel::app {
namespace {

using namespace std::chrono_literals;
using test::SmtpTestServer;

Json summary() {
  return Json::parse(
      R"({"message_type":"summary","files_new":3,"files_changed":1,"files_unmodified":7,
    "dirs_new":2,"dirs_changed":1,"dirs_unmodified":5,"data_added":1234,"total_files_processed":11,
    "total_duration":59.99,"snapshot_id":"1a2b3c4d"})");
}

Json repo(const std::string& name = "Daten") { return Json{{"REPO_NAME", name}}; }

const char* const kBody =
    "    Software Version: 5.0\n"
    "    Snapshot ID: 1a2b3c4d\n"
    "\n"
    "    Returncode: 0\n"
    "\n"
    "    Dateien hinzugefüt: 3\n"
    "    Dateien verändert: 1\n"
    "    Neue Verzeichnisse: 2\n"
    "    Veränderte Verzeichnisse: 5\n"
    "    Backupdauer: 59 s\n"
    "    ";

TEST(ReportText, SubjectAndBody) {
  EXPECT_EQ(report_subject(repo()), "Backupreport Daten");
  EXPECT_EQ(report_body(summary(), 0), kBody);
}

TEST(ReportText, WholeSecondsAndReturnCodes) {
  struct Case {
    Json duration;
    int return_code;
    const char* seconds_line;
    const char* return_line;
  };
  const Case cases[] = {
      {59.99, 0, "    Backupdauer: 59 s", "    Returncode: 0"},
      {0.4, 3, "    Backupdauer: 0 s", "    Returncode: 3"},
      {12, -9, "    Backupdauer: 12 s", "    Returncode: -9"},
      {3600.0, 1, "    Backupdauer: 3600 s", "    Returncode: 1"},
  };
  for (const auto& c : cases) {
    Json report = summary();
    report["total_duration"] = c.duration;
    auto lines = test::lines(report_body(report, c.return_code));
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[9], c.seconds_line);
    EXPECT_EQ(lines[3], c.return_line);
    EXPECT_EQ(lines[10], "    ");
  }
}

TEST(ReportText, SummaryThatLacksAMemberNamesIt) {
  for (const char* member : {"snapshot_id", "files_new", "files_changed", "dirs_new",
                             "dirs_unmodified", "total_duration"}) {
    Json report = summary();
    report.erase(member);
    try {
      report_body(report, 0);
      FAIL() << member;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::report);
      EXPECT_NE(std::string(e.what()).find(member), std::string::npos) << e.what();
    }
  }
  Json report = summary();
  report["total_duration"] = "lang";
  EXPECT_THAT([&] { report_body(report, 0); }, test::throws_error(ErrorKind::report));
  EXPECT_THAT([&] { report_subject(Json::object()); }, test::throws_error(ErrorKind::config));
}

TEST(MailSettings, ReadsKeysAndDefaultPort) {
  Json configuration = test::mail_configuration(2525);
  MailSettings s = read_mail_settings(configuration);
  EXPECT_EQ(s.smtp_server, "localhost");
  EXPECT_EQ(s.port, 2525);
  EXPECT_EQ(s.sender, "backup@example.org");
  EXPECT_EQ(s.destination, "admin@example.org");
  EXPECT_EQ(s.username, test::kTestUser);
  EXPECT_EQ(s.password, test::kTestPassword);
  configuration["MAIL"].erase("SMTP_PORT");
  EXPECT_EQ(read_mail_settings(configuration).port, 465);
}

TEST(MailSettings, MissingOrMistypedKeyIsNamedWithoutItsValue) {
  struct Case {
    const char* key;
    Json value;  // null: removed
  };
  const Case cases[] = {
      {"SMTPServer", nullptr}, {"sender", nullptr},   {"destination", nullptr},
      {"USERNAME", nullptr},   {"PASSWORD", nullptr}, {"PASSWORD", 1234},
      {"SMTP_PORT", "465"},    {"SMTP_PORT", 70000},  {"SMTP_PORT", 0},
      {"SMTPServer", false},
  };
  for (const auto& c : cases) {
    Json configuration = test::mail_configuration(465);
    if (c.value.is_null()) {
      configuration["MAIL"].erase(c.key);
    } else {
      configuration["MAIL"][c.key] = c.value;
    }
    try {
      read_mail_settings(configuration);
      FAIL() << c.key;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::config);
      std::string what = e.what();
      EXPECT_NE(what.find(c.key), std::string::npos) << what;
      EXPECT_EQ(what.find("1234"), std::string::npos) << what;
    }
  }
  EXPECT_THAT([&] { read_mail_settings(Json::object()); }, test::throws_error(ErrorKind::config));
  const Json mail_not_an_object = {{"MAIL", "x"}};
  EXPECT_THAT([&] { read_mail_settings(mail_not_an_object); },
              test::throws_error(ErrorKind::config));
}

class SendReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::trust_test_ca(); }
  void TearDown() override { test::use_mail_of(); }
  // Deliveries with short timeouts, over the real client.
  static MailSender short_timeouts() {
    return [](smtp::Options options, const smtp::Envelope& envelope, std::string_view message) {
      options.connect_timeout = 1s;
      options.reply_timeout = 1s;
      smtp::send_mail(options, envelope, message);
    };
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.rfind("ERROR:", 0) == 0) out.push_back(r);
    return out;
  }
  // The one ERROR record of a failed delivery, whose second line names the
  // failure and holds `needle`.
  void expect_one_failure(const std::string& needle) const {
    auto records = errors();
    ASSERT_EQ(records.size(), 1u);
    const std::string prefix = "ERROR:app:Konnte Mail nicht senden\n";
    EXPECT_EQ(records[0].substr(0, prefix.size()), prefix) << records[0];
    EXPECT_NE(records[0].find(needle, prefix.size()), std::string::npos) << records[0];
    for (const auto& r : log.records())
      EXPECT_EQ(r.find(test::kTestPassword), std::string::npos) << r;
  }
  test::LogCapture log;
};

TEST_F(SendReport, DeliversTheReport) {
  SmtpTestServer server;
  test::use_mail_of(test::mail_configuration(server.port()));
  send_report(repo(), summary(), 0);
  EXPECT_TRUE(errors().empty());
  Json session = server.next_session();
  EXPECT_EQ(session["commands"], Json({"EHLO", "AUTH PLAIN", "MAIL", "RCPT", "DATA", "QUIT"}));
  EXPECT_EQ(session["mail_from"], "backup@example.org");
  EXPECT_EQ(session["rcpt_tos"], Json({"admin@example.org"}));
  EXPECT_EQ(session["header_names"],
            Json({"Content-Type", "MIME-Version", "Content-Transfer-Encoding", "Subject", "From"}));
  EXPECT_EQ(session["content_type"], "text/plain; charset=\"utf-8\"");
  EXPECT_EQ(session["multipart"], false);
  EXPECT_EQ(session["subject"], "Backupreport Daten");
  EXPECT_EQ(session["from"], "backup@example.org");
  EXPECT_EQ(session["body"], kBody);
}

TEST_F(SendReport, SubjectWithUmlautsIsEncodedWords) {
  SmtpTestServer server;
  test::use_mail_of(test::mail_configuration(server.port()));
  const std::string name = "Büro Müller – Größere Ablage für Übersichten und Äußerungen";
  send_report(repo(name), summary(), 0);
  Json session = server.next_session();
  EXPECT_EQ(session["subject"], "Backupreport " + name);
  EXPECT_NE(session["message"].get<std::string>().find("Subject: =?utf-8?b?"), std::string::npos);
}

TEST_F(SendReport, FailedDeliveriesGiveOneRecordAndReturn) {
  struct Case {
    const char* name;
    const char* mode;
    test::TestPki::Pair test::TestPki::*certificate;
    const char* needle;  // in the description line
  };
  const Case cases[] = {
      {"refused login", "refuse-login", &test::TestPki::localhost, "auth failure"},
      {"no AUTH", "no-auth", &test::TestPki::localhost, "auth failure"},
      {"refused recipient", "refuse-rcpt", &test::TestPki::localhost, "RCPT TO"},
      {"other host name", "normal", &test::TestPki::other_name, "tls failure"},
      {"untrusted", "normal", &test::TestPki::untrusted, "tls failure"},
      {"silent server", "mute", &test::TestPki::localhost, "timeout failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture own;
    SmtpTestServer server({.mode = c.mode, .certificate = test::TestPki::get().*c.certificate});
    test::use_mail_of(test::mail_configuration(server.port()));
    send_report(repo(), summary(), 0, short_timeouts());
    auto records = own.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("ERROR:app:Konnte Mail nicht senden\nSMTP ", 0), 0u) << records[0];
    EXPECT_NE(records[0].find(c.needle), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("localhost:" + std::to_string(server.port())), std::string::npos)
        << records[0];
    EXPECT_EQ(records[0].find(test::kTestPassword), std::string::npos) << records[0];
  }
}

TEST_F(SendReport, NothingListeningGivesOneRecordAndTheNextReportTriesAgain) {
  test::RefusingPort port;
  test::use_mail_of(test::mail_configuration(port.port()));
  send_report(repo(), summary(), 0);
  send_report(repo(), summary(), 0);
  auto records = errors();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) EXPECT_NE(r.find("connect failure"), std::string::npos) << r;
}

TEST_F(SendReport, ShortPasswordsAreMaskedOnlyWhereTheyStandAsAWord) {
  // Short passwords that occur in any message: inside a word they are left,
  // so the record is not garbled; standing alone, even the port number is
  // masked, as it might be the password that a server quotes.
  SmtpTestServer server({.mode = "refuse-login"});
  const std::string port = std::to_string(server.port());
  const std::string record =
      "ERROR:app:Konnte Mail nicht senden\nSMTP auth failure with localhost:";
  const std::string reply = " at AUTH PLAIN: server replied 535";
  for (const auto& [password, shown_port] : std::vector<std::pair<std::string, std::string>>{
           {"p", port}, {"e", port}, {"re", port}, {port, "***"}}) {
    SCOPED_TRACE(password);
    test::LogCapture own;
    Json configuration = test::mail_configuration(server.port());
    configuration["MAIL"]["PASSWORD"] = password;
    test::use_mail_of(configuration);
    send_report(repo(), summary(), 0);
    EXPECT_EQ(own.records(), std::vector<std::string>{record + shown_port + reply});
  }
}

TEST_F(SendReport, ServerThatRepeatsTheLoginGetsNoSecretIntoTheRecord) {
  SmtpTestServer server({.mode = "echo-login"});
  test::use_mail_of(test::mail_configuration(server.port()));
  send_report(repo(), summary(), 0);
  expect_one_failure("server replied 535");
  EXPECT_EQ(errors()[0].find(test::kTestUser), std::string::npos) << errors()[0];
}

TEST_F(SendReport, SilentListenerFailsWithinTheTimeout) {
  test::SilentPort port;
  test::use_mail_of(test::mail_configuration(port.port()));
  send_report(repo(), summary(), 0, short_timeouts());
  expect_one_failure("timeout failure");
}

TEST_F(SendReport, MissingSettingsNameTheKey) {
  send_report(repo(), summary(), 0);  // no MAIL at all
  expect_one_failure("\"MAIL\"");
  Json configuration = test::mail_configuration(465);
  configuration["MAIL"].erase("PASSWORD");
  test::use_mail_of(configuration);
  test::LogCapture own;
  send_report(repo(), summary(), 0);
  ASSERT_EQ(own.records().size(), 1u);
  EXPECT_NE(own.records()[0].find("\"PASSWORD\" is missing"), std::string::npos)
      << own.records()[0];
}

TEST_F(SendReport, SummaryLackingAMemberThrowsAndSendsNothing) {
  SmtpTestServer server;
  test::use_mail_of(test::mail_configuration(server.port()));
  Json report = summary();
  report.erase("snapshot_id");
  EXPECT_THAT([&] { send_report(repo(), report, 0); }, test::throws_error(ErrorKind::report));
  EXPECT_TRUE(errors().empty());
  // The next session the server sees is the next, complete report.
  send_report(repo("Zweiter"), summary(), 0);
  EXPECT_EQ(server.next_session()["subject"], "Backupreport Zweiter");
}

TEST_F(SendReport, TwoReportsAtTheSameTime) {
  SmtpTestServer server;
  test::use_mail_of(test::mail_configuration(server.port()));
  std::thread first([] { send_report(repo("Erstes"), summary(), 0); });
  std::thread second([] { send_report(repo("Zweites"), summary(), 1); });
  first.join();
  second.join();
  EXPECT_TRUE(errors().empty());
  std::vector<std::string> subjects;
  for (int i = 0; i < 2; ++i) {
    Json session = server.next_session();
    subjects.push_back(session["subject"].get<std::string>());
    std::string body = session["body"];
    EXPECT_EQ(body, report_body(summary(), subjects.back() == "Backupreport Erstes" ? 0 : 1));
  }
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"Backupreport Erstes", "Backupreport Zweites"}));
}

// The backup run with the real report mail: the summary of a fake restic is
// mailed with restic's exit status, a failed delivery lets the run go on,
// and a summary that lacks a member ends the run without a mail.
class BackupReport : public SendReport {
 protected:
  void SetUp() override {
    test::write_file(dir / "restic",
                     "#!/bin/sh\n[ \"$3\" = unlock ] && exit 0\ncat \"$FAKE_OUTPUT\"\nexit 3\n");
    std::filesystem::permissions(dir / "restic", std::filesystem::perms::owner_all);
    edges.restic = (dir / "restic").string();
    edges.base_environment = [this] {
      auto env = process::current_environment();
      env["FAKE_OUTPUT"] = (dir / "output").string();
      return env;
    };
    // The mails about the run's end have tests of their own.
    edges.ended = [](const RepoConfig&, const RunOutcome&) {};
    edges.report = [](const RepoConfig& r, const Json& summary, int status) {
      send_report(r, summary, status);
    };
    edges.print = [this](std::string_view text) { console_out << text; };
  }
  void restic_writes(const Json& summary_message) {
    test::write_file(dir / "output", "{\"message_type\":\"status\"}\n" + summary_message.dump() +
                                         "\nnach dem Ende\n");
  }
  static RepoConfig entry() {
    return Json{{"REPO_NAME", "docs"},        {"REPO_BACKEND", "LOCAL"}, {"REPO_URL", "/srv/repo"},
                {"FILES_TO_BACKUP", "/home"}, {"EXCLUDE_FILES", ""},     {"RESTIC_PASSWORD", "pw"},
                {"RESTIC_PACK_SIZE", "16"},   {"BACKUP_INTERVAL", 1}};
  }
  test::TempDir dir;
  BackupEdges edges;
  std::ostringstream console_out;
};

TEST_F(BackupReport, SummaryIsMailedWithResticsExitStatus) {
  SmtpTestServer server;
  test::use_mail_of(test::mail_configuration(server.port()));
  restic_writes(summary());
  backup(entry(), true, edges);
  EXPECT_TRUE(errors().empty());
  Json session = server.next_session();
  EXPECT_EQ(session["subject"], "Backupreport docs");
  EXPECT_EQ(session["body"], report_body(summary(), 3));
  EXPECT_NE(console_out.str().find("Kein gültiges JSON: nach dem Ende"), std::string::npos)
      << console_out.str();
}

TEST_F(BackupReport, FailedDeliveryLetsTheRunGoOn) {
  SmtpTestServer server({.mode = "refuse-login"});
  test::use_mail_of(test::mail_configuration(server.port()));
  restic_writes(summary());
  backup(entry(), true, edges);
  expect_one_failure("auth failure");
  EXPECT_NE(console_out.str().find("Kein gültiges JSON: nach dem Ende"), std::string::npos)
      << console_out.str();
}

TEST_F(BackupReport, SummaryLackingAMemberEndsTheRunWithoutMail) {
  SmtpTestServer server;
  test::use_mail_of(test::mail_configuration(server.port()));
  Json incomplete = summary();
  incomplete.erase("dirs_unmodified");
  restic_writes(incomplete);
  // The run does not throw: it ends as a failure of its own side, which the
  // driver mails like a failed restic; no report is sent for it.
  RunOutcome outcome = backup(entry(), true, edges);
  EXPECT_NE(outcome.error.find("dirs_unmodified"), std::string::npos) << outcome.error;
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(console_out.str().find("nach dem Ende"), std::string::npos) << console_out.str();
  send_report(repo("Danach"), summary(), 0);
  EXPECT_EQ(server.next_session()["subject"], "Backupreport Danach");
}

}  // namespace
}  // namespace vandrel::app
