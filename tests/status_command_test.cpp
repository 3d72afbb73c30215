// --status from the state files as an agent leaves them: one line per
// repository and the exit status of a monitoring plugin for each state.
#include "app/driver/status_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/config/config.h"
#include "test_support.h"

namespace vandrel::app {
namespace {

namespace fs = std::filesystem;

// 2027-01-15 08:00:00 UTC, from which the times in the expected lines follow: kNow - 600 is
// 07:50:00 and kNow - 4 * 3600 is 04:00:00.
constexpr std::int64_t kNow = 1'800'000'000;

// One repository as the cases describe it. The defaults stand for a run that went well, so a case
// names only what differs; write() spreads the fields over both state files.
struct Repo {
  const char* name;
  Json last_success;  // Unix time or null
  bool failed = false;
  bool overdue = false;
  int last_status = 0;
  // Null also leaves last_failure_reason empty, and the line then reads "last failure none".
  Json last_failure = nullptr;
};

struct Files {
  test::TempDir dir;
  // Built from `dir`, so it has to stay declared after it: members are initialized in the order of
  // their declaration.
  StatusFiles files{dir / "backup_state.json", dir / "backup_runs.json"};

  // Writes both state files with one entry per repository in each, under the same REPO_NAME and
  // REPO_URL. An empty `repos` would still give two valid files with empty lists.
  void write(const std::vector<Repo>& repos) {
    Json health = Json::array(), runs = Json::array();
    for (const auto& r : repos) {
      // Each inner pair begins with a string, so the braces make a JSON object and not an array of
      // arrays. Tracking began a day before kNow, long enough for an hourly repository without a
      // success to count as overdue.
      health.push_back({{"REPO_NAME", r.name},
                        {"REPO_URL", "/srv"},
                        {"tracked_since", kNow - 86400},
                        {"last_success", r.last_success},
                        {"last_run_failed", r.failed},
                        {"failure", r.failed ? "restic-Rückgabewert 1" : ""},
                        {"overdue", r.overdue}});
      // The last run is ten minutes before kNow whatever last_success says. With the interval of
      // 60 minutes, a run at 07:50:00 gives the "next due" of 08:50:00 that the first case
      // expects.
      runs.push_back(
          {{"REPO_NAME", r.name},
           {"REPO_URL", "/srv"},
           {"interval_minutes", 60},
           {"last_run", kNow - 600},
           {"last_status", r.last_status},
           {"duration_seconds", 2.5},
           {"data_added", 10},
           {"files_new", 1},
           {"last_failure", r.last_failure},
           {"last_failure_reason", r.last_failure.is_null() ? "" : "restic-Rückgabewert 1"}});
    }
    test::write_file(files.health, Json{{"repositories", health}}.dump());
    test::write_file(files.runs,
                     Json{{"repositories", runs}, {"last_update_check", nullptr}}.dump());
  }

  // Gives the exit status and the printed text together. The time is passed in, so the result does
  // not depend on when the test runs.
  std::pair<int, std::string> status() const {
    std::ostringstream out;
    int code = print_status(files, WallTime(std::chrono::seconds(kNow)), out);
    return {code, out.str()};
  }
};

// Where a case has two repositories, the worse one decides the exit status: "eins" is well in the
// warnings and failed cases, yet the codes are 1 and 2. The two overdue cases differ in their
// source: one has the stored flag set, the other leaves it false and has no success at all, so the
// verdict must come from the times.
TEST(Status, ExitStatusAndLineForEachState) {
  const Json recent = kNow - 600;
  struct Case {
    const char* what;
    std::vector<Repo> repos;
    int code;
    const char* line;
  } cases[] = {
      {"all well",
       {{"eins", recent}, {"zwei", recent}},
       0,
       "OK eins: last success 2027-01-15 07:50:00 UTC; last failure none; not overdue; next due "
       "2027-01-15 08:50:00 UTC"},
      {"warnings",
       {{"eins", recent}, {"zwei", recent, false, false, 1}},
       1,
       "WARNING zwei: last success 2027-01-15 07:50:00 UTC; last failure none; last run with "
       "warnings; not overdue"},
      {"failed",
       {{"eins", recent}, {"zwei", recent, true, false, 2, kNow - 600}},
       2,
       "CRITICAL zwei: last success 2027-01-15 07:50:00 UTC; last failure 2027-01-15 07:50:00 UTC "
       "(restic-Rückgabewert 1); not overdue"},
      {"overdue by the flag",
       {{"eins", kNow - 4 * 3600, false, true}},
       2,
       "CRITICAL eins: last success 2027-01-15 04:00:00 UTC; last failure none; overdue"},
      {"overdue by the rule",
       {{"eins", nullptr}},
       2,
       "CRITICAL eins: last success never; last failure none; overdue"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so no state file is carried over from the one before.
    Files f;
    f.write(c.repos);
    auto [code, out] = f.status();
    EXPECT_EQ(code, c.code) << c.what << "\n" << out;
    // Only the line of interest is searched for; the count of lines below checks that the other
    // repository has one as well.
    EXPECT_NE(out.find(c.line), std::string::npos) << c.what << "\n" << out;
    EXPECT_EQ(test::lines(out).size(), c.repos.size()) << out;
  }
}

// Goes through two ways of having no usable state, first no file at all and then one that does not
// parse. Both have to give kStatusUnknown, with different messages.
TEST(Status, NothingToReadIsUnknown) {
  Files f;
  auto [code, out] = f.status();
  EXPECT_EQ(code, kStatusUnknown);
  EXPECT_TRUE(out.starts_with("UNKNOWN: no backup state in ")) << out;
  // The JSON breaks off inside the array, as a file that was written only in part would.
  test::write_file(f.files.health, "{\"repositories\": [");
  std::tie(code, out) = f.status();
  EXPECT_EQ(code, kStatusUnknown);
  EXPECT_TRUE(out.starts_with("UNKNOWN: the backup state cannot be read")) << out;
}

// The interval and the time of the last run stand in the runs file alone. Without it the next due
// time is unknown, but the health file is enough for an exit status of 0.
TEST(Status, AStateFileWithoutTheRunsFileStillAnswers) {
  Files f;
  f.write({{"eins", kNow - 600}});
  fs::remove(f.files.runs);
  auto [code, out] = f.status();
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("next due unknown"), std::string::npos) << out;
}

}  // namespace
}  // namespace vandrel::app
