// The backup run, against a fake restic that records what it was given and
// writes scripted output, and against the real restic.
#include "app/run/backup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <sstream>
#include <thread>

#include "app/alerts/report.h"
#include "app/alerts/run_alerts.h"
#include "app/run/repo_address.h"
#include "app/run/word_split.h"
#include "app_configuration.h"
#include "app_error_matchers.h"
#include "log_capture.h"
#include "process/line_splitter.h"
#include "test_server.h"
#include "test_support.h"

namespace vandrel::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFakeRestic = R"SH(#!/bin/sh
d="$FAKE_DIR"
if [ "$1" = version ]; then
  echo version >> "$d/version.asked"
  cat "$d/version" 2>/dev/null || echo "restic 0.14.0 compiled with go1.19.8 on linux/amd64"
  exit 0
fi
n=backup
for a; do [ "$a" = unlock ] && n=unlock; done
printf '%s\n' "$@" > "$d/$n.args"
printf 'pw=%s pack=%s aws_id=%s aws_secret=%s rest_user=%s rest_pw=%s\n' "$RESTIC_PASSWORD" \
  "$RESTIC_PACK_SIZE" "${AWS_ACCESS_KEY_ID-unset}" "${AWS_SECRET_ACCESS_KEY-unset}" \
  "${RESTIC_REST_USERNAME-unset}" "${RESTIC_REST_PASSWORD-unset}" > "$d/$n.env"
printf '%s\n' "${RESTIC_REPOSITORY-unset}" > "$d/$n.repository"
if [ $n = unlock ]; then
  # Still unlocking when the agent is stopped.
  [ -f "$d/unlock_hang" ] && { echo > "$d/unlock.started"; exec sleep 1000; }
  exit 1
fi
# A helper in a session of its own that keeps restic's output open.
[ -f "$d/grandchild" ] && setsid sh -c 'echo $$ > "$1/grandchild.pid"; exec sleep 1000' sh "$d" &
[ -f "$d/stderr" ] && cat "$d/stderr" >&2
[ -p "$d/go" ] && { echo '{"message_type":"status","n":1}'; read -r x < "$d/go"; }
[ -f "$d/output" ] && cat "$d/output"
# Killed by a signal before it could finish.
[ -f "$d/killed" ] && kill -9 $$
# Says one thing, then nothing ever again (until a signal ends it).
[ -f "$d/hang" ] && exec sleep 1000
if [ -f "$d/flood" ]; then
  # A summary, then more status lines than a pipe holds, written by the shell
  # itself so that killing it frees the pipe.
  echo $$ > "$d/backup.pid"
  echo '{"message_type":"summary","snapshot_id":"s1"}'
  i=0
  n=$(cat "$d/flood")
  while [ $i -lt $n ]; do
    printf '{"message_type":"status","percent_done":%d,"pad":"..............................."}\n' $i
    i=$((i+1))
  done
fi
if [ -f "$d/late_stderr" ]; then
  # Standard output ends first; the last words on standard error come later.
  exec >&-
  cat "$d/late_stderr" >&2
fi
echo ended > "$d/backup.ended"
exit "$(cat "$d/exit" 2>/dev/null || echo 0)"
)SH";

struct Reported {
  std::string repo;
  Json report;
  int code;
  bool restic_had_ended;
  std::size_t console_size;  // what had been printed when the report came
};

class BackupRun : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::ostringstream console_out;
  std::mutex mutex;
  std::vector<Reported> reports;
  BackupEdges edges;
  RunningBackups running;  // the runs of this test alone, so that a stop stays in it
  HealthBook book;
  std::vector<std::string> mails;  // the messages the failure paths sent
  MailSender mail_sender;          // how they are sent

  void SetUp() override {
    use_configuration(Json{{"MAIL",
                            {{"SMTPServer", "localhost"},
                             {"sender", "backup@example.org"},
                             {"destination", "admin@example.org"},
                             {"USERNAME", "u"},
                             {"PASSWORD", "mail-password-1"}}}});
    mail_sender = [this](const smtp::Options&, const smtp::Envelope&, std::string_view message) {
      std::lock_guard<std::mutex> lock(mutex);
      mails.emplace_back(message);
    };
    edges.ended = [this](const RepoConfig& repo, const RunOutcome& outcome) {
      announce_run_end(book, repo, outcome, mail_sender);
    };
    edges.running = &running;
    test::write_file(dir / "restic", kFakeRestic);
    fs::permissions(dir / "restic", fs::perms::owner_all);
    // Overlapping runs print from their own threads, as they do on the console.
    edges.print = [this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex);
      console_out << text;
    };
    edges.restic = (dir / "restic").string();
    edges.base_environment = [this] {
      auto env = process::current_environment();
      env["FAKE_DIR"] = dir.path().string();
      env["AWS_ACCESS_KEY_ID"] = "from-program-env";
      return env;
    };
    edges.report = [this](const RepoConfig& repo, const Json& report, int code) {
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back(
          {*repo.name, report, code, fs::exists(dir / "backup.ended"), console_out.str().size()});
    };
  }
  void TearDown() override { test::use_mail_of(); }

  // The mails go out with the MAIL settings of `top`, and the entries are
  // read as if it held them: a run masks every secret of its configuration.
  void use_configuration(const Json& top) {
    configuration = top;
    test::use_mail_of(top);
  }
  RepoConfig entry(const char* extra = "") const {
    Json top = configuration;
    top["REPOSITORIES"] = Json::array({Json::parse(
        std::string(R"({"REPO_NAME":"docs","REPO_BACKEND":"LOCAL","REPO_URL":"/srv/repo",
      "FILES_TO_BACKUP":"/home/a \"/my docs\"","EXCLUDE_FILES":"*.tmp *.bak","RESTIC_PASSWORD":"s3cret",
      "RESTIC_PACK_SIZE":"16","BACKUP_INTERVAL":1)") +
        extra + "}")});
    return test::configuration(top).entries().front();
  }
  Json configuration;
  std::vector<std::string> file_lines(const char* name) {
    return test::lines(test::read_file(dir / name));
  }
};

