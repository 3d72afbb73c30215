// The texts of the failure, warnings and overdue mails, and their caps.
#include "app/alerts/alert_mail.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace vandrel::app {
namespace {

using namespace std::chrono_literals;

// 2026-12-18 19:40:05 UTC
const WallTime kWhen = WallTime(1797622805s);

// Every line of a body: four leading spaces unless empty, no carriage
// return, the last line four spaces without a line end.
void expect_report_style(const std::string& body) {
  EXPECT_EQ(body.find('\r'), std::string::npos);
  // A failed ASSERT leaves only this helper; the test that called it carries on with its own
  // checks.
  ASSERT_TRUE(body.ends_with("\n    ")) << body;
  for (const auto& line : test::lines(body))
    if (!line.empty()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(line.rfind("    ", 0), 0u) << line;
    }
  EXPECT_EQ(body.rfind("    Software Version: 5.0\n", 0), 0u);
}

TEST(AlertMail, TimeIsUtc) {
  EXPECT_EQ(format_time(kWhen), "2026-12-18 19:40:05 UTC");
  EXPECT_EQ(format_time(WallTime{}), "1970-01-01 00:00:00 UTC");
}

TEST(AlertMail, Subjects) {
  EXPECT_EQ(failure_subject("Daten"), "Backup fehlgeschlagen: Daten");
  EXPECT_EQ(warnings_subject("Daten"), "Backup mit Warnungen: Daten");
  EXPECT_EQ(overdue_subject("Daten"), "Backup überfällig: Daten");
}

TEST(AlertMail, FailureBody) {
  // The error output mixes a CRLF, a plain LF and a blank last line; the expected body shows the
  // carriage return and the trailing blank line gone.
  RunFailure f{"Daten", 1, "restic hat ohne Zusammenfassung geendet", kWhen,
               "Fatal: unable to open repository\r\nsecond line\n\n"};
  EXPECT_EQ(failure_body(f),
            "    Software Version: 5.0\n"
            "    Repository: Daten\n"
            "\n"
            "    Returncode: 1\n"
            "    Zeitpunkt: 2026-12-18 19:40:05 UTC\n"
            "    Fehler: restic hat ohne Zusammenfassung geendet\n"
            "\n"
            "    Letzte Fehlerausgabe von restic:\n"
            "    Fatal: unable to open repository\n"
            "    second line\n"
            "    ");
  // Empty error output must still leave a visible placeholder, and a negative return code must
  // keep its sign.
  f.error_output = "";
  f.return_code = -9;
  const std::string body = failure_body(f);
  expect_report_style(body);
  EXPECT_NE(body.find("    Returncode: -9\n"), std::string::npos);
  EXPECT_NE(body.find("    (keine)\n"), std::string::npos);
}

TEST(AlertMail, FailureBodyKeepsOnlyTheLastLinesOfALongErrorOutput) {
  std::string noise;
  for (int i = 0; i < 2000; ++i) noise += "noise " + std::to_string(i) + " ..........\n";
  RunFailure f{"Daten", 1, "x", kWhen, noise + "the last word\n"};
  const std::string body = failure_body(f);
  expect_report_style(body);
  // The bound is on the whole body, so header lines and the indentation of each quoted line count
  // towards it too.
  EXPECT_LE(body.size(), kMailErrorOutputBytes + 1024);
  EXPECT_TRUE(body.ends_with("    the last word\n    "));
  // Only the very first noise line contains this text, so its absence shows that the cut fell at
  // the front.
  EXPECT_EQ(body.find("noise 0 "), std::string::npos);
}

TEST(AlertMail, LastLinesCutAtALineStart) {
  EXPECT_EQ(last_lines("aaa\nbbb\nccc\n", 100), "aaa\nbbb\nccc");
  // The last six bytes would begin inside "bbb", so that partial line is dropped and only "ccc"
  // remains.
  EXPECT_EQ(last_lines("aaa\nbbb\nccc\n", 6), "ccc");
  // Here seven bytes reach back exactly to the start of "bbb", which is therefore kept whole.
  EXPECT_EQ(last_lines("aaa\nbbb\nccc", 7), "bbb\nccc");
  // One line longer than the cap keeps its end.
  EXPECT_EQ(last_lines("0123456789", 4), "6789");
  EXPECT_EQ(last_lines("", 4), "");
}

TEST(AlertMail, WarningLinesAreCapped) {
  // The cases cover, in order: trimming, where blank lines vanish without counting as omitted; the
  // line cap, where two of four lines are left out; the byte cap, where "aaaa" and "bbbb" use
  // eight of nine bytes and "cc" no longer fits; and empty input.
  const struct {
    std::string text;
    std::size_t max_lines, max_bytes;
    std::vector<std::string> lines;
    std::size_t omitted;
  } cases[] = {
      {"  /a does not exist, skipping \r\n\n\t\n/b does not exist, skipping",
       10,
       1000,
       {"/a does not exist, skipping", "/b does not exist, skipping"},
       0},
      {"1\n2\n3\n4\n", 2, 1000, {"1", "2"}, 2},
      {"aaaa\nbbbb\ncc\n", 10, 9, {"aaaa", "bbbb"}, 1},
      {"", 10, 10, {}, 0},
  };
  for (const auto& c : cases) {
    auto w = warning_lines(c.text, c.max_lines, c.max_bytes);
    // The input text is printed on failure because it is what tells the table's cases apart.
    EXPECT_EQ(w.lines, c.lines) << c.text;
    EXPECT_EQ(w.omitted, c.omitted) << c.text;
  }
}

TEST(AlertMail, WarningsBody) {
  // The body takes the omitted count as given, so one listed line can stand beside three omitted
  // ones.
  WarningLines w{{"/x does not exist, skipping"}, 3};
  EXPECT_EQ(warnings_body("Daten", "1a2b", w, kWhen),
            "    Software Version: 5.0\n"
            "    Repository: Daten\n"
            "\n"
            "    Snapshot ID: 1a2b\n"
            "    Zeitpunkt: 2026-12-18 19:40:05 UTC\n"
            "\n"
            "    restic hat nicht alles gesichert:\n"
            "    /x does not exist, skipping\n"
            "    (3 weitere Zeilen ausgelassen)\n"
            "    ");
}

TEST(AlertMail, OverdueBody) {
  // With a last success known, the third argument, 48 hours back, appears nowhere in the text; the
  // success time is five hours before 19:40:05.
  EXPECT_EQ(overdue_body("Daten", kWhen - 5h, kWhen - 48h, 60, kWhen),
            "    Software Version: 5.0\n"
            "    Repository: Daten\n"
            "\n"
            "    Letztes erfolgreiches Backup: 2026-12-18 14:40:05 UTC\n"
            "    Intervall: 60 min\n"
            "    Zeitpunkt: 2026-12-18 19:40:05 UTC\n"
            "    ");
  // Without a success the third argument becomes the "keines seit" time, two hours back at
  // 17:40:05. The interval of 0.5 keeps its fraction, while 60 above prints without decimals.
  const std::string never = overdue_body("Daten", std::nullopt, kWhen - 2h, 0.5, kWhen);
  expect_report_style(never);
  EXPECT_NE(never.find("    Letztes erfolgreiches Backup: keines seit 2026-12-18 17:40:05 UTC\n"),
            std::string::npos);
  EXPECT_NE(never.find("    Intervall: 0.5 min\n"), std::string::npos);
}

}  // namespace
}  // namespace vandrel::app
