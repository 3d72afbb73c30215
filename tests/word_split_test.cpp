// Splitting FILES_TO_BACKUP, by the POSIX rules and by the Windows rules.
#include "app/run/word_split.h"

#include <gtest/gtest.h>

#include <utility>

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
      {R"("/my docs" /b)", {"/my docs", "/b"}, {"/my docs", "/b"}},
      {R"(/my\ docs)", {"/my docs"}, {"/my\\", "docs"}},
      {R"(/a#b #c)", {"/a#b", "#c"}, {"/a#b", "#c"}},
      {R"('/x\y')", {"/x\\y"}, {"'/x\\y'"}},
      {R"("a\"b\\c\d")", {"a\"b\\c\\d"}, {"a\"b\\\\c\\d"}},
      {R"(pre'mid'"post")", {"premidpost"}, {"pre'mid'post"}},
      {R"('' "")", {"", ""}, {"''", ""}},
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

// Double quotes on Windows, by the rules Windows' C runtime reads a command
// line with; a text without them splits at white space alone (above).
TEST(WordSplit, WindowsQuotesGroupWords) {
  const std::pair<const char*, Words> cases[] = {
      {R"(C:\Users\a "C:\Program Files\Vandrel" D:\x)",
       {R"(C:\Users\a)", R"(C:\Program Files\Vandrel)", R"(D:\x)"}},
      {R"("C:\Meine Daten")", {R"(C:\Meine Daten)"}},
      {R"(\\server\share "\\server\two words")", {R"(\\server\share)", R"(\\server\two words)"}},
      // A backslash before the closing quote: doubled it stays, alone it
      // makes the quote ordinary and the quoted part runs on.
      {R"("C:\Meine Daten\\" next)", {R"(C:\Meine Daten\)", "next"}},
      {R"("C:\Meine Daten\" next)", {R"(C:\Meine Daten" next)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"(a"b c"d e)", {"ab cd", "e"}},
      {R"("say ""hi""" x)", {R"(say "hi")", "x"}},
      {R"("" x "")", {"", "x", ""}},
      {R"("open ended  )", {"open ended  "}},
      {"\"a\tb\xC2\xA0"
       "c\" d",
       {"a\tb\xC2\xA0"
        "c",
        "d"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(split_words_windows(text), words) << text;
}

TEST(WordSplit, PosixErrors) {
  for (const char* bad : {"'open", "\"open", "/a\\", "ok \"a\\\"", "x'"})
    EXPECT_THAT([&] { split_words_posix(bad); }, test::throws_error(ErrorKind::config)) << bad;
  EXPECT_NO_THROW(split_words_windows("'open \"x\\"));
}

}  // namespace
}  // namespace vandrel::app