TEST_F(BackupRun, RunsUnlockThenBackupWithTheEntrysArgumentsAndEnvironment) {
  backup(entry(), true, edges);
  const std::string restic = (dir / "restic").string();
  EXPECT_EQ(file_lines("unlock.args"), (std::vector<std::string>{"-r", "/srv/repo", "unlock"}));
  EXPECT_EQ(file_lines("backup.args"),
            (std::vector<std::string>{"backup", "-r", "/srv/repo", "--compression", "max", "--json",
                                      "/home/a", "/my docs", "--exclude=*.tmp *.bak"}));
  EXPECT_FALSE(fs::exists(dir / "version.asked"));
  // Not S3: the program's own AWS variable reaches restic unchanged.
  const char* env =
      "pw=s3cret pack=16 aws_id=from-program-env aws_secret=unset rest_user=unset rest_pw=unset";
  EXPECT_EQ(file_lines("unlock.env"), std::vector<std::string>{env});
  EXPECT_EQ(file_lines("backup.env"), std::vector<std::string>{env});
  EXPECT_EQ(console_out.str(), "Job: docs\n");
}

TEST_F(BackupRun, BackendSpecificVariables) {
  struct Case {
    const char* extra;
    const char* env;
  } cases[] = {
      {R"(,"REPO_BACKEND":"S3","AWS_ACCESS_KEY_ID":"id1","AWS_SECRET_ACCESS_KEY":"sec1")",
       "pw=s3cret pack=16 aws_id=id1 aws_secret=sec1 rest_user=unset rest_pw=unset"},
      {R"(,"REPO_BACKEND":"REST","REST_USER":"u","REST_PASSWORD":"rp")",
       "pw=s3cret pack=16 aws_id=from-program-env aws_secret=unset rest_user=u rest_pw=rp"},
  };
  for (const auto& c : cases) {
    backup(entry(c.extra), false, edges);
    EXPECT_EQ(file_lines("unlock.env"), std::vector<std::string>{c.env});
    EXPECT_EQ(file_lines("backup.env"), std::vector<std::string>{c.env});
  }
}

