// The due times of maintenance and check jobs.
#include "app/driver/upkeep_schedule.h"

#include <gtest/gtest.h>

namespace vandrel::app {
namespace {

// Each row gives the health and the time expected until the next job, at a 24-hour interval. No
// value means the job waits for a backup to end, and zero means it is due now.
TEST(UpkeepDue, WaitsForABackupThenOneIntervalAfterTheLastRun) {
  using namespace std::chrono;
  // A fixed time keeps the sums exact: last run an hour ago leaves 24 - 1 = 23 hours.
  const WallTime now(seconds(1766114405));
  struct Case {
    const char* name;
    UpkeepHealth health;
    std::optional<system_clock::duration> due_in;
  } cases[] = {
      {"never run, no backup yet", {}, std::nullopt},
      {"never run, a backup ended",
       {std::nullopt, false, "", true},
       system_clock::duration::zero()},
      {"run an hour ago, a backup since", {now - hours(1), false, "", true}, hours(23)},
      {"run an hour ago, no backup since", {now - hours(1), false, "", false}, std::nullopt},
      {"run two days ago, a backup since",
       {now - hours(48), true, "", true},
       system_clock::duration::zero()},
      {"run in the future", {now + hours(100), false, "", true}, hours(24)},
  };
  for (const auto& c : cases) EXPECT_EQ(upkeep_due_in(c.health, 24, now), c.due_in) << c.name;
  // Intervals may be fractions of an hour: 0.5 is 30 minutes, less the 10 already gone.
  EXPECT_EQ(upkeep_due_in({now - minutes(10), false, "", true}, 0.5, now), minutes(20));
}

}  // namespace
}  // namespace vandrel::app
