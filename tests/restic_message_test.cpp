// The one-pass renderer of restic's messages against the JSON library's
// parse and dump, which it must match byte for byte.
#include "app/run/restic_message.h"

#include <gtest/gtest.h>

#include <random>

#include "app/config/config.h"

namespace vandrel::app {
namespace {

// What the backup run showed for a line when it built a tree.
struct Oracle {
  MessageRenderer::Kind kind = MessageRenderer::Kind::invalid;
  std::string rendered;
  // Kept apart from `type`, so that a message without the member differs from one whose
  // message_type is an empty string.
  bool has_type = false;
  std::string type;
  bool summary = false;
};

// Builds the whole tree and reads everything from it. Fields that a line gives no value for keep
// their defaults, and mismatch() leaves those out of its comparison.
Oracle oracle(std::string_view line) {
  // With exceptions off, a refused text comes back as a discarded value, so a line that is not
  // JSON is an ordinary result here.
  Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  Oracle o;
  if (message.is_discarded()) {
    o.kind = MessageRenderer::Kind::invalid;
    return o;
  }
  o.rendered = message.dump();
  o.kind = message.is_object() ? MessageRenderer::Kind::object : MessageRenderer::Kind::other;
  if (!message.is_object()) return o;
  if (auto it = message.find("message_type"); it != message.end()) {
    o.has_type = true;
    // A message_type that is no string is shown as its JSON text: 42 gives "42", null gives
    // "null", and the nested object gives {"nested":["x",1]}.
    o.type = it->is_string() ? it->get<std::string>() : it->dump();
    o.summary = *it == "summary";
  }
  return o;
}

// Compares the renderer with the oracle on one line; empty when they agree.
std::string mismatch(MessageRenderer& renderer, std::string_view line) {
  // The checks go from the general to the particular and stop at the first difference. Once both
  // sides refuse a line, the renderer's other accessors are not looked at.
  const Oracle want = oracle(line);
  const auto kind = renderer.render(line);
  if (kind != want.kind) return "kind " + std::to_string(static_cast<int>(kind));
  if (kind == MessageRenderer::Kind::invalid) return "";
  if (renderer.rendered() != want.rendered) return "rendered " + renderer.rendered();
  if (kind == MessageRenderer::Kind::other) return "";
  if (renderer.has_type() != want.has_type) return "has_type";
  if (want.has_type && renderer.type() != want.type) return "type " + renderer.type();
  if (renderer.is_summary() != want.summary) return "summary";
  return "";
}

// Each entry is read as a C string and so ends at its first NUL; texts with a NUL inside are given
// with their lengths in the first test. The same lines seed the mutation test, so a new entry here
// is tried as it stands and in 300 rounds of changes.
const char* const kLines[] = {
    // restic's own messages
    R"({"message_type":"status","seconds_elapsed":3,"percent_done":0.0123456789,"total_files":1200,"files_done":17,"total_bytes":524288000,"bytes_done":6471884,"current_files":["/srv/data/a.bin","/srv/data/b c.txt"]})",
    R"({"message_type":"summary","files_new":3,"files_changed":0,"files_unmodified":0,"dirs_new":2,"dirs_changed":0,"dirs_unmodified":0,"data_blobs":3,"tree_blobs":3,"data_added":1234,"total_files_processed":3,"total_bytes_processed":3,"total_duration":0.521193876,"snapshot_id":"9f3c2a1b"})",
    R"({"message_type":"error","error":{"message":"open /x: permission denied"},"during":"archival","item":"/x"})",
    R"({"message_type":"verbose_status","action":"new","item":"C:\\Users\\a\\f.txt","duration":0.0001,"data_size":5})",
    // white space, nesting, empty containers, member order
    " { \"z\" : 1 ,\t\"a\" :\r\n[ 1 , [ ] , { } , { \"y\" : null } ] } ",
    R"({})",
    R"({"a":{"b":{"c":{"d":[[[[{"e":[]}]]]]}}}})",
    R"({"message_type":"status","message_type":"summary"})",
    R"({"b":1,"a":2,"b":3})",
    R"({"a":{"x":1,"y":2,"x":{"deep":[1,{"q":1,"q":2}]}},"a":{"x":0},"c":[]})",
    R"({"k":1,"k":2,"k":3,"j":{"k":1},"k":4})",
    // numbers
    R"({"n":[0,-0,1,-1,10,123456789012345678,1234567890123456789,-1234567890123456789]})",
    R"({"n":[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]})",
    R"({"n":[99999999999999999999999999,-99999999999999999999999999]})",
    R"({"f":[0.0,-0.0,1.0,1.5,0.1,0.30000000000000004,1e10,1E10,1e+10,1e-10,1.5e300,-2.5E-300]})",
    R"({"f":[1e15,1e16,1e17,123456789.125,0.000001,0.0000001,1e-5,5e-324,2.2250738585072014e-308]})",
    R"({"f":[1.7976931348623157e308,1e-400,0e0,0E-0,-0e+0,3.14159265358979323846264338327950288]})",
    R"({"f":1e400})",
    R"({"f":-1e400})",
    R"({"f":[1.0000000000000002,9007199254740993,4.35,0.1e1,100e-2,7e22,1e21,1e22,1e23]})",
    // strings and escapes
    R"({"s":"plain","e":"\"\\\/\b\f\n\r\t","u":"\u0041\u00e9\u20ac\ud83d\ude00","c":"\u0000\u001f\u007f\u0080"})",
    R"({"s":"\u00C4\u00d6"})",
    "{\"raw\":\"\x7f delete stays\"}",
    R"({"message_type":"a\"b\\c\u0000"})",
    R"({"message_type":{"nested":["x",1]}})",
    R"({"message_type":42})",
    R"({"message_type":null})",
    R"({"message_type":"summary "})",
    R"({"message_type":"Summary"})",
    R"({"message_type":"summ\u0061ry"})",
    R"({"a":1,"message_type":"status","b":{"message_type":"summary"}})",
    R"({"\u006d\u0065ssage_type":"summary"})",
    R"({"k\u0000ey":1,"k":2})",
    // non-ASCII text
    "{\"message_type\":\"status\",\"current_files\":[\"/home/jürgen/Größe "
    "5€.txt\",\"/srv/日本語/😀\"]}",
    "\xEF\xBB\xBF{\"bom\":true}",
    // not objects
    "42",
    "\"text\"",
    "[1,2]",
    "null",
    "true",
    "-0",
    "1.50",
    "[]",
    // not JSON
    "not json",
    "{",
    "}",
    "{\"a\":}",
    "{\"a\":1,}",
    "[1,]",
    "{\"a\" 1}",
    "{a:1}",
    "{'a':1}",
    "{\"a\":1}}",
    "{\"a\":1} x",
    "{\"a\":1}{}",
    "01",
    "-",
    "1.",
    ".5",
    "+1",
    "1e",
    "1e+",
    "0x10",
    "{\"a\":tru}",
    "{\"a\":nul}",
    "{\"a\":True}",
    "{\"a\":NaN}",
    "{\"a\":Infinity}",
    "{\"a\":\"unterminated}",
    "{\"a\":\"bad \\x escape\"}",
    "{\"a\":\"\\u12\"}",
    "{\"a\":\"\\ud800\"}",
    "{\"a\":\"\\udc00\"}",
    "{\"a\":\"\\ud800\\u0041\"}",
    "{\"a\":\"tab\there\"}",
    "{\"a\":\"nl\nhere\"}",
    "{\"a\":1,\"a\"}",
    "{\"a\":[1 2]}",
    "{\"a\":\"\xC3\"}",
    "{\"a\":\"\xC0\xAF\"}",
    "{\"a\":\"\xED\xA0\x80\"}",
    "{\"a\":\"\xF4\x90\x80\x80\"}",
    "{\"a\":\"\xE2\x82\"}",
    "{\"a\":\"\xFF\"}",
    "\xEF\xBB{}",
    "{\"a\":1}\xEF\xBB\xBF",
    "{\"a\":1,\"b\":2\x0c}",
    "{\"a\":1}\x0b",
    "{\"a\"\x00:1}",
    "/* c */ {}",
    "{} // c",
};