// Credentials of the repository never stand on restic's command line, where
// every local user can read them: restic gets the address in its
// environment, with REST credentials put into it for a restic that reads
// them only there (before 0.16.1), in restic's variables for a newer one.
TEST_F(BackupRun, RepositoryCredentialsReachResticThroughItsEnvironmentOnly) {
  const char* rest = R"(,"REPO_BACKEND":"REST","REST_USER":"user@x","REST_PASSWORD":"p w:/%")";
  struct Case {
    const char* name;
    std::string extra;
    const char* version;     // what `restic version` says; none: not asked
    const char* repository;  // RESTIC_REPOSITORY; "unset": "-r" on the command line
  } cases[] = {
      {"plain address", "", nullptr, "unset"},
      {"address with a user only", R"(,"REPO_URL":"sftp:backup@host:/srv/repo")", nullptr, "unset"},
      {"address with a password", R"(,"REPO_URL":"rest:https://u:Zq8-secret-Vx42@host:8000/r/")",
       nullptr, "rest:https://u:Zq8-secret-Vx42@host:8000/r/"},
      {"REST with restic 0.14", std::string(rest) + R"(,"REPO_URL":"rest:https://host:8000/r/")",
       "restic 0.14.0 compiled with go1.19.8 on linux/amd64",
       "rest:https://user%40x:p%20w%3A%2F%25@host:8000/r/"},
      {"REST with restic 0.16.1", std::string(rest) + R"(,"REPO_URL":"rest:https://host:8000/r/")",
       "restic 0.16.1 compiled with go1.21.3 on linux/amd64", "rest:https://host:8000/r/"},
      {"REST that says no version", std::string(rest) + R"(,"REPO_URL":"rest:http://host/")",
       "something else", "rest:http://user%40x:p%20w%3A%2F%25@host/"},
      {"REST with credentials in the address",
       std::string(rest) + R"(,"REPO_URL":"rest:https://own:pass@host/")", nullptr,
       "rest:https://own:pass@host/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case its own restic, as restic's version is asked once for each.
    test::TempDir other;
    fs::copy_file(dir / "restic", other / "restic");
    edges.restic = (other / "restic").string();
    fs::remove(dir / "version.asked");
    if (c.version) test::write_file(dir / "version", std::string(c.version) + "\n");
    auto outcome = backup(entry(c.extra.c_str()), false, edges);
    EXPECT_TRUE(outcome.error.empty()) << outcome.error;
    const std::string url = entry(c.extra.c_str()).url.text.get();
    for (const char* child : {"unlock", "backup"}) {
      EXPECT_EQ(test::read_file(dir / (std::string(child) + ".repository")),
                std::string(c.repository) + "\n")
          << child;
      const auto args = file_lines((std::string(child) + ".args").c_str());
      const bool on_command_line = std::find(args.begin(), args.end(), url) != args.end();
      EXPECT_EQ(on_command_line, std::string(c.repository) == "unset") << child;
      EXPECT_EQ(std::find(args.begin(), args.end(), "-r") != args.end(), on_command_line);
    }
    EXPECT_EQ(fs::exists(dir / "version.asked"), c.version != nullptr);
    // Asked once for each restic; an answer that is no version is asked again.
    backup(entry(c.extra.c_str()), false, edges);
    if (c.version) {
      const bool version = parse_restic_version(c.version).has_value();
      EXPECT_EQ(file_lines("version.asked").size(), version ? 1u : 2u);
    }
  }
}

TEST_F(BackupRun, FollowsTheMessageStreamAndReportsEachSummaryAfterResticEnded) {
  test::write_file(
      dir / "output",
      "{\"message_type\":\"status\",\"percent_done\":0.5,\"z\":1,\"a\":{\"y\":[1,2]}}\n"
      "   \n"
      "\r\n"
      "  not json at all  \r"
      "{\"message_type\":\"Summary\"}\n"
      "{\"no_type\":true}\n"
      "{\"message_type\":\"summary\",\"snapshot_id\":\"abc\",\"total_duration\":1.5}\n"
      "trailing without line end");
  test::write_file(dir / "exit", "3");
  test::LogCapture capture;
  backup(entry(), true, edges);
  EXPECT_EQ(console_out.str(),
            "Job: docs\n"
            "Typ: status Daten: "
            "{\"message_type\":\"status\",\"percent_done\":0.5,\"z\":1,\"a\":{\"y\":[1,2]}}\n"
            "Kein gültiges JSON: not json at all\n"
            "Typ: Summary Daten: {\"message_type\":\"Summary\"}\n"
            "Typ: null Daten: {\"no_type\":true}\n"
            "Typ: summary Daten: "
            "{\"message_type\":\"summary\",\"snapshot_id\":\"abc\",\"total_duration\":1.5}\n"
            "Kein gültiges JSON: trailing without line end\n");
  EXPECT_EQ(capture.records(),
            (std::vector<std::string>{
                "INFO:root:Backupprozess beendet: "
                "{\"message_type\":\"summary\",\"snapshot_id\":\"abc\",\"total_duration\":1.5}",
                "ERROR:app:Backup von Repo docs mit restic-Rückgabewert 3 beendet"}));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, 3);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("Subject: Backup fehlgeschlagen: docs\r\n"), std::string::npos);
  EXPECT_TRUE(reports[0].restic_had_ended);
  EXPECT_EQ(reports[0].report["snapshot_id"], "abc");
}

// A console that tells who waits for it what it has been given.
class WatchedConsole : public std::streambuf {
 public:
  bool wait_for(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return seen_.find(text) != std::string::npos; });
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.append(s, static_cast<std::size_t>(n));
    cv_.notify_all();
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string seen_;
};

TEST_F(BackupRun, ALineReachesTheConsoleBeforeTheRunWaitsForMore) {
  // restic writes one line, then waits until the test has seen it.
  ASSERT_EQ(mkfifo((dir / "go").c_str(), 0600), 0);
  test::write_file(dir / "output", "{\"message_type\":\"summary\"}\n");
  WatchedConsole watched;
  std::ostream out(&watched);
  edges.print = [&out](std::string_view text) { out << text << std::flush; };
  auto run = std::async(std::launch::async, [&] { backup(entry(), true, edges); });
  EXPECT_TRUE(watched.wait_for("Typ: status Daten: {\"message_type\":\"status\",\"n\":1}\n"));
  test::write_file(dir / "go", "go\n");  // lets restic go on either way
  run.get();
  EXPECT_TRUE(watched.wait_for("Typ: summary"));
}

TEST_F(BackupRun, WithoutProgressOnlyJobLineSummaryAndReport) {
  test::write_file(dir / "output", "garbage\n{\"message_type\":\"summary\"}\n");
  test::LogCapture capture;
  backup(entry(), false, edges);
  EXPECT_EQ(console_out.str(), "Job: docs\n");
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(BackupRun, MissingSummaryLogsStatusAndTheTailOfResticsErrors) {
  std::string noise;
  for (int i = 0; i < 5000; ++i)
    noise += "noise line " + std::to_string(i) + " ........................\n";
  test::write_file(dir / "stderr", noise + "Fatal: unable to open repository\n");
  test::write_file(dir / "exit", "1");
  test::LogCapture capture;
  backup(entry(), true, edges);
  EXPECT_TRUE(reports.empty());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(
      r.rfind(
          "ERROR:app:Backup von Repo docs ohne Zusammenfassung beendet, restic-Rückgabewert 1\n",
          0),
      0u)
      << r.substr(0, 200);
  EXPECT_TRUE(r.ends_with("\nFatal: unable to open repository"));
  EXPECT_LE(r.size(), 64u * 1024 + 200);
  EXPECT_EQ(r.find("noise line 0 "), std::string::npos);
  EXPECT_EQ(r.find("s3cret"), std::string::npos);
  EXPECT_EQ(console_out.str(), "Job: docs\n") << "restic's error output is not printed";
}

TEST_F(BackupRun, OutputAfterTheSummaryIsReadOnWhileResticEndsAndShownAfterTheReport) {
  // More than a megabyte of status lines after the summary: restic can only
  // end once they are read.
  const int lines = 12000;
  test::write_file(dir / "flood", std::to_string(lines));
  test::write_file(dir / "exit", "0");
  auto run = std::async(std::launch::async, [&] { return backup(entry(), true, edges); });
  if (run.wait_for(std::chrono::seconds(120)) == std::future_status::timeout) {
    ::kill(std::stoi(test::read_file(dir / "backup.pid")), SIGKILL);
    run.wait();
    FAIL() << "the run hung after the summary";
  }
  RunOutcome outcome = run.get();
  EXPECT_TRUE(outcome.summary);
  EXPECT_EQ(outcome.status, 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].restic_had_ended);
  const std::string out = console_out.str();
  // The summary's line came before the report, every later line after it.
  EXPECT_TRUE(out.substr(0, reports[0].console_size).ends_with("\"snapshot_id\":\"s1\"}\n"));
  const auto after = test::lines(out.substr(reports[0].console_size));
  ASSERT_EQ(after.size(), static_cast<std::size_t>(lines));
  EXPECT_EQ(
      after.front().rfind("Typ: status Daten: {\"message_type\":\"status\",\"percent_done\":0,", 0),
      0u);
  EXPECT_EQ(after.back().rfind("Typ: status Daten: {\"message_type\":\"status\",\"percent_done\":" +
                                   std::to_string(lines - 1) + ",",
                               0),
            0u);
}

