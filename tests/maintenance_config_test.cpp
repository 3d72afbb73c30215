// The maintenance and check keys of an entry: what they give, and how a bad
// value is refused.
#include "app/config/maintenance_config.h"

#include <gtest/gtest.h>

#include "app/config/config.h"
#include "app_error_matchers.h"

namespace vandrel::app {
namespace {

RepoConfig entry(const std::string& extra) {
  return Json::parse(R"({"REPO_NAME":"docs","RESTIC_PASSWORD":"pw-is-secret")" + extra + "}");
}

TEST(MaintenancePlan, AnEntryWithoutTheKeysHasNeither) {
  auto plan = maintenance_plan(entry(""));
  EXPECT_FALSE(plan.retention());
  EXPECT_FALSE(plan.checks());
  // Null counts as missing.
  plan = maintenance_plan(entry(R"(,"KEEP_LAST":null,"CHECK_INTERVAL":null)"));
  EXPECT_FALSE(plan.retention());
  EXPECT_FALSE(plan.checks());
}

TEST(MaintenancePlan, EveryKeepKeyBecomesItsResticOptionInOneOrder) {
  auto plan = maintenance_plan(entry(
      R"(,"KEEP_WITHIN":"1y6m","KEEP_YEARLY":5,"KEEP_LAST":3,"KEEP_HOURLY":24,"KEEP_DAILY":7,)"
      R"("KEEP_WEEKLY":4,"KEEP_MONTHLY":12)"));
  EXPECT_TRUE(plan.retention());
  EXPECT_EQ(plan.keep.restic_flags(),
            (std::vector<std::string>{"--keep-last", "3", "--keep-hourly", "24", "--keep-daily",
                                      "7", "--keep-weekly", "4", "--keep-monthly", "12",
                                      "--keep-yearly", "5", "--keep-within", "1y6m"}));
  EXPECT_EQ(plan.maintenance_hours, kDefaultMaintenanceHours);
  EXPECT_FALSE(plan.checks());
}

TEST(MaintenancePlan, AnyOneKeepKeySwitchesRetentionOn) {
  for (const char* key :
       {"KEEP_LAST", "KEEP_HOURLY", "KEEP_DAILY", "KEEP_WEEKLY", "KEEP_MONTHLY", "KEEP_YEARLY"}) {
    auto plan = maintenance_plan(entry(std::string(",\"") + key + "\":1"));
    EXPECT_TRUE(plan.retention()) << key;
    EXPECT_EQ(plan.keep.restic_flags().size(), 2u) << key;
  }
  EXPECT_TRUE(maintenance_plan(entry(R"(,"KEEP_WITHIN":"30d")")).retention());
}

TEST(MaintenancePlan, IntervalsInHoursWithFractionsAndTheCheckSubset) {
  auto plan = maintenance_plan(entry(
      R"(,"KEEP_DAILY":7,"MAINTENANCE_INTERVAL":0.5,"CHECK_INTERVAL":168,"CHECK_READ_DATA_SUBSET":"5%")"));
  EXPECT_EQ(plan.maintenance_hours, 0.5);
  ASSERT_TRUE(plan.check_hours);
  EXPECT_EQ(*plan.check_hours, 168);
  EXPECT_EQ(plan.read_data_subset, "5%");
  // A check without retention, reading metadata only.
  plan = maintenance_plan(entry(R"(,"CHECK_INTERVAL":24)"));
  EXPECT_FALSE(plan.retention());
  EXPECT_TRUE(plan.checks());
  EXPECT_FALSE(plan.read_data_subset);
}

struct Refused {
  const char* name;
  const char* extra;
  const char* message;  // what the error says after the entry's name
};

class MaintenancePlanRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(MaintenancePlanRefuses, NamingTheEntryAndTheKeyButNoText) {
  const auto& c = GetParam();
  try {
    maintenance_plan(entry(c.extra));
    FAIL() << "accepted " << c.extra;
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::config);
    EXPECT_EQ(std::string(e.what()), std::string("repository entry \"docs\": ") + c.message);
    // A misplaced password is never shown.
    EXPECT_EQ(std::string(e.what()).find("pw-is-secret"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaintenancePlanRefuses,
    ::testing::Values(
        Refused{"Zero", R"(,"KEEP_LAST":0)",
                "KEEP_LAST must be a whole number of at least 1, not 0"},
        Refused{"Negative", R"(,"KEEP_DAILY":-2)",
                "KEEP_DAILY must be a whole number of at least 1, not -2"},
        Refused{"Fraction", R"(,"KEEP_WEEKLY":1.5)",
                "KEEP_WEEKLY must be a whole number of at least 1, not 1.5"},
        Refused{"Text", R"(,"KEEP_MONTHLY":"pw-is-secret")",
                "KEEP_MONTHLY must be a whole number of at least 1, not a text"},
        Refused{"Huge", R"(,"KEEP_YEARLY":18446744073709551615)",
                "KEEP_YEARLY must be a whole number of at least 1, not 18446744073709551615"},
        Refused{"Boolean", R"(,"KEEP_HOURLY":true)",
                "KEEP_HOURLY must be a whole number of at least 1, not true"},
        Refused{"WithinText", R"(,"KEEP_WITHIN":"pw-is-secret")",
                "KEEP_WITHIN must be a duration in restic's form, such as \"30d\" or \"1y6m\" "
                "(whole numbers with y, m, d or h), not this text"},
        Refused{"WithinNumber", R"(,"KEEP_WITHIN":30)",
                "KEEP_WITHIN must be a duration in restic's form, such as \"30d\" or \"1y6m\" "
                "(whole numbers with y, m, d or h), not 30"},
        Refused{"IntervalZero", R"(,"KEEP_LAST":3,"MAINTENANCE_INTERVAL":0)",
                "MAINTENANCE_INTERVAL must be a positive number of hours, not 0"},
        Refused{"IntervalText", R"(,"KEEP_LAST":3,"MAINTENANCE_INTERVAL":"24")",
                "MAINTENANCE_INTERVAL must be a positive number of hours, not a text"},
        Refused{"IntervalWithoutPolicy", R"(,"MAINTENANCE_INTERVAL":24)",
                "MAINTENANCE_INTERVAL needs a keep policy (KEEP_LAST, KEEP_HOURLY, KEEP_DAILY, "
                "KEEP_WEEKLY, KEEP_MONTHLY, KEEP_YEARLY or KEEP_WITHIN)"},
        Refused{"CheckNegative", R"(,"CHECK_INTERVAL":-1)",
                "CHECK_INTERVAL must be a positive number of hours, not -1"},
        Refused{"CheckBeyondACentury", R"(,"CHECK_INTERVAL":1e9)",
                "CHECK_INTERVAL must be a positive number of hours, not 1000000000.0"},
        Refused{"SubsetBad", R"(,"CHECK_INTERVAL":24,"CHECK_READ_DATA_SUBSET":"pw-is-secret")",
                "CHECK_READ_DATA_SUBSET must be a part of the data in restic's form, such as "
                "\"5%\" or \"1/20\", not this text"},
        Refused{"SubsetWithoutCheck", R"(,"CHECK_READ_DATA_SUBSET":"5%")",
                "CHECK_READ_DATA_SUBSET needs CHECK_INTERVAL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaintenancePlan, AnEntryWithoutATextNameIsNamedByKind) {
  try {
    maintenance_plan(Json::parse(R"({"REPO_NAME":["x"],"KEEP_LAST":0})"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "repository entry an array: KEEP_LAST must be a whole number of at least 1, not 0");
  }
}

TEST(ResticForms, KeepWithinDurations) {
  for (const char* good : {"30d", "1y", "1y5m7d2h", "2h", "0d1h", "12m"})
    EXPECT_TRUE(valid_keep_within(good)) << good;
  for (const char* bad :
       {"", "0d", "30", "d", "30 d", "30D", "1w", "-1d", "1.5d", "1y5", "1234567890d"})
    EXPECT_FALSE(valid_keep_within(bad)) << bad;
}

TEST(ResticForms, ReadDataSubsets) {
  for (const char* good :
       {"5%", "2.5%", "100%", "1/20", "20/20", "1/1", "500M", "2g", "1024", "1T"})
    EXPECT_TRUE(valid_read_data_subset(good)) << good;
  for (const char* bad : {"", "0%", "101%", "5.%", ".5%", "0/20", "21/20", "1/0", "1/", "/2", "5 %",
                          "0", "5MB", "5x", "-5%", "1/2/3"})
    EXPECT_FALSE(valid_read_data_subset(bad)) << bad;
}

}  // namespace
}  // namespace vandrel::app
