// Splitting FILES_TO_BACKUP, by the POSIX rules and by the Windows rules.
#include "app/word_split.h"

#include <gtest/gtest.h>

#include "app_error_matchers.h"

namespace vandrel::app {
namespace {

using Words = std::vector<std::string>;

struct SplitCase {
  const char* text;
  Words posix;
  Words windows;
};

TEST(WordSplit, Table) {
  const SplitCase cases[] = {
      {"", {}, {}},
      {" \t\r\n ", {}, {}},
      {"/a /b", {"/a", "/b"}, {"/a", "/b"}},
      {"  /a \t\n /b  ", {"/a", "/b"}, {"/a", "/b"}},
      {R"("/my docs" /b)", {"/my docs", "/b"}, {"\"/my", "docs\"", "/b"}},
      {R"(/my\ docs)", {"/my docs"}, {"/my\\", "docs"}},
      {R"(/a#b #c)", {"/a#b", "#c"}, {"/a#b", "#c"}},
      {R"('/x\y')", {"/x\\y"}, {"'/x\\y'"}},
      {R"("a\"b\\c\d")", {"a\"b\\c\\d"}, {"\"a\\\"b\\\\c\\d\""}},
      {R"(pre'mid'"post")", {"premidpost"}, {"pre'mid'\"post\""}},
      {R"('' "")", {"", ""}, {"''", "\"\""}},
      {"$HOME ~/x *.txt", {"$HOME", "~/x", "*.txt"}, {"$HOME", "~/x", "*.txt"}},
      {"a\x01"
       "b",
       {"a\x01"
        "b"},
       {"a\x01"
        "b"}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       {"a\xC2\xA0"
        "b\xE3\x80\x80"
        "c"},
       {"a", "b", "c"}},
      {"a\x0b"
       "b",
       {"a\x0b"
        "b"},
       {"a", "b"}},
      {"\xFF\xFE x", {"\xFF\xFE", "x"}, {"\xFF\xFE", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_words_posix(c.text), c.posix) << "posix: " << c.text;
    EXPECT_EQ(split_words_windows(c.text), c.windows) << "windows: " << c.text;
  }
}

TEST(WordSplit, PosixErrors) {
  for (const char* bad : {"'open", "\"open", "/a\\", "ok \"a\\\"", "x'"})
    EXPECT_THAT([&] { split_words_posix(bad); }, test::throws_error(ErrorKind::config)) << bad;
  EXPECT_NO_THROW(split_words_windows("'open \"x\\"));
}

}  // namespace
}  // namespace vandrel::app