TEST_F(BackupRun, OverlongLineIsRecordedWithItsSize) {
  const std::size_t size = process::LineSplitter::kMaxLine + 1000;
  std::string big = "{\"message_type\":\"summary\",\"pad\":\"";
  big += std::string(size - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), size);
  test::write_file(dir / "output", big + "\n{\"message_type\":\"status\"}\n");
  test::LogCapture capture;
  auto outcome = backup(entry(), true, edges);
  EXPECT_FALSE(outcome.summary);
  EXPECT_EQ(console_out.str(), "Job: docs\nTyp: status Daten: {\"message_type\":\"status\"}\n");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0],
            "ERROR:app:Repo docs: restic schrieb eine Zeile von " + std::to_string(size) +
                " Bytes; Zeilen über 4194304 Bytes werden abgeschnitten und übergangen.");
  EXPECT_EQ(records[1].rfind("ERROR:app:Backup von Repo docs ohne Zusammenfassung", 0), 0u);
}

TEST_F(BackupRun, FailureRecordIsPlainTextWithoutTheEntrysSecrets) {
  test::write_file(dir / "stderr",
                   "\x1b[2Ksignal interrupt received, cleaning up\r\n"
                   "Fatal: wrong password Zq8-secret-Vx42 \x07\n");
  test::write_file(dir / "exit", "130");
  test::LogCapture capture;
  auto outcome = backup(entry(R"(,"RESTIC_PASSWORD":"Zq8-secret-Vx42")"), true, edges);
  const std::string tail =
      "signal interrupt received, cleaning up\nFatal: wrong password *** \\x07";
  EXPECT_EQ(outcome.error_output, tail);
  EXPECT_EQ(outcome.status, 130);
  EXPECT_FALSE(outcome.summary);
  EXPECT_EQ(
      capture.records(),
      std::vector<std::string>{
          "ERROR:app:Backup von Repo docs ohne Zusammenfassung beendet, restic-Rückgabewert 130\n" +
          tail});
}

TEST_F(BackupRun, FailureRecordKeepsErrorOutputWrittenAfterStandardOutputEnded) {
  // Far more than a pipe holds, so that the run is still reading error output
  // when standard output has ended.
  std::string late;
  for (int i = 0; i < 20000; ++i) late += "warning " + std::to_string(i) + "\n";
  test::write_file(dir / "stderr", "early warning\n");
  test::write_file(dir / "late_stderr", late + "Fatal: repository is locked\n");
  test::write_file(dir / "exit", "1");
  test::LogCapture capture;
  backup(entry(), true, edges);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].ends_with("\nwarning 19999\nFatal: repository is locked"))
      << records[0].substr(records[0].size() - std::min<std::size_t>(records[0].size(), 300));
  EXPECT_NE(records[0].find("restic-Rückgabewert 1\n"), std::string::npos)
      << records[0].substr(0, 200);
}

TEST_F(BackupRun, NonObjectJsonLineFailsTheRunAfterResticEnded) {
  for (const char* line : {"42", "\"text\"", "[1,2]"}) {
    fs::remove(dir / "backup.ended");
    test::write_file(dir / "output", std::string(line) + "\n{\"message_type\":\"summary\"}\n");
    auto outcome = backup(entry(), true, edges);
    EXPECT_NE(outcome.error.find("restic wrote a JSON value that is not an object for docs"),
              std::string::npos)
        << line << ": " << outcome.error;
    EXPECT_TRUE(fs::exists(dir / "backup.ended"));
    EXPECT_TRUE(reports.empty());
  }
  EXPECT_EQ(mails.size(), 3u);
}

