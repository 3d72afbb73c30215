// The record format of the program's logs and the failure description.
#include "base/log.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "log_capture.h"
#include "test_support.h"

namespace vandrel {
namespace {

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
  EXPECT_FALSE(log::log_to_file("info", file));
  ASSERT_TRUE(log::log_to_file("INFO", file));
  log::app().debug("hidden");
  log::app().info("shown");
  log::reset_file();
  EXPECT_EQ(test::read_file(file), "old line\nINFO:app:shown\n");
}

TEST(Log, DescribeNamesKindAndMessage) {
  auto text = log::describe(std::make_exception_ptr(std::invalid_argument("bad value")));
  EXPECT_EQ(text, "std::invalid_argument: bad value");
}

}  // namespace
}  // namespace vandrel
