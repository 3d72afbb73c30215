// What the monitoring of a fleet sees of backup runs: the metrics file after
// each kind of run's end, read by the Prometheus client's parser and checked
// by promtool, and the heartbeat requests that a local HTTPS stand-in of the
// service records, against a fake restic for each outcome.
#include "app/alerts/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "app/alerts/metrics.h"
#include "app/alerts/run_alerts.h"
#include "app_configuration.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "process/process.h"
#include "test_server.h"
#include "test_support.h"

namespace vandrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFakeRestic = R"SH(#!/bin/sh
[ "$3" = unlock ] && exit 0
m=$(cat "$FAKE_DIR/mode")
if [ "$m" = hang ]; then echo '{"message_type":"status"}'; exec sleep 1000; fi
[ "$m" = warn ] && echo 'error: lstat /srv/gone: no such file or directory' >&2
echo '{"message_type":"summary","snapshot_id":"s1","files_new":3,"files_changed":1,"dirs_new":0,"dirs_unmodified":2,"data_added":4096,"total_duration":1.5}'
[ "$m" = fail ] && exit 1
exit 0
)SH";

// The heartbeat service's stand-in (tests/support/ping_stub.py).
class PingStub {
 public:
  explicit PingStub(const fs::path& log, bool silent = false,
                    const test::TestPki::Pair& certificate = test::TestPki::get().localhost)
      : log_(log) {
    process::Options options;
    options.argv = {"/usr/bin/python3",
                    VANDREL_PING_STUB,
                    "--cert",
                    certificate.cert.string(),
                    "--key",
                    certificate.key.string(),
                    "--log",
                    log.string()};
    if (silent) options.argv.push_back("--silent");
    options.out = process::Stdio::Pipe;
    child_.emplace(process::start(options));
    std::string line;
    char c;
    while (child_->read_out(&c, 1) == 1 && c != '\n') line += c;
    EXPECT_TRUE(line.starts_with("ready ")) << line;
    port_ = line.substr(6);
  }
  ~PingStub() {
    child_->kill();
    child_->close_out();
    child_->wait();
  }
  std::string url(const std::string& path = "/ping/abc", const std::string& user_info = "") const {
    return "https://" + user_info + "localhost:" + port_ + path;
  }
  // "METHOD path" of each request so far, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const Json& j : entries())
      out.push_back(j["method"].get<std::string>() + " " + j["path"].get<std::string>());
    return out;
  }
  std::vector<Json> entries() const {
    std::vector<Json> out;
    if (!fs::exists(log_)) return out;
    for (const auto& l : test::lines(test::read_file(log_))) out.push_back(Json::parse(l));
    return out;
  }
  void clear() { fs::remove(log_); }

 private:
  fs::path log_;
  std::optional<process::Child> child_;
  std::string port_;
};

class MonitorRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::trust_test_ca(); }

  test::TempDir dir;
  test::ManualClock clock{WallTime(std::chrono::seconds(1'800'000'000))};
  HealthBook book{clock.wall()};
  RunLedger ledger;
  std::unique_ptr<Monitor> monitor;
  BackupEdges edges;
  fs::path metrics = dir / "textfile" / "vandrel.prom";

  void SetUp() override {
    test::use_mail_of();
    fs::create_directories(metrics.parent_path());
    test::write_file(dir / "restic", kFakeRestic);
    fs::permissions(dir / "restic", fs::perms::owner_all);
    edges.restic = (dir / "restic").string();
    edges.print = [](std::string_view) {};
    edges.base_environment = [this] {
      auto env = process::current_environment();
      env["FAKE_DIR"] = dir.path().string();
      return env;
    };
    edges.report = [](const RepoConfig&, const Json&, int) {};
    edges.stall_timeout = 200ms;
    edges.ended = [this](const RepoConfig& repo, const RunOutcome& outcome) {
      announce_run_end(book, repo, outcome,
                       [](const smtp::Options&, const smtp::Envelope&, std::string_view) {});
    };
    book.open(dir / "backup_state.json");
    ledger.open(dir / "backup_runs.json");
    make_monitor({});
  }
  void TearDown() override { test::use_mail_of(); }

  void make_monitor(PingEdges ping) {
    ping.pause = 10ms;
    monitor = std::make_unique<Monitor>(Monitor::Edges{&book, &ledger, std::move(ping)});
    monitor->set_metrics_file(metrics);
  }

  static Json entry_json(const std::string& ping_url = "") {
    Json repo = Json::parse(
        R"({"REPO_NAME":"docs \"A\"","REPO_BACKEND":"LOCAL","REPO_URL":"/srv/docs",
            "FILES_TO_BACKUP":"/home","EXCLUDE_FILES":"","RESTIC_PASSWORD":"restic-secret-1",
            "RESTIC_PACK_SIZE":"16","BACKUP_INTERVAL":60})");
    if (!ping_url.empty()) repo["PING_URL"] = ping_url;
    return repo;
  }
  static RepoConfig entry(const std::string& ping_url = "") { return entry_json(ping_url); }

  void run(const RepoConfig& repo, const char* mode) {
    test::write_file(dir / "mode", mode);
    book.track(repo, 60);
    ledger.track(repo, 60);
    monitored_backup(repo, edges, *monitor);
  }

  // The file's samples as the Python client reads them; fails the test
  // when the parser or promtool refuse it.
  Json read_metrics() {
    auto parsed = test::run({"/usr/bin/python3", VANDREL_READ_METRICS, metrics.string()});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    auto lint =
        test::run({"/bin/sh", "-c", "promtool check metrics < \"$1\"", "sh", metrics.string()});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err << test::read_file(metrics);
    return Json::parse(parsed.out);
  }
};

constexpr const char* kRepo = "{repo=docs \"A\"}";

PingEdges quick_ping() {
  PingEdges edges;
  edges.pause = 1ms;
  return edges;
}

std::string sample(const char* name) { return std::string(name) + kRepo; }

TEST_F(MonitorRun, MetricsFileAfterEachKindOfRunEnd) {
  struct Case {
    const char* mode;
    int status;
    bool summary_counts;
  } cases[] = {{"ok", 0, true}, {"warn", 1, true}, {"fail", 2, true}, {"hang", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    run(entry(), c.mode);
    Json m = read_metrics();
    EXPECT_EQ(m[sample("vandrel_backup_last_run_status")], c.status) << m.dump();
    EXPECT_EQ(m[sample("vandrel_backup_overdue")], 0);
    EXPECT_EQ(m[sample("vandrel_backup_interval_seconds")], 3600);
    EXPECT_EQ(m[sample("vandrel_backup_last_run_timestamp_seconds")], 1'800'000'000);
    EXPECT_TRUE(m.contains(sample("vandrel_backup_last_run_duration_seconds")));
    EXPECT_EQ(m.contains(sample("vandrel_backup_last_run_data_added_bytes")), c.summary_counts);
    if (c.summary_counts) {
      EXPECT_EQ(m[sample("vandrel_backup_last_run_data_added_bytes")], 4096);
      EXPECT_EQ(m[sample("vandrel_backup_last_run_files_new")], 3);
    }
    // Only a success moves the last success.
    EXPECT_EQ(m.contains(sample("vandrel_backup_last_success_timestamp_seconds")), true);
    EXPECT_EQ(m["vandrel_build_info{version=5.0}"], 1);
    for (auto& [family, type] : m["#types"].items()) EXPECT_EQ(type, "gauge") << family;
    // A value is never a secret; the temporary file is gone.
    EXPECT_EQ(test::read_file(metrics).find("restic-secret-1"), std::string::npos);
    for (const auto& f : fs::directory_iterator(metrics.parent_path()))
      EXPECT_EQ(f.path().filename(), "vandrel.prom");
  }
}

TEST_F(MonitorRun, MetricsShowAnOverdueRepositoryAndTheLastUpdateCheck) {
  const RepoConfig repo = entry();
  run(repo, "ok");
  clock.advance(4h);
  monitor->update_check_succeeded();
  run(repo, "fail");
  Json m = read_metrics();
  EXPECT_EQ(m[sample("vandrel_backup_overdue")], 1) << m.dump();
  EXPECT_EQ(m[sample("vandrel_backup_last_run_status")], 2);
  EXPECT_EQ(m[sample("vandrel_backup_last_success_timestamp_seconds")], 1'800'000'000);
  EXPECT_EQ(m["vandrel_update_check_last_success_timestamp_seconds{}"], 1'800'000'000 + 4 * 3600);
}

TEST_F(MonitorRun, TrackingWritesTheLedgerOnceWhenSaved) {
  const fs::path file = dir / "backup_runs.json";
  for (const char* name : {"eins", "zwei", "drei"}) {
    Json written = entry_json();
    written["REPO_NAME"] = name;
    ledger.track(RepoConfig(written), 60);
  }
  EXPECT_FALSE(fs::exists(file));
  ledger.save();
  const auto read = read_ledger_file(file);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->repositories.size(), 3u);
  EXPECT_EQ(read->repositories[2].name, "drei");
  EXPECT_EQ(read->repositories[2].interval_minutes, 60);
  // Nothing lags behind: a second save writes nothing.
  fs::remove(file);
  ledger.save();
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(MonitorRun, AnAddressWithCredentialsIsKeptWithoutThemAndItsRunsAreShown) {
  Json written = entry_json();
  written["REPO_URL"] = "rest:https://docs:url-secret-9@backup.example.org/docs";
  const RepoConfig repo = written;
  run(repo, "fail");
  const std::string ledger_text = test::read_file(dir / "backup_runs.json");
  EXPECT_EQ(ledger_text.find("url-secret-9"), std::string::npos) << ledger_text;
  const auto read = read_ledger_file(dir / "backup_runs.json");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->repositories.size(), 1u);
  EXPECT_EQ(read->repositories[0].url, "rest:https://backup.example.org/docs");
  // The run's facts are found beside the book's, with the failure's reason.
  EXPECT_NE(read->repositories[0].last_failure_reason, "");
  Json m = read_metrics();
  EXPECT_EQ(m[sample("vandrel_backup_last_run_status")], 2) << m.dump();
}

TEST_F(MonitorRun, RunsThatEndTogetherEachLandInTheFile) {
  std::vector<RepoConfig> repos;
  for (const char* name : {"eins", "zwei", "drei"}) {
    Json written = entry_json();
    written["REPO_NAME"] = name;
    written["REPO_URL"] = std::string("/srv/") + name;
    const RepoConfig repo = written;
    repos.push_back(repo);
    book.track(repo, 60);
    ledger.track(repo, 60);
  }
  test::write_file(dir / "mode", "ok");
  std::vector<std::thread> runs;
  for (const auto& repo : repos)
    runs.emplace_back([&, repo] { monitored_backup(repo, edges, *monitor); });
  for (auto& t : runs) t.join();
  Json m = read_metrics();
  for (const char* name : {"eins", "zwei", "drei"})
    EXPECT_EQ(m[std::string("vandrel_backup_last_run_status{repo=") + name + "}"], 0) << m.dump();
}

TEST_F(MonitorRun, HeartbeatSequenceForEachOutcome) {
  PingStub stub(dir / "pings.jsonl");
  struct Case {
    const char* mode;
    std::vector<std::string> requests;
  } cases[] = {{"ok", {"GET /ping/abc/start", "POST /ping/abc"}},
               {"warn", {"GET /ping/abc/start", "POST /ping/abc"}},
               {"fail", {"GET /ping/abc/start", "GET /ping/abc/fail"}},
               {"hang", {"GET /ping/abc/start", "GET /ping/abc/fail"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    stub.clear();
    run(entry(stub.url()), c.mode);
    EXPECT_EQ(stub.requests(), c.requests);
  }
  // The success carries the report's text.
  stub.clear();
  run(entry(stub.url()), "ok");
  auto entries = stub.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[1]["body"].get<std::string>().find("    Snapshot ID: s1\n"), std::string::npos)
      << entries[1].dump();
}

TEST_F(MonitorRun, HeartbeatFailsOnceWhenTheRepositoryBecomesOverdue) {
  PingStub stub(dir / "pings.jsonl");
  const RepoConfig repo = entry(stub.url("/ping/abc/"));  // a trailing slash is the same check
  run(repo, "ok");
  stub.clear();
  clock.advance(4h);
  for (int skipped = 0; skipped < 3; ++skipped) {
    announce_skipped_run(book, repo);
    monitor->run_skipped(repo);
  }
  EXPECT_EQ(stub.requests(), std::vector<std::string>{"GET /ping/abc/fail"});
  // A failed run that makes it overdue says both with one fail.
  run(repo, "ok");
  clock.advance(4h);
  stub.clear();
  run(repo, "fail");
  EXPECT_EQ(stub.requests(),
            (std::vector<std::string>{"GET /ping/abc/start", "GET /ping/abc/fail"}));
}

TEST_F(MonitorRun, ServiceThatNeverAnswersIsGivenUpAndTheBackupGoesOn) {
  PingStub silent(dir / "silent.jsonl", true);
  PingEdges ping;
  ping.timeout = 300ms;
  make_monitor(ping);
  test::LogCapture capture;
  const RepoConfig repo = entry(silent.url());
  run(repo, "ok");
  EXPECT_TRUE(book.states()[0].last_success.has_value());
  EXPECT_TRUE(capture.contains("ERROR:app:Heartbeat (start) für Repo docs \"A\" an " +
                               silent.url() + "/start nicht angekommen"))
      << ::testing::PrintToString(capture.records());
  EXPECT_TRUE(capture.contains("Heartbeat (success)"));
}

TEST_F(MonitorRun, HeartbeatTrustsOnlyTheTrustedAuthoritiesAndHidesTheUrlsPassword) {
  PingStub stranger(dir / "stranger.jsonl", false, test::TestPki::get().untrusted);
  PingStub stub(dir / "pings.jsonl");
  test::LogCapture capture;
  EXPECT_FALSE(ping(entry(stranger.url()), PingKind::start, {}, quick_ping()));
  EXPECT_TRUE(stranger.requests().empty());

  const RepoConfig repo = entry(stub.url("/ping/abc", "hb-user:Pw%2F9@"));
  EXPECT_TRUE(ping(repo, PingKind::fail));
  auto entries = stub.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["authorization"], "Basic aGItdXNlcjpQdy85");  // hb-user:Pw/9
  EXPECT_FALSE(
      ping(entry(stranger.url("/x", "hb-user:Pw%2F9@")), PingKind::fail, {}, quick_ping()));
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.find("Pw"), std::string::npos) << r;
    EXPECT_EQ(r.find("hb-user"), std::string::npos) << r;
  }
}

TEST(PingUrl, OnlyHttpsOrLoopbackHttpWithoutQuery) {
  struct Case {
    Json url;
    const char* problem;  // empty: good
  } cases[] = {
      {nullptr, ""},
      {"https://hc-ping.com/5f2b0c3e-1b4e-4b8a-9d4f-0c5b6a7e8f90", ""},
      {"https://hc.example.org/ping/key/slug", ""},
      {"http://127.0.0.1:8000/ping/abc", ""},
      {"http://[::1]:8000/ping/abc", ""},
      {"http://hc.example.org/ping/abc", "must be an https address"},
      {"http://localhost/ping/abc", "must be an https address"},
      {"ftp://hc.example.org/x", "is not an absolute http or https address"},
      {"hc-ping.com/abc", "is not an absolute http or https address"},
      {"https://hc.example.org/ping?x=1", "must not have a query"},
      {42, "must be an address (a text), not 42"},
  };
  for (const auto& c : cases) {
    RepoConfig repo = Json{{"REPO_NAME", "r"}, {"PING_URL", c.url}};
    auto problem = ping_url_problem(repo);
    if (*c.problem == '\0') {
      EXPECT_FALSE(problem) << c.url << ": " << problem.value_or("");
    } else {
      ASSERT_TRUE(problem) << c.url;
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
      EXPECT_TRUE(problem->starts_with("PING_URL ")) << *problem;
    }
  }
  EXPECT_FALSE(ping_url_problem(Json{{"REPO_NAME", "r"}}));
}

}  // namespace
}  // namespace vandrel::app