// A run that fails on its own side takes the failure road of a failed
// restic: one ERROR record with the reason, the failure mail, a failed state.
TEST_F(BackupRun, BadValuesFailTheRunWhereTheyAreFirstNeeded) {
  struct Case {
    const char* extra;
    const char* reason;
    bool unlock_ran;
  } cases[] = {
      // RESTIC_PACK_SIZE as a number: no child starts.
      {R"(,"RESTIC_PACK_SIZE":16)", "RESTIC_PACK_SIZE must be text", false},
      // The error names the key, never the secret.
      {R"(,"RESTIC_PASSWORD":12345678)", "RESTIC_PASSWORD must be text", false},
      // A broken FILES_TO_BACKUP fails after the unlock ran, before the backup.
      {R"(,"FILES_TO_BACKUP":"'open")", "FILES_TO_BACKUP", true},
      {R"(,"EXCLUDE_FILES":null)", "EXCLUDE_FILES must be text", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    fs::remove(dir / "unlock.args");
    mails.clear();
    console_out.str("");
    test::LogCapture capture;
    auto outcome = backup(entry(c.extra), true, edges);
    EXPECT_NE(outcome.error.find(c.reason), std::string::npos) << outcome.error;
    EXPECT_TRUE(outcome.without_status);
    EXPECT_EQ(fs::exists(dir / "unlock.args"), c.unlock_ran);
    EXPECT_FALSE(fs::exists(dir / "backup.args"));
    EXPECT_EQ(console_out.str(), "Job: docs\n");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("ERROR:app:Backup von Repo docs fehlgeschlagen\n", 0), 0u)
        << records[0];
    EXPECT_NE(records[0].find(c.reason), std::string::npos) << records[0];
    EXPECT_EQ(records[0].find("12345678"), std::string::npos);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("Subject: Backup fehlgeschlagen: docs\r\n"), std::string::npos);
    EXPECT_EQ(mails[0].find("12345678"), std::string::npos);
    ASSERT_EQ(book.states().size(), 1u);
    EXPECT_TRUE(book.states()[0].last_run_failed);
  }
}

TEST_F(BackupRun, ResticThatCannotStartFailsTheRunAtTheUnlock) {
  edges.restic = (dir / "missing-restic").string();
  auto outcome = backup(entry(), true, edges);
  EXPECT_NE(outcome.error.find("cannot start " + (dir / "missing-restic").string()),
            std::string::npos)
      << outcome.error;
  EXPECT_TRUE(outcome.without_status);
  EXPECT_EQ(mails.size(), 1u);
}

// Stopping the agent while a run goes on is no failure: restic is asked to
// stop, the run gives one INFO record and nothing else, and the repository's
// state stays as it was; a stop before restic's backup began starts none.
TEST_F(BackupRun, RunEndedByAStopIsNoFailure) {
  struct Case {
    const char* name;
    const char* hold;     // the file that keeps the fake restic going
    const char* started;  // the file it writes once it goes
    bool unlock_ran, backup_ran;
  } cases[] = {
      {"during the backup", "hang", "backup.env", true, true},
      {"during the unlock", "unlock_hang", "unlock.started", true, false},
      {"before the run", nullptr, nullptr, false, false},
  };
  const RepoConfig repo = entry();
  book.track(repo, 1);
  book.run_succeeded(repo);
  const auto before = book.states();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f :
         {"hang", "unlock_hang", "unlock.started", "unlock.args", "backup.env", "backup.args"})
      fs::remove(dir / f);
    if (c.hold) test::write_file(dir / c.hold, "");
    test::write_file(dir / "output", "{\"message_type\":\"status\"}\n");
    RunningBackups stopping;
    edges.running = &stopping;
    test::LogCapture capture;
    if (!c.started) stopping.interrupt_all();
    auto run = std::async(std::launch::async, [&] { return backup(repo, false, edges); });
    if (c.started) {
      EXPECT_TRUE(test::wait_for([&] { return fs::exists(dir / c.started); }));
      stopping.interrupt_all();
      stopping.interrupt_all();  // a second stop changes nothing
    }
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    RunOutcome outcome = run.get();
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(fs::exists(dir / "unlock.args"), c.unlock_ran);
    EXPECT_EQ(fs::exists(dir / "backup.args"), c.backup_ran);
    EXPECT_EQ(capture.records(),
              std::vector<std::string>{
                  "INFO:app:Backup von Repo docs abgebrochen: Vandrel wird beendet."});
    EXPECT_TRUE(mails.empty());
    ASSERT_EQ(book.states().size(), 1u);
    EXPECT_EQ(book.states()[0].last_success, before[0].last_success);
    EXPECT_FALSE(book.states()[0].last_run_failed);
    EXPECT_FALSE(book.states()[0].overdue);
  }
}

// A restic helper in a session of its own, beyond the reach of the stall
// watch's signals, keeps restic's output open after restic has ended.
TEST_F(BackupRun, HelperThatHoldsResticsOutputCannotHoldTheRun) {
  test::write_file(dir / "output", "{\"message_type\":\"status\"}\n");
  test::write_file(dir / "grandchild", "");
  test::write_file(dir / "hang", "");
  edges.stall_timeout = std::chrono::milliseconds(200);
  auto run = std::async(std::launch::async, [&] { return backup(entry(), false, edges); });
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The run leaves the helper alone; the test ends it (which frees a hung run).
  EXPECT_TRUE(test::wait_for([&] {
    return fs::exists(dir / "grandchild.pid") && !test::read_file(dir / "grandchild.pid").empty();
  }));
  EXPECT_TRUE(test::kill_process(std::stol(test::read_file(dir / "grandchild.pid"))));
  ASSERT_TRUE(ended) << "the run waited for the helper";
  RunOutcome outcome = run.get();
  EXPECT_TRUE(outcome.stalled_minutes);
  EXPECT_EQ(outcome.status, -SIGINT);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("Subject: Backup fehlgeschlagen: docs\r\n"), std::string::npos);
  EXPECT_TRUE(book.states()[0].last_run_failed);
}