TEST(MessageRenderer, MatchesTheLibrarysParseAndDump) {
  MessageRenderer renderer;  // one renderer for all: nothing may carry over
  // EXPECT lets the loop go on, so one run shows every line that differs. The lengths given below
  // count the NUL: the first view holds the eleven bytes of {"a":"x\0y"}, where a view without a
  // length would end after the x.
  for (const char* line : kLines) EXPECT_EQ(mismatch(renderer, line), "") << line;
  // A NUL byte inside the text, which a C string cannot hold.
  for (std::string_view line :
       {std::string_view("{\"a\":\"x\0y\"}", 11), std::string_view("{\"a\":1}\0", 8),
        std::string_view("{\"a\":1} \0 rest", 14), std::string_view("{\"a\":1\0}", 9),
        std::string_view("\0{}", 3), std::string_view("7\0", 2)})
    EXPECT_EQ(mismatch(renderer, line), "") << line;
}

TEST(MessageRenderer, MatchesTheLibraryOnMutatedLines) {
  // Single-byte changes, cuts and duplications of real lines: the renderer
  // must accept and refuse exactly what the library does.
  std::mt19937 random(20250613);
  std::string alphabet = "{}[]\",:\\/ -+.0123456789eEtfnrub\x7f\x80\xC3\xA9\xED\xF0\x01\n";
  // A NUL written inside the literal would end the string built from it, so it is appended.
  alphabet.push_back('\0');
  MessageRenderer renderer;
  for (const char* base : kLines) {
    const std::string line = base;
    // An empty line would make the remainder by changed.size() below a division by zero.
    if (line.empty()) continue;
    // Every round starts from the unchanged line, so changes do not pile up. The generator has a
    // fixed seed, which makes a failing text come up again in the next run.
    for (int round = 0; round < 300; ++round) {
      std::string changed = line;
      const std::size_t at = random() % changed.size();
      switch (random() % 4) {
        case 0:
          changed[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          changed.erase(at, 1 + random() % 3);
          break;
        case 2:
          changed.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        default:
          // Copies up to eleven bytes in front of themselves: [1,2] with position 1 and length 2
          // becomes [1,1,2]. A length of 0 leaves the line as it was, and substr() cuts a length
          // that reaches past the end.
          changed.insert(at, changed.substr(at, random() % 12));
          break;
      }
      ASSERT_EQ(mismatch(renderer, changed), "") << changed;
    }
  }
}

// A renderer that called itself for each level would need 200,000 nested calls here. The input has
// no white space, so it is already in the compact form and serves as its own expected text,
// without the oracle.
TEST(MessageRenderer, DeepNestingNeedsNoRecursion) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  MessageRenderer renderer;
  EXPECT_EQ(renderer.render(deep), MessageRenderer::Kind::other);
  EXPECT_EQ(renderer.rendered(), deep);
  EXPECT_EQ(renderer.render("{\"a\":" + deep + "}"), MessageRenderer::Kind::object);
  // Input that ends with 200,000 arrays still open must be refused, by the same renderer that has
  // just accepted two deep texts.
  EXPECT_EQ(renderer.render(std::string(200000, '[')), MessageRenderer::Kind::invalid);
}

}  // namespace
}  // namespace vandrel::app
