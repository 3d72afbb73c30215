// The lines that a backup's report gains for an entry with maintenance or
// checks (the records and mails of failed runs are tested with real restic
// in maintenance_test).
#include "app/alerts/maintenance_alerts.h"

#include <gtest/gtest.h>

#include "app_configuration.h"
#include "smtp/mime.h"
#include "test_server.h"

namespace vandrel::app {
namespace {

RepoConfig entry() {
  return Json::parse(R"({"REPO_NAME":"docs","REPO_BACKEND":"LOCAL","REPO_URL":"/srv/r"})");
}

TEST(UpkeepReportLines, OnlyForTheKindsThePlanHas) {
  RepoHealth h;
  MaintenancePlan plan;
  EXPECT_EQ(upkeep_report_lines(h, plan), "");
  plan.keep.last = 3;
  EXPECT_EQ(upkeep_report_lines(h, plan), "    Letzte Wartung: noch keine\n");
  plan.check_hours = 24;
  h.maintenance.last_run = WallTime(std::chrono::seconds(1766114405));
  h.maintenance.result = "3 Snapshots behalten, 7 entfernt, keine Daten entfernt";
  h.check.last_run = WallTime(std::chrono::seconds(1766114405));
  h.check.failed = true;
  h.check.result = "restic-Rückgabewert 1";
  EXPECT_EQ(
      upkeep_report_lines(h, plan),
      "    Letzte Wartung: 2025-12-19 03:20:05 UTC, 3 Snapshots behalten, 7 entfernt, keine "
      "Daten entfernt\n"
      "    Letzte Prüfung: 2025-12-19 03:20:05 UTC, fehlgeschlagen (restic-Rückgabewert 1)\n");
}

TEST(UpkeepReportLines, FollowTheReportsOwnLinesWhichStayAsTheyAre) {
  test::use_mail_of(test::mail_configuration(465));  // the sender below stands in for the server
  std::vector<std::string> messages;
  MailSender sender = [&](const smtp::Options&, const smtp::Envelope&, std::string_view message) {
    messages.emplace_back(message);
  };
  const Json summary = {{"snapshot_id", "s1"}, {"files_new", 1},       {"files_changed", 2},
                        {"dirs_new", 3},       {"dirs_unmodified", 4}, {"total_duration", 5.5}};
  const std::string lines = "    Letzte Wartung: noch keine\n";
  send_report(entry(), summary, 0, lines, sender);
  send_report(entry(), summary, 0, sender);
  test::use_mail_of();
  ASSERT_EQ(messages.size(), 2u);
  const std::string own = report_body(summary, 0);
  // The message carries the body in Base64 after its header, in lines of 76.
  auto body_of = [](const std::string& message) {
    std::string encoded;
    for (char c : message.substr(message.find("\r\n\r\n") + 4))
      if (c != '\r' && c != '\n') encoded += c;
    return encoded;
  };
  EXPECT_EQ(body_of(messages[0]), smtp::base64_encode(own + "\n" + lines + "    "));
  EXPECT_EQ(body_of(messages[1]), smtp::base64_encode(own));
}

}  // namespace
}  // namespace vandrel::app