TEST(ResticVersion, ReadsTheThreeNumbersOfWhatResticVersionSays) {
  using V = std::optional<ResticVersion>;
  EXPECT_EQ(parse_restic_version("restic 0.14.0 compiled with go1.19.8 on linux/amd64\n"),
            (V{{0, 14, 0}}));
  EXPECT_EQ(parse_restic_version("restic 0.16.1-dev (compiled manually) compiled with go1.21"),
            (V{{0, 16, 1}}));
  EXPECT_EQ(parse_restic_version("restic 1.2.30"), (V{{1, 2, 30}}));
  for (const char* bad :
       {"", "restic", "restic 0.14", "restic x.1.2", "Restic 0.14.0", "version 0.14.0"})
    EXPECT_EQ(parse_restic_version(bad), std::nullopt) << bad;
}

TEST_F(BackupRun, CommandEdgeCases) {
  auto cmd = [this](const char* extra, bool windows) {
    return backup_command(entry(extra),
                          windows ? ".\\vandrel_windows_64.exe" : "./vandrel_linux_64", windows);
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(cmd(R"(,"FILES_TO_BACKUP":"  ","EXCLUDE_FILES":"")", false),
            (V{"./vandrel_linux_64", "backup", "-r", "/srv/repo", "--compression", "max", "--json",
               "--exclude="}));
  EXPECT_EQ(cmd("", true), (V{".\\vandrel_windows_64", "backup", "-r", "/srv/repo", "--compression",
                              "max", "--json", "/home/a", "/my docs", "--exclude=*.tmp *.bak"}));
}

TEST_F(BackupRun, OverlappingRunsEachGiveResticTheirOwnPassword) {
  // Each run writes into a directory of its own.
  test::TempDir other;
  auto run_in = [&](const fs::path& d, const char* pw) {
    BackupEdges e = edges;
    e.base_environment = [d] {
      auto env = process::current_environment();
      env["FAKE_DIR"] = d.string();
      return env;
    };
    std::string extra = std::string(R"(,"RESTIC_PASSWORD":")") + pw + "\"";
    for (int i = 0; i < 20; ++i) {
      backup(entry(extra.c_str()), false, e);
      auto env = test::read_file(d / "backup.env");
      ASSERT_EQ(env.rfind(std::string("pw=") + pw + " ", 0), 0u) << env;
    }
  };
  std::thread a([&] { run_in(dir.path(), "first"); });
  std::thread b([&] { run_in(other.path(), "second"); });
  a.join();
  b.join();
}

// The failure paths end to end: the fake restic or the real one, mails to
// the SMTP test server through the real client.
class BackupAlerts : public BackupRun {
 protected:
  static void SetUpTestSuite() { test::trust_test_ca(); }
  void SetUp() override {
    BackupRun::SetUp();
    mail_sender = {};  // the real client
    use_configuration(test::mail_configuration(server.port()));
  }
  // The real restic in the runs, with its cache in the test's folder, and
  // the real report mail.
  void use_real_restic() {
    edges.restic = test::restic_path().string();
    edges.report = [](const RepoConfig& r, const Json& summary, int status) {
      send_report(r, summary, status);
    };
    edges.base_environment = [this] {
      auto e = process::current_environment();
      e["RESTIC_CACHE_DIR"] = (dir / "cache").string();
      return e;
    };
  }
  // restic's environment for the test's own calls.
  test::RunOptions restic_env() const {
    test::RunOptions env;
    env.env_overrides = {{"RESTIC_PASSWORD", "pw"}, {"RESTIC_CACHE_DIR", (dir / "cache").string()}};
    return env;
  }
  test::SmtpTestServer server;
};

TEST_F(BackupAlerts, FailingResticIsMailedWithoutAnyPassword) {
  const char* password = "Lange-Geheime-Phrase-7";
  test::write_file(dir / "stderr", std::string("Fatal: wrong password \"") + password +
                                       "\" or no key found\n" +
                                       "mail said: " + test::kTestPassword + "\n");
  test::write_file(dir / "exit", "1");
  test::LogCapture capture;
  backup(entry((std::string(R"(,"RESTIC_PASSWORD":")") + password + "\"").c_str()), true, edges);
  Json session = server.next_session();
  EXPECT_EQ(session["subject"], "Backup fehlgeschlagen: docs");
  const std::string body = session["body"];
  EXPECT_NE(body.find("    Returncode: 1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("    Fatal: wrong password \"***\" or no key found\n"), std::string::npos)
      << body;
  EXPECT_NE(body.find("    mail said: ***\n"), std::string::npos) << body;
  for (const std::string& text : {body, session["message"].get<std::string>()}) {
    EXPECT_EQ(text.find(password), std::string::npos);
    EXPECT_EQ(text.find(test::kTestPassword), std::string::npos);
  }
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.find(password), std::string::npos) << r;
    EXPECT_EQ(r.find(test::kTestPassword), std::string::npos) << r;
  }
  EXPECT_TRUE(book.states()[0].last_run_failed);
}

