// The built agent, run like an administrator would: a working directory with
// restic's executable, ../config.json beside it, and what it prints and logs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "app/alerts/report.h"
#include "app/config/config.h"
#include "app_configuration.h"
#include "process/process.h"
#include "test_server.h"
#include "test_support.h"
#include "tray_test_bus.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFakeRestic = R"SH(#!/bin/sh
case "$3" in unlock) exit 0 ;; esac
echo '{"message_type":"status","percent_done":1}'
echo '{"message_type":"summary","snapshot_id":"s1","files_new":1,"files_changed":0,"dirs_new":0,"dirs_unmodified":0,"total_duration":0.5}'
)SH";

struct Agent {
  test::TempDir dir;
  fs::path work = dir / "work";
  Agent() {
    fs::create_directories(work);
    test::write_file(work / "vandrel_linux_64", kFakeRestic);
    fs::permissions(work / "vandrel_linux_64", fs::perms::owner_all);
  }
  void config(std::string_view text) { test::write_file(dir / "config.json", text); }
  test::RunResult run(std::string stop_when = "Scheduler startet",
                      std::vector<std::string> args = {}) {
    test::RunOptions options;
    options.cwd = work;
    options.stop_when = std::move(stop_when);
    options.timeout_seconds = 60;
    options.env_remove = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
    std::vector<std::string> argv = {(test::binary_dir() / "src/vandrel").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run(argv, options);
  }
  // The log records (lines that start with a level) on standard error.
  static std::vector<std::string> records(const std::string& err) {
    std::vector<std::string> out;
    for (const auto& l : test::lines(err))
      if (l.starts_with("DEBUG:") || l.starts_with("INFO:") || l.starts_with("ERROR:"))
        out.push_back(l);
    return out;
  }
};

std::string entry(const std::string& name, const std::string& extra = "") {
  return R"({"REPO_NAME":")" + name +
         R"(","REPO_BACKEND":"LOCAL","REPO_URL":"/tmp/none","FILES_TO_BACKUP":"/tmp","EXCLUDE_FILES":"",)"
         R"("RESTIC_PASSWORD":"pw","RESTIC_PACK_SIZE":"16","BACKUP_INTERVAL":60)" +
         extra + "}";
}

TEST(Startup, SchedulesValidEntriesAndLogsInvalidOnesInArrayOrder) {
  Agent agent;
  agent.config(R"({"LOG_LEVEL":null,"REPOSITORIES":[)" + entry("eins") + "," +
               entry("zwei", R"(,"FILES_TO_BACKUP":null)") + "," +
               entry("drei", R"(,"BACKUP_INTERVAL":0)") + "," +
               entry("vier", R"(,"BACKUP_INTERVAL":"5")") + "," + entry("fünf") + "," +
               // A Windows path with single backslashes: "\t" is a tab.
               entry("sechs", R"(,"FILES_TO_BACKUP":"C:\temp\files")") + "," +
               entry("", R"(,"REPO_NAME":{"RESTIC_PASSWORD":"Zq8-secret"})") + "]}");
  auto r = agent.run("Scheduler startet", {"--ignored", "argument"});
  auto records = Agent::records(r.err);
  std::vector<std::string> expected = {
      "INFO:vandrel:Vandrel 5.0",
      "ERROR:app:Update fehlgeschlagen",  // the test build has no update server
      "INFO:app:Füge Repo eins zum Scheduler hinzu.",
      "ERROR:app:Repo zwei hat ungültige Konfiguration.",
      "ERROR:app:Repo drei hat ungültige Konfiguration.",
      "ERROR:app:Repo drei: BACKUP_INTERVAL must be a positive number of minutes, not 0",
      "ERROR:app:Repo vier hat ungültige Konfiguration.",
      "ERROR:app:Repo vier: BACKUP_INTERVAL must be a positive number of minutes, not a text",
      "INFO:app:Füge Repo fünf zum Scheduler hinzu.",
      "ERROR:app:Repo sechs hat ungültige Konfiguration.",
      "ERROR:app:Repo sechs: FILES_TO_BACKUP holds a control character at character 3 (a tab, "
      "which \"\\t\" in the file stands for); in a JSON text a backslash starts an escape: write "
      "Windows paths with doubled backslashes (\"C:\\\\temp\\\\files\") or with forward "
      "slashes (\"C:/temp/files\")",
      "INFO:app:Füge Repo (an object) zum Scheduler hinzu.",
  };
  ASSERT_GE(records.size(), expected.size()) << r.err;
  EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + expected.size()), expected);
  EXPECT_FALSE(fs::exists(agent.dir / "backup.log"));
  EXPECT_EQ(r.err.find("Zq8"), std::string::npos) << r.err;
}

TEST(Startup, RunsEveryValidEntryAtOnce) {
  Agent agent;
  agent.config(R"({"LOG_LEVEL":"DEBUG","REPOSITORIES":[)" + entry("eins") + "]}");
  auto r = agent.run("INFO:root:Backupprozess beendet");
  EXPECT_NE(r.out.find("Job: eins\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Typ: summary Daten: {\"message_type\":\"summary\",\"snapshot_id\":\"s1\""),
            std::string::npos);
  EXPECT_NE(r.err.find("INFO:root:Backupprozess beendet: {\"message_type\":\"summary\""),
            std::string::npos);
}

