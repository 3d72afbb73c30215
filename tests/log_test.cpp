// The record format of the program's logs and the failure description.
#include "base/log.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "log_capture.h"
#include "test_support.h"

namespace vandrel {
namespace {

// Braces are not read as placeholders and a newline inside a message is passed on as it is, so one
// record can span several lines.
TEST(Log, RecordsAreLevelNameMessageLines) {
  test::LogCapture capture;
  log::app().debug("eins");
  log::root().info("zwei {braces} stay");
  log::entry().error("drei\nmore");
  EXPECT_EQ(capture.records(),
            (std::vector<std::string>{"DEBUG:app:eins", "INFO:root:zwei {braces} stay",
                                      "ERROR:vandrel:drei\nmore"}));
}

TEST(Log, FileGetsItsLevelAndIsAppended) {
  test::TempDir dir;
  auto file = dir / "backup.log";
  test::write_file(file, "old line\n");
  // Level names are case-sensitive: "info" is refused by the return value and not by an exception.
  EXPECT_FALSE(log::log_to_file("info", file));
  ASSERT_TRUE(log::log_to_file("INFO", file));
  log::app().debug("hidden");
  log::app().info("shown");
  // Detaches the file before it is read and before its directory is deleted. The debug record is
  // missing because it lies below INFO.
  log::reset_file();
  EXPECT_EQ(test::read_file(file), "old line\nINFO:app:shown\n");
}

TEST(Log, DescribeGivesPlainMessagesOutermostFirst) {
  EXPECT_EQ(log::describe(std::make_exception_ptr(std::invalid_argument("bad value"))),
            "bad value");
  // The inner error is nested in the outer one, so the description has to follow the chain, one
  // line per level.
  std::exception_ptr nested;
  try {
    try {
      throw std::runtime_error("cannot open repository");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("backup of docs failed"));
    }
  } catch (...) {
    nested = std::current_exception();
  }
  EXPECT_EQ(log::describe(nested), "backup of docs failed\ncannot open repository");
  // A thrown int carries no message, hence the fixed text.
  EXPECT_EQ(log::describe(std::make_exception_ptr(42)), "unknown error");
  EXPECT_EQ(log::describe(std::make_exception_ptr(std::runtime_error("\x1b[2Kstopped\r\n"))),
            "stopped\n");
}

TEST(Log, PrintableEscapesWhatATerminalWouldActOn) {
  // Complete escape sequences vanish, a carriage return with or without a newline becomes one
  // newline, and other control bytes turn into visible codes. Valid UTF-8 passes, while malformed
  // bytes are escaped one by one: \xc0\xaf gives two codes. The nul is added as a separate string
  // because a literal would end there.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text\twith tab\nand lines", "plain text\twith tab\nand lines"},
      {"\x1b[2Ksignal interrupt received", "signal interrupt received"},
      {"a\x1b[1;31mred\x1b[0m", "ared"},
      {"progress\rnext\r\nlast", "progress\nnext\nlast"},
      {"bell\x07 nul" + std::string(1, '\0') + " del\x7f", "bell\\x07 nul\\x00 del\\x7f"},
      {"lone \x1b escape", "lone \\x1b escape"},
      {"Größe ü € 😀", "Größe ü € 😀"},
      {"C1 \xc2\x9b control", "C1 \\u009b control"},
      {"bad \xff utf-8 \xc3", "bad \\xff utf-8 \\xc3"},
      {"overlong \xc0\xaf, surrogate \xed\xa0\x80",
       "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::printable(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vandrel