// A run that fails before restic starts is mailed and counted like a
// failed restic: the reason in the mail, the repository red in the tray.
TEST_F(BackupAlerts, RunThatFailsBeforeResticStartsIsMailedAndCounted) {
  test::write_file(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  struct Case {
    const char* name;
    fs::path restic;
    const char* extra;
    std::string reason;
  } cases[] = {
      {"restic missing", dir / "missing", "", "cannot start " + (dir / "missing").string()},
      {"restic not executable", dir / "not-executable", "",
       "cannot start " + (dir / "not-executable").string()},
      {"pack size a number", dir / "restic", R"(,"RESTIC_PACK_SIZE":16)",
       "RESTIC_PACK_SIZE must be text"},
      {"password a number", dir / "restic", R"(,"RESTIC_PASSWORD":4711)",
       "RESTIC_PASSWORD must be text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthBook fresh;
    edges.ended = [&](const RepoConfig& repo, const RunOutcome& outcome) {
      announce_run_end(fresh, repo, outcome);
    };
    edges.restic = c.restic.string();
    test::LogCapture capture;
    backup(entry(c.extra), false, edges);
    Json session = server.next_session();
    EXPECT_EQ(session["subject"], "Backup fehlgeschlagen: docs");
    const std::string body = session["body"];
    EXPECT_NE(body.find("    Returncode: (keiner)\n"), std::string::npos) << body;
    EXPECT_NE(body.find("    Fehler: der Lauf ist fehlgeschlagen: "), std::string::npos) << body;
    EXPECT_NE(body.find(c.reason), std::string::npos) << body;
    EXPECT_EQ(body.find("4711"), std::string::npos);
    std::size_t errors = 0;
    for (const auto& r : capture.records()) errors += r.starts_with("ERROR:");
    EXPECT_EQ(errors, 1u);
    ASSERT_EQ(fresh.states().size(), 1u);
    EXPECT_TRUE(fresh.states()[0].last_run_failed);
    const auto problems = problem_lines(fresh.states());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].starts_with("docs: letzter Lauf fehlgeschlagen (")) << problems[0];
  }
}

TEST_F(BackupAlerts, KilledResticIsMailed) {
  test::write_file(dir / "output", "{\"message_type\":\"status\"}\n");
  test::write_file(dir / "killed", "");
  backup(entry(), false, edges);
  Json session = server.next_session();
  EXPECT_EQ(session["subject"], "Backup fehlgeschlagen: docs");
  EXPECT_NE(session["body"].get<std::string>().find("    Returncode: -9\n"), std::string::npos)
      << session["body"];
  EXPECT_TRUE(reports.empty());
}

TEST_F(BackupAlerts, ResticThatStopsWritingIsInterruptedAndTheRunFails) {
  test::write_file(dir / "output", "{\"message_type\":\"status\"}\n");
  test::write_file(dir / "hang", "");
  edges.stall_timeout = std::chrono::milliseconds(200);
  test::LogCapture capture;
  auto outcome = backup(entry(), false, edges);
  EXPECT_EQ(outcome.status, -SIGINT);
  EXPECT_TRUE(capture.contains("ERROR:app:Backup von Repo docs abgebrochen: restic hat"));
  Json session = server.next_session();
  EXPECT_EQ(session["subject"], "Backup fehlgeschlagen: docs");
  EXPECT_NE(session["body"].get<std::string>().find("Minuten lang nichts geschrieben und wurde "
                                                    "abgebrochen"),
            std::string::npos)
      << session["body"];
  EXPECT_TRUE(book.states()[0].last_run_failed);
}

TEST_F(BackupAlerts, RealResticWithAMissingPathSendsTheReportAndTheWarnings) {
  fs::create_directories(dir / "data");
  test::write_file(dir / "data/a.txt", "a");
  const std::string repo = (dir / "repo").string();
  const test::RunOptions env = restic_env();
  ASSERT_EQ(test::run({test::restic_path(), "init", "-r", repo}, env).status, 0);
  use_real_restic();
  const std::string missing = (dir / "not-there").string();
  Json entry = {
      {"REPO_NAME", "real"},      {"REPO_BACKEND", "LOCAL"},
      {"REPO_URL", repo},         {"FILES_TO_BACKUP", (dir / "data").string() + " " + missing},
      {"EXCLUDE_FILES", "*.tmp"}, {"RESTIC_PASSWORD", "pw"},
      {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 60}};
  test::LogCapture capture;
  auto outcome = backup(entry, false, edges);
  EXPECT_TRUE(outcome.summary);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(server.next_session()["subject"], "Backupreport real");
  Json warnings = server.next_session();
  EXPECT_EQ(warnings["subject"], "Backup mit Warnungen: real");
  EXPECT_NE(
      warnings["body"].get<std::string>().find("    " + missing + " does not exist, skipping\n"),
      std::string::npos)
      << warnings["body"];
  EXPECT_TRUE(capture.contains("ERROR:app:Backup von Repo real mit Warnungen von restic:\n" +
                               missing + " does not exist"));
  ASSERT_EQ(book.states().size(), 1u);
  EXPECT_FALSE(book.states()[0].last_run_failed);
  EXPECT_TRUE(book.states()[0].last_success);
}

