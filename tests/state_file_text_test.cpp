// The state files' text made an entry at a time: byte for byte what the
// whole document's dump(2) gives, for the shapes the health book and the
// run ledger write.
#include "app/alerts/state_file_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace vandrel::app {
namespace {

// The same entries go into a Json document and a StateFileText side by side, so the library's own
// dump is the reference for the text made piece by piece.
TEST(StateFileText, SameTextAsTheWholeDocumentDumped) {
  // Holds the values where formatting is easiest to get wrong: escaped quotes, line ends and tabs,
  // a letter outside ASCII, empty containers, and arrays and objects inside each other, whose
  // indentation depends on depth.
  const Json nested = Json::parse(
      R"({"REPO_NAME":"docs \"A\"\nzwei","REPO_URL":"/srv/düsseldorf","tracked_since":1800000000,
          "last_success":null,"failure":"","maintenance":{"last_run":5,"failed":true,
          "result":"Fehler: a\tb","backup_since":false},"empty":{},"none":[],"list":[1,[2,{}]]})");
  // 1440.0 is a floating-point value, so its text has to keep the ".0".
  const Json plain = Json::parse(R"({"REPO_NAME":"x","interval_minutes":1440.0,"files_new":null})");
  const struct {
    const char* what;
    std::vector<Json> entries;
    std::optional<std::pair<const char*, Json>> member;
  } cases[] = {
      {"no entries", {}, std::nullopt},
      {"no entries, then a member", {}, std::pair<const char*, Json>{"last_update_check", nullptr}},
      {"one entry", {plain}, std::nullopt},
      {"nested values", {nested, plain}, std::nullopt},
      {"entries, then a member",
       {plain, nested, plain},
       std::pair<const char*, Json>{"last_update_check", 1800000000}},
      {"a member that nests",
       {plain},
       std::pair<const char*, Json>{"more", Json::parse(R"({"a":[1,{"b":null}]})")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The array exists before the first entry, so the cases without entries compare against an
    // empty list, not a missing key.
    Json document{{"repositories", Json::array()}};
    StateFileText text("repositories");
    for (const auto& e : c.entries) {
      document["repositories"].push_back(e);
      text.add(e);
    }
    if (c.member) {
      document[c.member->first] = c.member->second;
      text.add_member(c.member->first, c.member->second);
    }
    // finish() is called on an rvalue, so `text` is not used again. dump(2) ends without a line
    // end, which is why one is added to the expected text.
    EXPECT_EQ(std::move(text).finish(), document.dump(2) + "\n");
  }
}

}  // namespace
}  // namespace vandrel::app