TEST(Startup, BackupsBeyondTheBoundWaitTheirTurnInListOrder) {
  Agent agent;
  agent.config(R"({"LOG_LEVEL":null,"MAX_PARALLEL_BACKUPS":1,"REPOSITORIES":[)" + entry("eins") +
               "," + entry("zwei") + "," + entry("drei") + "]}");
  auto r = agent.run("Job: drei");
  std::vector<std::string> waits, jobs;
  for (const auto& l : Agent::records(r.err))
    if (l.find(" wartet ") != std::string::npos) waits.push_back(l);
  for (const auto& l : test::lines(r.out))
    if (l.starts_with("Job: ")) jobs.push_back(l);
  EXPECT_EQ(waits,
            (std::vector<std::string>{"DEBUG:app:Job backup zwei wartet auf einen freien Platz "
                                      "(MAX_PARALLEL_BACKUPS 1).",
                                      "DEBUG:app:Job backup drei wartet auf einen freien Platz "
                                      "(MAX_PARALLEL_BACKUPS 1)."}))
      << r.err;
  EXPECT_EQ(jobs, (std::vector<std::string>{"Job: eins", "Job: zwei", "Job: drei"}));
  // Each one's turn came after the previous one's restic had ended.
  EXPECT_LT(r.out.find("Typ: summary"), r.out.find("Job: zwei"));
}

// The test build has no update server, so every update check fails at once.
const char* const kUpdateFailed = "ERROR:app:Update fehlgeschlagen";
const char* const kNoServer =
    "update check not possible: this build has no update server "
    "(it was built with an empty VANDREL_UPDATE_SERVER, or this platform has no update addresses)";

TEST(Startup, LogLevelChoosesWhatReachesTheAppendedLogFile) {
  struct Case {
    const char* level;
    bool file;
    std::vector<std::string> in_file;
  } cases[] = {
      {R"("DEBUG")",
       true,
       {kUpdateFailed, kNoServer, "INFO:app:Füge Repo eins zum Scheduler hinzu.",
        "ERROR:app:Repo zwei hat ungültige Konfiguration.",
        "DEBUG:app:Scheduler startet mit 2 Jobs."}},
      {R"("INFO")",
       true,
       {kUpdateFailed, kNoServer, "INFO:app:Füge Repo eins zum Scheduler hinzu.",
        "ERROR:app:Repo zwei hat ungültige Konfiguration."}},
      {R"("ERROR")",
       true,
       {kUpdateFailed, kNoServer, "ERROR:app:Repo zwei hat ungültige Konfiguration."}},
      {R"("info")", false, {}},
      {R"("WARNING")", false, {}},
      {"null", false, {}},
      {"7", false, {}},
  };
  for (const auto& c : cases) {
    Agent agent;
    if (c.file) test::write_file(agent.dir / "backup.log", "earlier line\n");
    agent.config(std::string(R"({"REPOSITORIES":[)") + entry("eins", R"(,"BACKUP_INTERVAL":1e6)") +
                 "," + entry("zwei", R"(,"RESTIC_PASSWORD":null)") + R"(],"LOG_LEVEL":)" + c.level +
                 "}");
    // Stopped once the first backup has logged its summary: every record
    // checked below has reached the file by then.
    auto r = agent.run("INFO:root:Backupprozess beendet");
    EXPECT_NE(r.err.find("INFO:vandrel:Vandrel 5.0\n"), std::string::npos) << c.level;
    EXPECT_NE(r.err.find("ERROR:app:Repo zwei"), std::string::npos) << "the console log stays";
    if (!c.file) {
      EXPECT_FALSE(fs::exists(agent.dir / "backup.log")) << c.level;
      continue;
    }
    std::vector<std::string> expected = {"earlier line"};
    expected.insert(expected.end(), c.in_file.begin(), c.in_file.end());
    // A backup may already have logged its summary when the agent is stopped.
    auto in_file = test::lines(test::read_file(agent.dir / "backup.log"));
    ASSERT_GE(in_file.size(), expected.size()) << c.level;
    EXPECT_EQ(std::vector<std::string>(in_file.begin(), in_file.begin() + expected.size()),
              expected)
        << c.level;
    for (const auto& line : in_file) {
      EXPECT_EQ(line.find("Vandrel 5.0"), std::string::npos);
      if (line == kNoServer) continue;  // a failure's description
      if (std::string(c.level) != R"("DEBUG")") {
        EXPECT_FALSE(line.starts_with("DEBUG:")) << line;
      }
      if (std::string(c.level) == R"("ERROR")") {
        EXPECT_FALSE(line.starts_with("INFO:")) << line;
      }
    }
  }
}