// restic's REST backend on 127.0.0.1 (tests/support/rest_server.py), which
// lets in only the given user with the given password.
class RestServer {
 public:
  RestServer(const fs::path& folder, const std::string& user, const std::string& password) {
    process::Options options;
    options.argv = {"/usr/bin/python3",
                    (test::source_dir() / "tests/support/rest_server.py").string(), folder.string(),
                    user, password};
    options.out = process::Stdio::Pipe;
    child_.emplace(process::start(options));
    std::string line = read_line();
    if (!line.starts_with("ready ")) throw std::runtime_error("REST server: " + line);
    port_ = std::stoi(line.substr(6));
  }
  ~RestServer() {
    child_->kill();
    child_->wait();
  }
  int port() const { return port_; }
  // What it printed after "ready": a line for each request it refused.
  std::string stop() {
    child_->kill();
    std::string rest;
    char buf[4096];
    while (std::size_t n = child_->read_out(buf, sizeof buf)) rest.append(buf, n);
    return pending_ + rest;
  }

 private:
  std::string read_line() {
    char buf[256];
    while (pending_.find('\n') == std::string::npos) {
      std::size_t n = child_->read_out(buf, sizeof buf);
      if (n == 0) break;
      pending_.append(buf, n);
    }
    auto nl = pending_.find('\n');
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl == std::string::npos ? pending_.size() : nl + 1);
    return line;
  }
  std::optional<process::Child> child_;
  std::string pending_;
  int port_ = 0;
};

// REST_USER and REST_PASSWORD reach the server through restic 0.14, which
// reads them only from the repository's address.
TEST_F(BackupAlerts, RestCredentialsReachTheServerThroughRealRestic) {
  const std::string user = "backup-user", password = "Zq8 pass:w@rd/7";
  fs::create_directories(dir / "data");
  test::write_file(dir / "data/a.txt", "a");
  RestServer rest(dir / "rest", user, password);
  const std::string url = "rest:http://127.0.0.1:" + std::to_string(rest.port()) + "/";
  const test::RunOptions env = restic_env();
  auto init = test::run({test::restic_path(), "init", "-r",
                         "rest:http://" + user + ":" + percent_encoded(password) +
                             "@127.0.0.1:" + std::to_string(rest.port()) + "/"},
                        env);
  ASSERT_EQ(init.status, 0) << init.err;
  use_real_restic();
  Json entry = {{"REPO_NAME", "fern"},       {"REPO_BACKEND", "REST"},
                {"REPO_URL", url},           {"REST_USER", user},
                {"REST_PASSWORD", password}, {"FILES_TO_BACKUP", (dir / "data").string()},
                {"EXCLUDE_FILES", "*.tmp"},  {"RESTIC_PASSWORD", "pw"},
                {"RESTIC_PACK_SIZE", "16"},  {"BACKUP_INTERVAL", 60}};
  test::LogCapture capture;
  auto outcome = backup(entry, false, edges);
  EXPECT_TRUE(outcome.summary) << outcome.error_output;
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(server.next_session()["subject"], "Backupreport fern");
  EXPECT_EQ(rest.stop(), "") << "requests without the credentials";
  for (const auto& r : capture.records()) EXPECT_EQ(r.find("w@rd"), std::string::npos) << r;
}

TEST(BackupRealRestic, BacksUpALocalRepositoryWithExcludes) {
  test::TempDir dir;
  fs::create_directories(dir / "data/sub");
  test::write_file(dir / "data/a.txt", "a");
  test::write_file(dir / "data/b.tmp", "b");
  test::write_file(dir / "data/sub/c.tmp", "c");
  test::write_file(dir / "data/sub/d.txt", "d");
  fs::create_directories(dir / "with space");
  test::write_file(dir / "with space/e.txt", "e");
  const std::string repo = (dir / "repo").string();
  test::RunOptions env;
  env.env_overrides = {{"RESTIC_PASSWORD", "pw"}, {"RESTIC_CACHE_DIR", (dir / "cache").string()}};
  ASSERT_EQ(test::run({test::restic_path(), "init", "-r", repo}, env).status, 0);

  std::ostringstream out;
  std::vector<Json> reports;
  BackupEdges edges;
  edges.print = [&out](std::string_view text) { out << text; };
  edges.restic = test::restic_path().string();
  edges.base_environment = [&] {
    auto e = process::current_environment();
    e["RESTIC_CACHE_DIR"] = (dir / "cache").string();
    return e;
  };
  edges.report = [&](const RepoConfig&, const Json& report, int code) {
    EXPECT_EQ(code, 0);
    reports.push_back(report);
  };
  Json entry = {
      {"REPO_NAME", "real"},
      {"REPO_BACKEND", "LOCAL"},
      {"REPO_URL", repo},
      {"FILES_TO_BACKUP", (dir / "data").string() + " '" + (dir / "with space").string() + "'"},
      {"EXCLUDE_FILES", "*.tmp"},
      {"RESTIC_PASSWORD", "pw"},
      {"RESTIC_PACK_SIZE", "16"}};
  backup(entry, true, edges);
  ASSERT_EQ(reports.size(), 1u) << out.str();
  EXPECT_EQ(reports[0]["files_new"], 3);
  EXPECT_TRUE(reports[0]["snapshot_id"].is_string());
  EXPECT_NE(out.str().find("Typ: summary Daten: {\"message_type\":\"summary\""), std::string::npos);

  auto ls = test::run({test::restic_path(), "ls", "-r", repo, "latest"}, env);
  ASSERT_EQ(ls.status, 0) << ls.err;
  std::vector<std::string> files;
  for (const auto& line : test::lines(ls.out))
    if (line.ends_with(".txt") || line.ends_with(".tmp"))
      files.push_back(fs::path(line).filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "d.txt", "e.txt"}));
}

}  // namespace
}  // namespace vandrel::app
