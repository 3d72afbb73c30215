// The metrics file's text and the METRICS_FILE setting. The file as the
// Prometheus tools read it after real runs is in monitor_test.
#include "app/alerts/metrics.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace vandrel::app {
namespace {

TEST(Metrics, LabelValuesAreEscapedAsTheFormatAsks) {
  EXPECT_EQ(escape_label_value("plain name"), "plain name");
  EXPECT_EQ(escape_label_value("a\\b"), "a\\\\b");
  EXPECT_EQ(escape_label_value("say \"hi\""), "say \\\"hi\\\"");
  EXPECT_EQ(escape_label_value("two\nlines"), "two\\nlines");
  EXPECT_EQ(escape_label_value("Sicherung Büro"), "Sicherung Büro");
}

TEST(Metrics, EachFamilyHasHelpAndTypeAndAgentLinesComeWithoutRepositories) {
  MetricsInput input;
  input.now = WallTime(std::chrono::seconds(1'800'000'000));
  std::string text = render_metrics(input);
  EXPECT_EQ(text,
            "# HELP vandrel_build_info The agent's version; always 1.\n"
            "# TYPE vandrel_build_info gauge\n"
            "vandrel_build_info{version=\"5.0\"} 1\n"
            "# HELP vandrel_metrics_written_timestamp_seconds Unix time at which the agent wrote "
            "this file.\n"
            "# TYPE vandrel_metrics_written_timestamp_seconds gauge\n"
            "vandrel_metrics_written_timestamp_seconds 1800000000\n");

  RepoHealth h;
  h.name = "a\"b";
  h.url = "/srv";
  h.tracked_since = input.now;
  input.health.push_back(h);
  text = render_metrics(input);
  EXPECT_NE(text.find("vandrel_backup_overdue{repo=\"a\\\"b\"} 0\n"), std::string::npos) << text;
  // No run yet: no run's samples.
  EXPECT_EQ(text.find("vandrel_backup_last_run_status"), std::string::npos) << text;
  EXPECT_EQ(text.find("vandrel_maintenance_"), std::string::npos) << text;

  input.health[0].maintenance.last_run = input.now;
  input.health[0].check.last_run = input.now;
  input.health[0].check.failed = true;
  text = render_metrics(input);
  for (const char* line :
       {"vandrel_maintenance_last_run_timestamp_seconds{repo=\"a\\\"b\"} 1800000000\n",
        "vandrel_maintenance_last_run_status{repo=\"a\\\"b\"} 0\n",
        "vandrel_check_last_run_status{repo=\"a\\\"b\"} 2\n",
        "# TYPE vandrel_check_last_run_timestamp_seconds gauge\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST(Metrics, MetricsFileSetting) {
  test::TempDir dir;
  EXPECT_FALSE(metrics_file(Json::object()));
  EXPECT_FALSE(metrics_file(Json{{"METRICS_FILE", nullptr}}));
  const std::string good = (dir / "vandrel.prom").string();
  EXPECT_EQ(metrics_file(Json{{"METRICS_FILE", good}}), std::filesystem::path(good));
  struct Case {
    Json value;
    const char* message;
  } cases[] = {
      {42, "METRICS_FILE must be the path of a file (a text), not 42"},
      {"", "METRICS_FILE must be the path of a file (a text), not a text"},
      {(dir / "missing" / "vandrel.prom").string(), "METRICS_FILE: the folder "},
      {dir.path().string(), " is a folder"},
  };
  for (const auto& c : cases) {
    try {
      metrics_file(Json{{"METRICS_FILE", c.value}});
      ADD_FAILURE() << c.value;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::config);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vandrel::app