// `text` as Notepad's "Unicode" writes it: UTF-16, little-endian, with a mark.
std::string utf16(std::string_view text) {
  std::string out = "\xFF\xFE";
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

// Configurations with which start-up fails, and what it says.
struct StartupFailure {
  const char* name;
  std::optional<std::string> config;
  const char* description;
  bool after_update_check = false;  // failures in the schedule come after the check
};

std::vector<StartupFailure> startup_failures() {
  return {
      {"missing file", std::nullopt, "cannot open configuration file ../config.json"},
      {"byte-order mark", "\xEF\xBB\xBF{\"LOG_LEVEL\":null,\"REPOSITORIES\":[]}",
       "byte-order mark"},
      {"malformed", "{\"LOG_LEVEL\":", "../config.json:1:14: not valid JSON near LOG_LEVEL"},
      {"password with a tab",
       "{\"LOG_LEVEL\":null,\"REPOSITORIES\":[{\"RESTIC_PASSWORD\":\"Zq8-secret\tVx42\"}]}",
       "../config.json:1:65: not valid JSON near REPOSITORIES[0].RESTIC_PASSWORD"},
      {"password not closed", "{\"LOG_LEVEL\":null,\"MAIL\":{\"PASSWORD\":\"Zq8-secret-Vx42",
       "near MAIL.PASSWORD"},
      {"entry in an array",
       "{\"LOG_LEVEL\":null,\"REPOSITORIES\":[[{\"RESTIC_PASSWORD\":\"Zq8-secret-Vx42\"}]]}",
       "REPOSITORIES[0]: repository entry is not a JSON object but an array", true},
      {"not an object", "[1]", "the top level must be a JSON object"},
      {"no LOG_LEVEL", "{\"REPOSITORIES\":[]}", "key \"LOG_LEVEL\" is missing"},
      {"STALL_TIMEOUT text", "{\"LOG_LEVEL\":null,\"REPOSITORIES\":[],\"STALL_TIMEOUT\":\"60\"}",
       "STALL_TIMEOUT must be a positive number of minutes"},
      {"no REPOSITORIES", "{\"LOG_LEVEL\":null}", "key \"REPOSITORIES\" is missing", true},
      {"REPOSITORIES null", "{\"LOG_LEVEL\":null,\"REPOSITORIES\":null}",
       "REPOSITORIES must be an array", true},
      {"entry not an object", "{\"LOG_LEVEL\":null,\"REPOSITORIES\":[\"x\"]}", "REPOSITORIES[0]",
       true},
      {"key reached is missing",
       "{\"LOG_LEVEL\":null,\"REPOSITORIES\":[{\"REPO_NAME\":\"r\",\"FILES_TO_BACKUP\":\"/x\"}]}",
       "key \"RESTIC_PASSWORD\" is missing", true},
      {"REPO_NAME missing", "{\"LOG_LEVEL\":null,\"REPOSITORIES\":[{\"FILES_TO_BACKUP\":null}]}",
       "key \"REPO_NAME\" is missing", true},
      {"bound of parallel backups",
       "{\"LOG_LEVEL\":null,\"MAX_PARALLEL_BACKUPS\":0,\"REPOSITORIES\":[]}",
       "../config.json: MAX_PARALLEL_BACKUPS must be a whole number of at least 1, not 0", true},
      {"keep policy",
       R"({"LOG_LEVEL":null,"REPOSITORIES":[)" + entry("r", R"(,"KEEP_LAST":"Zq8-secret-Vx42")") +
           "]}",
       "../config.json: REPOSITORIES[0]: repository entry \"r\": KEEP_LAST must be a whole "
       "number of at least 1, not a text",
       true},
      {"check subset",
       R"({"LOG_LEVEL":null,"REPOSITORIES":[)" +
           entry("r", R"(,"CHECK_INTERVAL":24,"CHECK_READ_DATA_SUBSET":"Zq8-Vx42")") + "]}",
       "../config.json: REPOSITORIES[0]: repository entry \"r\": CHECK_READ_DATA_SUBSET must be",
       true},
      {"bound of parallel backups holding a password",
       "{\"LOG_LEVEL\":null,\"MAX_PARALLEL_BACKUPS\":{\"PASSWORD\":\"Zq8-secret-Vx42\"},"
       "\"REPOSITORIES\":[]}",
       "../config.json: MAX_PARALLEL_BACKUPS must be a whole number of at least 1, not an object",
       true},
      {"password where a key stood",
       "{\"LOG_LEVEL\":null,\"REPOSITORIES\":[{\"REPO_NAME\":\"r\",\"ZQ8_VX42\" 1}]}",
       "near REPOSITORIES[0].(a key): syntax error"},
      {"UTF-16", utf16("{\"LOG_LEVEL\":null,\"REPOSITORIES\":[]}"),
       "../config.json: not valid JSON: the file is written in UTF-16"},
      {"nested 80,000 levels deep",
       "{\"LOG_LEVEL\":null,\"REPOSITORIES\":[],\"X\":" + std::string(80'000, '[') +
           std::string(80'000, ']') + "}",
       "../config.json:1:296: arrays and objects nested deeper than 256 levels"},
      {"metrics file in a missing folder",
       "{\"LOG_LEVEL\":null,\"METRICS_FILE\":\"/nonexistent/vandrel.prom\",\"REPOSITORIES\":[]}",
       "../config.json: METRICS_FILE: the folder /nonexistent does not exist"},
  };
}

TEST(Startup, FailuresEndStartUpWithTheDescriptionAndNoRecordOfTheirOwn) {
  for (const auto& c : startup_failures()) {
    Agent agent;
    if (c.config) agent.config(*c.config);
    auto r = agent.run("");
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.err.find(c.description), std::string::npos) << c.name << "\n" << r.err;
    std::vector<std::string> expected = {"INFO:vandrel:Vandrel 5.0"};
    if (c.after_update_check) expected.push_back(kUpdateFailed);
    EXPECT_EQ(Agent::records(r.err), expected) << c.name;
    EXPECT_EQ(r.out.find("Job:"), std::string::npos) << c.name;
    // No part of the file is quoted, passwords included.
    for (const char* part : {"Zq8", "Vx42", "ZQ8", "VX42"}) {
      EXPECT_EQ(r.err.find(part), std::string::npos) << c.name << "\n" << r.err;
      EXPECT_EQ(r.out.find(part), std::string::npos) << c.name;
    }
  }
}

TEST(Startup, LogFileThatCannotBeOpenedEndsStartUp) {
  Agent agent;
  fs::create_directories(agent.dir / "backup.log");
  agent.config(R"({"LOG_LEVEL":"INFO","REPOSITORIES":[]})");
  auto r = agent.run("");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("backup.log"), std::string::npos) << r.err;
}

TEST(Startup, VersionAndHelpAnswerAndEndWithoutStartingTheAgent) {
  for (const char* option : {"--version", "--help"}) {
    Agent agent;  // no configuration: starting the agent would fail
    auto r = agent.run("", {"--ignored", option});
    EXPECT_EQ(r.status, 0) << option << r.err;
    EXPECT_TRUE(r.out.starts_with("Vandrel 5.0")) << r.out;
    EXPECT_EQ(r.err, "") << option;
    EXPECT_FALSE(fs::exists(agent.work / "vandrel.lock")) << option;
  }
  Agent agent;
  EXPECT_EQ(agent.run("", {"--version"}).out, "Vandrel 5.0\n");
  EXPECT_NE(agent.run("", {"--help"})
                .out.find("Usage: main [--version | --help | --status | --check-config]"),
            std::string::npos);
}

const char* const kMail =
    R"("MAIL":{"SMTPServer":"mail.example.org","sender":"backup@example.org",)"
    R"("destination":"admin@example.org","USERNAME":"backup","PASSWORD":"Zq8-mail-Vx42"})";

// --check-config under strace: what it printed, its exit status, and the
// programs it started (execve calls, the agent's own first).
struct Checked {
  int status;
  std::string out;
  std::vector<std::string> programs;
};

Checked check_config(Agent& agent) {
  const fs::path trace = agent.dir / "execve.trace";
  test::RunOptions options;
  options.cwd = agent.work;
  options.timeout_seconds = 60;
  // The leak check of a sanitizer build cannot work under ptrace.
  options.env_overrides = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  auto r = test::run({"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve", "-o", trace.string(),
                      (test::binary_dir() / "src/vandrel").string(), "--check-config"},
                     options);
  Checked c{r.status, r.out, {}};
  for (const auto& l : test::lines(test::read_file(trace)))
    if (l.find("execve(") != std::string::npos) c.programs.push_back(l);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(agent.work / "vandrel.lock"));
  return c;
}

TEST(Startup, CheckConfigSaysWhatTheStartUpWouldScheduleAndStartsNothing) {
  Agent agent;
  agent.config(R"({"LOG_LEVEL":"INFO","REPOSITORIES":[)" + entry("eins") + "," +
               entry("zwei", R"(,"PING_URL":"https://hc-ping.com/abc")") + "]," + kMail + "}");
  Checked good = check_config(agent);
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_EQ(good.out,
            "LOG_LEVEL: the log goes to ../backup.log from INFO up\n"
            "STALL_TIMEOUT: 60 minutes\n"
            "MAX_PARALLEL_BACKUPS: 2\n"
            "METRICS_FILE: not set\n"
            "Repo eins: scheduled every 60 minutes\n"
            "Repo zwei: scheduled every 60 minutes, with a heartbeat\n"
            "2 of 2 entries would be scheduled\n"
            "MAIL: complete\n"
            "The configuration is good.\n");
  EXPECT_EQ(good.programs.size(), 1u) << ::testing::PrintToString(good.programs);
  EXPECT_FALSE(fs::exists(agent.dir / "backup.log"));

  agent.config(R"({"LOG_LEVEL":null,"REPOSITORIES":[)" + entry("eins") + "," +
               entry("zwei", R"(,"FILES_TO_BACKUP":null)") + "," +
               entry("drei", R"(,"BACKUP_INTERVAL":0)") + "," +
               entry("vier", R"(,"REPO_BACKEND":"FTP")") + "," +
               entry("fünf", R"(,"PING_URL":"http://user:Zq8-ping-Vx42@hc.example.org/abc")") +
               R"(],"MAIL":{"SMTPServer":"mail.example.org","sender":"backup",)"
               R"("destination":"admin@example.org","USERNAME":"u","PASSWORD":"Zq8-mail-Vx42"}})");
  Checked bad = check_config(agent);
  EXPECT_EQ(bad.status, 1);
  for (const char* line :
       {"Repo eins: scheduled every 60 minutes\n",
        "Repo zwei: not scheduled: FILES_TO_BACKUP is null\n",
        "Repo drei: not scheduled: BACKUP_INTERVAL must be a positive number of minutes, not 0\n",
        "Repo vier: not scheduled: REPO_BACKEND is none of LOCAL, S3, SFTP, REST, RCLONE\n",
        "Repo fünf: not scheduled: PING_URL must be an https address (http only to 127.0.0.1 or "
        "::1)\n",
        "1 of 5 entries would be scheduled\n",
        "MAIL: configuration: MAIL: sender must be a mail address (name@domain) (backups would "
        "run, but no mail would go out)\n",
        "The configuration has faults.\n"})
    EXPECT_NE(bad.out.find(line), std::string::npos) << line << "\n" << bad.out;
  EXPECT_EQ(bad.programs.size(), 1u);

  agent.config(R"({"LOG_LEVEL":null,"REPOSITORIES":[)" + entry("eins") + "]}");
  Checked no_mail = check_config(agent);
  EXPECT_EQ(no_mail.status, 1);
  EXPECT_NE(no_mail.out.find("MAIL: configuration: key \"MAIL\" is missing"), std::string::npos)
      << no_mail.out;
  for (const Checked* c : {&good, &bad, &no_mail}) {
    EXPECT_EQ(c->out.find("Zq8"), std::string::npos) << c->out;
    EXPECT_EQ(c->out.find("Vx42"), std::string::npos) << c->out;
  }
}

TEST(Startup, CheckConfigFailsWhereTheStartUpFailsWithTheSameDescription) {
  for (const auto& c : startup_failures()) {
    Agent agent;
    if (c.config) agent.config(*c.config);
    Checked checked = check_config(agent);
    EXPECT_EQ(checked.status, 1) << c.name << "\n" << checked.out;
    EXPECT_NE(checked.out.find("Start-up would fail: "), std::string::npos) << c.name;
    EXPECT_NE(checked.out.find(c.description), std::string::npos) << c.name << "\n" << checked.out;
    EXPECT_EQ(checked.programs.size(), 1u) << c.name;
    for (const char* part : {"Zq8", "Vx42"})
      EXPECT_EQ(checked.out.find(part), std::string::npos) << c.name << "\n" << checked.out;
  }
}

// An agent started in the background, whose error output is read until it
// has said `ready`.
struct Background {
  // Filled by the child's error reader thread.
  struct Err {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
  };
  std::shared_ptr<Err> err = std::make_shared<Err>();
  process::Child child;
  // `keep_bus`: the agent sees the test's session bus (the tray's menu).
  explicit Background(const Agent& agent, const std::string& ready = "Scheduler startet",
                      bool keep_bus = false)
      : child(start(agent, err, keep_bus)) {
    std::unique_lock<std::mutex> lock(err->mutex);
    err->changed.wait_for(lock, std::chrono::seconds(60),
                          [&] { return err->text.find(ready) != std::string::npos; });
    EXPECT_NE(err->text.find(ready), std::string::npos) << err->text;
  }
  // Whether the agent has said `text` by now.
  bool said(const std::string& text) const {
    std::lock_guard<std::mutex> lock(err->mutex);
    return err->text.find(text) != std::string::npos;
  }
  std::string said() const {
    std::lock_guard<std::mutex> lock(err->mutex);
    return err->text;
  }
  static process::Child start(const Agent& agent, std::shared_ptr<Err> err, bool keep_bus) {
    process::Options options;
    // Standard output goes to a file beside the working directory.
    options.argv = {"/bin/sh",
                    "-c",
                    "cd \"$1\" && exec \"$2\" > \"$3\"",
                    "sh",
                    agent.work.string(),
                    (test::binary_dir() / "src/vandrel").string(),
                    (agent.dir / "stdout.txt").string()};
    options.env = process::current_environment();
    if (!keep_bus) options.env->erase("DBUS_SESSION_BUS_ADDRESS");
    options.env->erase("DISPLAY");
    // A group of its own, which a stop can be sent to as a whole, as a
    // terminal or a service manager does.
    options.own_process_group = true;
    options.err = process::Stdio::Pipe;
    options.on_err = [err](std::string_view chunk) {
      std::lock_guard<std::mutex> lock(err->mutex);
      err->text.append(chunk);
      err->changed.notify_all();
    };
    return process::start(options);
  }
};

TEST(Startup, StatusAnswersWhileTheAgentRunsAndAfterwards) {
  Agent agent;
  EXPECT_EQ(agent.run("", {"--status"}).status, 3);  // nothing has run here yet
  agent.config(R"({"LOG_LEVEL":"INFO","REPOSITORIES":[)" + entry("eins") + "]}");
  Background running(agent, "Backupprozess beendet");
  ASSERT_TRUE(test::wait_for([&] {
    return fs::exists(agent.dir / "backup_runs.json") &&
           test::read_file(agent.dir / "backup_runs.json").find("\"last_run\": null") ==
               std::string::npos;
  }));
  auto r = agent.run("", {"--status"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("OK eins: last success ")) << r.out;
  EXPECT_NE(r.out.find("; last failure none; not overdue; next due "), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  ::kill(static_cast<pid_t>(running.child.id()), SIGTERM);
  EXPECT_EQ(running.child.wait(), 0);
}

TEST(Startup, OneAgentPerWorkingDirectoryAndACrashLeavesNoStuckLock) {
  Agent agent;
  agent.config(R"({"LOG_LEVEL":"INFO","REPOSITORIES":[]})");
  {
    Background first(agent);
    const std::string pid = std::to_string(first.child.id());
    EXPECT_EQ(test::read_file(agent.work / "vandrel.lock"), pid + "\n");

    auto second = agent.run("");
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another Vandrel agent already runs in " +
                              fs::canonical(agent.work).string() + ": process " + pid),
              std::string::npos)
        << second.err;
    EXPECT_EQ(Agent::records(second.err), std::vector<std::string>{"INFO:vandrel:Vandrel 5.0"});

    // Another working directory is another agent's.
    Agent elsewhere;
    elsewhere.config(R"({"LOG_LEVEL":null,"REPOSITORIES":[]})");
    EXPECT_EQ(elsewhere.run().status, 0);

    ::kill(static_cast<pid_t>(first.child.id()), SIGKILL);  // a crash
    EXPECT_EQ(first.child.wait(), -SIGKILL);
  }
  auto after_crash = agent.run();
  EXPECT_EQ(after_crash.status, 0) << after_crash.err;
  EXPECT_NE(after_crash.err.find("DEBUG:app:Scheduler startet"), std::string::npos);
  // Only the refused start left no record in the log; the others did.
  auto log = test::read_file(agent.dir / "backup.log");
  EXPECT_EQ(log.find("another Vandrel agent"), std::string::npos);
}

// restic itself, slowed down so that a backup is still going when the stop
// comes: its uploads are limited to a few KiB/s.
std::string slow_restic() {
  return "#!/bin/sh\nexec " + test::restic_path().string() + " --limit-upload 64 \"$@\"\n";
}

struct StopCase {
  const char* name;
  int signal;  // 0: the tray's "Beenden"
};
// The case's name in test listings, not the bytes of the struct.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopDuringBackup : public testing::TestWithParam<StopCase> {
 protected:
  static void SetUpTestSuite() { test::trust_test_ca(); }
  void TearDown() override { test::use_mail_of(); }
  test::SmtpTestServer server;
};

// A stop while restic backs up is no failure: restic is interrupted and
// leaves no lock, nothing is mailed, the state file holds no failure, and
// the agent ends with status 0. A second signal on top changes nothing.
TEST_P(StopDuringBackup, InterruptsResticWhichLeavesNoLockAndNothingIsMailed) {
  const StopCase& stop = GetParam();
  Agent agent;
  test::write_file(agent.work / "vandrel_linux_64", slow_restic());
  const fs::path repo = agent.dir / "repo", files = agent.dir / "files";
  fs::create_directories(files);
  {
    // Random, so that it cannot be compressed: 2 MiB take half a minute.
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string data(2 << 20, '\0');
    random.read(data.data(), static_cast<std::streamsize>(data.size()));
    test::write_file(files / "data.bin", data);
  }
  test::RunOptions env;
  env.env_overrides = {{"RESTIC_PASSWORD", "pw"}};
  ASSERT_EQ(test::run({test::restic_path(), "init", "-r", repo.string()}, env).status, 0);
  auto configuration = test::mail_configuration(server.port());
  configuration["LOG_LEVEL"] = "INFO";
  configuration["REPOSITORIES"] = {{{"REPO_NAME", "langsam"},
                                    {"REPO_BACKEND", "LOCAL"},
                                    {"REPO_URL", repo.string()},
                                    {"FILES_TO_BACKUP", files.string()},
                                    {"EXCLUDE_FILES", ""},
                                    {"RESTIC_PASSWORD", "pw"},
                                    {"RESTIC_PACK_SIZE", "16"},
                                    {"BACKUP_INTERVAL", 60}}};
  agent.config(configuration.dump());

  std::optional<test::PrivateSessionBus> bus;
  std::optional<test::TestWatcher> watcher;
  if (!stop.signal) {
    bus.emplace();
    bus->make_default();
    watcher.emplace(bus->address());
  }
  Background running(agent, "Scheduler startet", bus.has_value());
  // Once restic reports progress, it holds its lock.
  ASSERT_TRUE(test::wait_for(
      [&] {
        return test::read_file(agent.dir / "stdout.txt").find("Typ: status") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << running.said();
  const auto pid = static_cast<pid_t>(running.child.id());
  if (stop.signal) {
    ::kill(-pid, stop.signal);
    ::kill(-pid, stop.signal);
  } else {
    const auto registered = watcher->wait_for_registrations(1);
    ASSERT_EQ(registered.size(), 1u);
    test::TestHost(bus->address(), registered[0]).event(3, "clicked");
  }
  auto ended = std::async(std::launch::async, [&] { return running.child.wait(); });
  if (ended.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ::kill(-pid, SIGKILL);
    FAIL() << "the agent did not end\n" << running.said();
  }
  EXPECT_EQ(ended.get(), 0) << running.said();
  const std::string err = running.said();
  const std::string record =
      std::string("INFO:app:Signal ") + stop.name + " empfangen: Vandrel wird beendet.";
  // The first signal is recorded, the second not at all.
  if (stop.signal) {
    EXPECT_NE(err.find(record), std::string::npos) << err;
  }
  std::size_t stop_records = 0;
  for (const auto& line : Agent::records(err))
    stop_records += line.find(" empfangen: ") != std::string::npos;
  EXPECT_EQ(stop_records, stop.signal ? 1u : 0u) << err;
  EXPECT_NE(err.find("INFO:app:Backup von Repo langsam abgebrochen: Vandrel wird beendet."),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Backupprozess beendet"), std::string::npos) << "the backup was finished";
  for (const auto& line : Agent::records(err)) {
    if (line.starts_with("ERROR:")) {
      EXPECT_EQ(line.find("langsam"), std::string::npos) << line;
    }
  }

  auto locks = test::run({test::restic_path(), "list", "locks", "-r", repo.string()}, env);
  EXPECT_EQ(locks.status, 0) << locks.err;
  EXPECT_EQ(locks.out, "");
  EXPECT_TRUE(fs::is_empty(repo / "locks"));

  // Whatever the agent mailed came before this mail of the test's own.
  test::use_mail_of(configuration);
  app::send_text_mail("Marke", "nach dem Ende");
  EXPECT_EQ(server.next_session()["subject"], "Marke");

  auto state = app::Json::parse(test::read_file(agent.dir / "backup_state.json"));
  ASSERT_EQ(state["repositories"].size(), 1u);
  EXPECT_EQ(state["repositories"][0]["last_run_failed"], false);
  EXPECT_EQ(state["repositories"][0]["last_success"], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Stops, StopDuringBackup,
                         testing::Values(StopCase{"SIGTERM", SIGTERM}, StopCase{"SIGINT", SIGINT},
                                         StopCase{"SIGHUP", SIGHUP}, StopCase{"Beenden", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A fake restic for maintenance: each unlock says its number on the console
// (counted across runs of the agent), forget sleeps as long as the file
// forget_sleep says, and each command's start and end go to "calls".
constexpr const char* kUpkeepRestic = R"SH(#!/bin/sh
now() { date +%s.%N; }
[ "$1" = version ] && exit 0
case "$3" in
  unlock)
    n=$(( $(cat count 2>/dev/null || echo 0) + 1 )); echo $n > count; echo "UNLOCK $n"; exit 0 ;;
  forget)
    echo "forget start $(now)" >> calls
    sleep "$(cat forget_sleep 2>/dev/null || echo 0)"
    echo '[{"keep":[{"id":"a"}],"remove":[{"id":"b"}]}]'
    echo 'total prune:  1 blobs / 10 B'
    echo "forget end $(now)" >> calls
    exit 0 ;;
  check) echo "check start $(now)" >> calls; echo 'no errors were found'; exit 0 ;;
esac
echo "backup start $(now)" >> calls
echo '{"message_type":"summary","snapshot_id":"s1","files_new":1,"files_changed":0,"dirs_new":0,"dirs_unmodified":0,"total_duration":0.5}'
echo "backup end $(now)" >> calls
)SH";

struct UpkeepAgent : Agent {
  UpkeepAgent() {
    test::write_file(work / "vandrel_linux_64", kUpkeepRestic);
    fs::permissions(work / "vandrel_linux_64", fs::perms::owner_all);
  }
  // The commands restic was given, in order, with their times.
  std::vector<std::pair<std::string, double>> calls() {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& l : test::lines(test::read_file(work / "calls"))) {
      auto at = l.rfind(' ');
      out.emplace_back(l.substr(0, at), std::stod(l.substr(at + 1)));
    }
    return out;
  }
  std::size_t count(const std::string& call) {
    auto all = calls();
    return std::count_if(all.begin(), all.end(), [&](const auto& c) { return c.first == call; });
  }
};

std::string upkeep_config(const std::string& extra) {
  return R"({"LOG_LEVEL":"DEBUG","REPOSITORIES":[{"REPO_NAME":"docs","REPO_BACKEND":"LOCAL",)"
         R"("REPO_URL":"/tmp/none","FILES_TO_BACKUP":"/tmp","EXCLUDE_FILES":"","RESTIC_PASSWORD":"pw",)"
         R"("RESTIC_PACK_SIZE":"16","BACKUP_INTERVAL":0.02)" +
         extra + "}]}";
}

TEST(Startup, ABackupDueDuringAMaintenanceWaitsForItAndThenSucceeds) {
  UpkeepAgent agent;
  agent.config(upkeep_config(R"(,"KEEP_LAST":1)"));
  // The maintenance takes longer than two backup intervals.
  test::write_file(agent.work / "forget_sleep", "3");
  auto r = agent.run("UNLOCK 4");
  EXPECT_EQ(r.status, 0) << r.err;
  auto calls = agent.calls();
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.first);
  ASSERT_GE(names.size(), 6u) << r.err;
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
            (std::vector<std::string>{"backup start", "backup end", "forget start", "forget end",
                                      "backup start", "backup end"}))
      << r.err;
  // restic's backup began only once its forget had ended.
  EXPECT_GE(calls[4].second, calls[3].second);
  EXPECT_NE(r.err.find("INFO:app:Wartung von Repo docs beendet: 1 Snapshots behalten, 1 entfernt, "
                       "Daten entfernt: 1 blobs / 10 B"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("DEBUG:app:Job backup docs wartet"), std::string::npos) << r.err;
  // Up to the second backup's summary (the stop then ends the third), no
  // failure and no skipped run.
  const auto first = r.err.find("INFO:root:Backupprozess beendet");
  const auto second = r.err.find("INFO:root:Backupprozess beendet", first + 1);
  ASSERT_NE(second, std::string::npos) << r.err;
  for (const char* never : {"von Repo docs fehlgeschlagen", "Backup von Repo docs", "entfällt"})
    EXPECT_EQ(r.err.substr(0, second).find(never), std::string::npos) << never << "\n" << r.err;
}

TEST(Startup, AMaintenanceIntervalIsHonouredAcrossARestart) {
  UpkeepAgent agent;
  agent.config(upkeep_config(R"(,"KEEP_DAILY":7,"MAINTENANCE_INTERVAL":24)"));
  // First start: the first successful backup makes the maintenance due.
  auto r = agent.run("INFO:app:Wartung von Repo docs beendet");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(agent.count("forget start"), 1u);
  // Second start: three backups, and no maintenance within its 24 hours.
  r = agent.run("UNLOCK 6");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(agent.count("forget start"), 1u) << r.err;
  EXPECT_GE(agent.count("backup start"), 4u) << r.err;
  // The last one lies a day back: the next start maintains after its first backup.
  const fs::path state_file = agent.dir / "backup_state.json";
  auto state = nlohmann::json::parse(test::read_file(state_file));
  auto& maintenance = state["repositories"][0]["maintenance"];
  maintenance["last_run"] = maintenance["last_run"].get<std::int64_t>() - 25 * 3600;
  test::write_file(state_file, state.dump());
  r = agent.run("INFO:app:Wartung von Repo docs beendet");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(agent.count("forget start"), 2u);
}

// restic that fails every run and names the run on its error output.
constexpr const char* kFailingRestic = R"SH(#!/bin/sh
case "$3" in unlock) exit 0 ;; esac
n=$(cat ../runs 2>/dev/null || echo 0); n=$((n + 1)); echo "$n" > ../runs
echo "Fatal: Lauf $n" >&2
exit 1
)SH";

TEST(Startup, MailsHeldWhileTheServerIsDownArriveAfterARestartOnceInOrder) {
  test::trust_test_ca();
  Agent agent;
  test::write_file(agent.work / "vandrel_linux_64", kFailingRestic);
  std::optional<test::RefusingPort> down{std::in_place};
  const std::uint16_t port = down->port();
  nlohmann::ordered_json configuration = test::mail_configuration(port);
  configuration["LOG_LEVEL"] = "INFO";
  configuration["REPOSITORIES"] =
      nlohmann::ordered_json::array({nlohmann::ordered_json::parse(entry("eins"))});
  agent.config(configuration.dump());

  // The first run fails while the mail server is down; the agent is stopped.
  auto first = agent.run("Konnte Mail nicht senden");
  EXPECT_EQ(first.status, 0) << first.err;
  auto held = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(agent.dir / "outbox")) n += e.is_regular_file();
    return n;
  };
  EXPECT_EQ(held(), 1u);

  // The server is back, and the agent starts again: the held mail goes out
  // first, then the mail of the new run.
  down.reset();
  test::SmtpTestServer server({.port = port});
  {
    Background again(agent, "INFO:app:Zurückgehaltene Mail \"Backup fehlgeschlagen: eins\"");
    for (const char* run : {"Fatal: Lauf 1", "Fatal: Lauf 2"}) {
      nlohmann::json session = server.next_session();
      EXPECT_EQ(session["subject"], "Backup fehlgeschlagen: eins");
      EXPECT_NE(session["body"].get<std::string>().find(run), std::string::npos) << session["body"];
    }
    EXPECT_TRUE(test::wait_for([&] { return held() == 0; }));
    ::kill(static_cast<pid_t>(again.child.id()), SIGTERM);
    EXPECT_EQ(again.child.wait(), 0);
  }
  auto log = test::read_file(agent.dir / "backup.log");
  EXPECT_NE(log.find("INFO:app:Zurückgehaltene Mail \"Backup fehlgeschlagen: eins\" vom "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(test::kTestPassword), std::string::npos);
}

// A run that fails before restic starts is mailed and kept as failed: here
// restic's executable is gone from the working directory.
TEST(Startup, ResticMissingFromTheWorkingDirectoryIsMailedAndKeptAsFailed) {
  test::trust_test_ca();
  test::SmtpTestServer server;
  Agent agent;
  fs::remove(agent.work / "vandrel_linux_64");
  auto configuration = test::mail_configuration(server.port());
  configuration["LOG_LEVEL"] = "INFO";
  configuration["REPOSITORIES"] = app::Json::array({app::Json::parse(entry("eins"))});
  agent.config(configuration.dump());
  auto r = agent.run("ERROR:app:Backup von Repo eins fehlgeschlagen");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ERROR:app:Backup von Repo eins fehlgeschlagen\ncannot start "
                       "./vandrel_linux_64"),
            std::string::npos)
      << r.err;
  auto session = server.next_session();
  EXPECT_EQ(session["subject"], "Backup fehlgeschlagen: eins");
  EXPECT_NE(session["body"].get<std::string>().find("cannot start ./vandrel_linux_64"),
            std::string::npos)
      << session["body"];
  auto state = app::Json::parse(test::read_file(agent.dir / "backup_state.json"));
  EXPECT_EQ(state["repositories"][0]["last_run_failed"], true);
}

TEST(Startup, TellsAWatchingServiceManagerThatItIsTheMainProcess) {
  Agent agent;
  agent.config(R"({"LOG_LEVEL":null,"REPOSITORIES":[]})");
  const fs::path socket_path = agent.dir / "notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  test::RunOptions options;
  options.cwd = agent.work;
  options.env_remove = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
  options.env_overrides = {{"NOTIFY_SOCKET", socket_path.string()}};
  options.stop_when = "Scheduler startet";
  options.timeout_seconds = 60;
  auto r = test::run({(test::binary_dir() / "src/vandrel").string()}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  char message[256] = {};
  ssize_t n = ::recv(fd, message, sizeof message - 1, MSG_DONTWAIT);
  ::close(fd);
  ASSERT_GT(n, 0) << "no message on the notification socket";
  std::string text(message, static_cast<std::size_t>(n));
  EXPECT_TRUE(text.starts_with("MAINPID=")) << text;
  EXPECT_NE(text, "MAINPID=" + std::to_string(::getpid()));
  EXPECT_NE(r.err.find("DEBUG:app:Dem Dienstverwalter als Hauptprozess gemeldet."),
            std::string::npos);
}

}  // namespace
}  // namespace vandrel
