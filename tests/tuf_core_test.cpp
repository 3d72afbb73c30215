// Pure parts of the TUF layer: canonical JSON, path patterns, hex and
// percent encoding, time stamps, metadata parsing and the signature
// threshold for every key type.
#include <gtest/gtest.h>

#include <random>

#include "test_support.h"
#include "tuf/canonical_json.h"
#include "tuf/crypto.h"
#include "tuf/encoding.h"
#include "tuf/error.h"
#include "tuf/metadata.h"
#include "tuf/path_pattern.h"
#include "tuf/repository.h"

namespace vandrel::tuf {
namespace {

using json = nlohmann::ordered_json;

// The parser keeps the document's key order, so the sorting has to come from canonical_json. Keys
// sort by bytes: "B" (0x42) before "a" (0x61), and "é" (0xC3 0xA9) after "z" (0x7A). Strings
// escape the quote and the backslash, while a newline or a tab stays as a raw byte, and
// 18446744073709551615, the largest unsigned 64-bit number, must not pass through a signed or
// floating type.
TEST(TufCanonicalJson, MatchesOlpcForm) {
  struct Case {
    const char* input;
    const char* canonical;
  } cases[] = {
      {R"({"b": 1, "a": [true, false, null], "B": "x"})",
       R"({"B":"x","a":[true,false,null],"b":1})"},
      {R"({"s": "quote \" backslash \\ newline \n tab \t"})",
       "{\"s\":\"quote \\\" backslash \\\\ newline \n tab \t\"}"},
      {R"({"u": "\u00e9\u2603"})", "{\"u\":\"\xc3\xa9\xe2\x98\x83\"}"},
      {R"({"n": -5, "m": 18446744073709551615, "z": 0})",
       R"({"m":18446744073709551615,"n":-5,"z":0})"},
      {R"({"\u00e9": 1, "z": 2, "a": {"y": {}, "x": []}})",
       "{\"a\":{\"x\":[],\"y\":{}},\"z\":2,\"\xc3\xa9\":1}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(canonical_json(json::parse(c.input)), c.canonical) << c.input;
}

// The JSON parser accepts both texts, so the refusal comes from canonical_json itself. An array
// nested 100 deep must end in an Error instead of unbounded recursion.
TEST(TufCanonicalJson, RejectsFloatsAndDeepNesting) {
  EXPECT_THROW(canonical_json(json::parse(R"({"f": 1.5})")), Error);
  std::string deep(100, '[');
  deep += std::string(100, ']');
  EXPECT_THROW(canonical_json(json::parse(deep)), Error);
}

// A wildcard stops at a slash: "*" matches "file.txt" but not "dir/file.txt", and "?" does not
// stand for "/". A star may match nothing, so "*" takes the empty path, and a "[" that is never
// closed stands for itself. Matching is case-sensitive and must reach the end of the path, which
// is why "a*b*c" refuses "aXXbYY".
TEST(TufPathPattern, ShellStyleWithinComponents) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"*", "file.txt", true},
      {"*", "dir/file.txt", false},
      {"dir/*", "dir/file.txt", true},
      {"dir/*", "dir/sub/file", false},
      {"*/*", "dir/file", true},
      {"*.txt", "a.txt", true},
      {"*.txt", "a.TXT", false},
      {"file?.tar", "file1.tar", true},
      {"file?.tar", "file10.tar", false},
      {"a?b", "a/b", false},
      {"[ab]*", "beta", true},
      {"[!ab]*", "beta", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[", "[", true},
      {"targets/*.tgz", "targets/x.tgz", true},
      {"", "", true},
      {"*", "", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"dir/", "dir/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_target_pattern(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
}

TEST(TufEncoding, PercentEncodingAndHex) {
  EXPECT_EQ(percent_encode("targets"), "targets");
  // percent_encode treats its input as a single name, so slashes are encoded as well and "../x"
  // cannot add path components to a URL. The dots are unreserved characters and stay.
  EXPECT_EQ(percent_encode("../x y/é"), "..%2Fx%20y%2F%C3%A9");
  EXPECT_EQ(percent_encode("a-b_c.d~e"), "a-b_c.d~e");
  // url_path_escape takes a whole path: slashes stay separators, "?" and "#" are escaped so that
  // they start no query or fragment, and a "%41" that is already escaped is not escaped again to
  // "%2541".
  EXPECT_EQ(url_path_escape("dir/a b?#%41é.txt"), "dir/a%20b%3F%23%41%C3%A9.txt");
  EXPECT_EQ(to_hex("\x01\xab"), "01ab");
  // Decoding takes upper-case digits although to_hex writes lower case. Half a byte ("0") or a
  // character that is no hex digit gives nullopt, not a partial result.
  EXPECT_EQ(from_hex("01AB"), std::optional<std::string>("\x01\xab"));
  EXPECT_EQ(from_hex("0"), std::nullopt);
  EXPECT_EQ(from_hex("zz"), std::nullopt);
}

TEST(TufTime, ParsesOnlyTheStrictForm) {
  auto t = parse_utc_time("2030-02-28T13:14:15Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(format_utc_time(*t), "2030-02-28T13:14:15Z");
  // Far-off years saturate instead of overflowing the clock (found by fuzzing).
  EXPECT_EQ(parse_utc_time("9999-12-31T23:59:59Z"), TimePoint::max());
  EXPECT_EQ(parse_utc_time("0000-01-01T00:00:00Z"), TimePoint::min());
  // A 64-bit count of nanoseconds since 1970 ends in 2262, so the year 2261 is close to that limit
  // and must still sort after the epoch.
  EXPECT_LT(*parse_utc_time("1970-01-01T00:00:00Z"), *parse_utc_time("2261-01-01T00:00:00Z"));
  // Each text breaks the form in one way: a day that February lacks, a space for the "T", no "Z",
  // a month of one digit, hour 24, an offset in place of "Z", and plain junk.
  for (const char* bad :
       {"2030-02-30T00:00:00Z", "2030-02-28 13:14:15Z", "2030-02-28T13:14:15",
        "2030-2-28T13:14:15Z", "2030-02-28T24:00:00Z", "2030-02-28T13:14:15+01:00", "x"})
    EXPECT_FALSE(parse_utc_time(bad)) << bad;
}

// A signed metadata document to take apart.
json root_signed() {
  // The roles list no keyids and yet have a threshold of 1. Parsing accepts that, because whether
  // enough keys have signed is decided later by verify_threshold. The unknown field is there for
  // the tests that check it is covered by the signatures.
  return json::parse(R"({"_type": "root", "spec_version": "1.0.31", "version": 1,
    "expires": "2030-01-01T00:00:00Z", "consistent_snapshot": true, "keys": {},
    "roles": {"root": {"keyids": [], "threshold": 1}, "timestamp": {"keyids": [], "threshold": 1},
              "snapshot": {"keyids": [], "threshold": 1}, "targets": {"keyids": [], "threshold": 1}},
    "x-unknown": {"kept": "in the signature"}})");
}

TEST(TufMetadata, RejectsMalformedRoles) {
  struct Case {
    const char* name;
    // Gets its own copy of the signed part and makes one change, so a refusal can be traced to
    // that change alone.
    std::function<void(json&)> edit;
  } cases[] = {
      {"wrong _type", [](json& s) { s["_type"] = "targets"; }},
      {"spec_version 2.0.0", [](json& s) { s["spec_version"] = "2.0.0"; }},
      {"version zero", [](json& s) { s["version"] = 0; }},
      {"version negative", [](json& s) { s["version"] = -1; }},
      {"version string", [](json& s) { s["version"] = "1"; }},
      {"bad expiry", [](json& s) { s["expires"] = "tomorrow"; }},
      {"missing role", [](json& s) { s["roles"].erase("snapshot"); }},
      {"extra role", [](json& s) { s["roles"]["mirror"] = s["roles"]["root"]; }},
      {"threshold zero", [](json& s) { s["roles"]["root"]["threshold"] = 0; }},
      {"keyids not strings", [](json& s) { s["roles"]["root"]["keyids"] = json::array({1}); }},
      {"key without keyval",
       [](json& s) {
         // The nested braces build an object, as each inner pair starts with a string. The key has
         // its type and scheme but lacks the keyval that would hold the public part.
         s["keys"]["k"] = {{"keytype", "ed25519"}, {"scheme", "ed25519"}};
       }},
      {"consistent_snapshot string", [](json& s) { s["consistent_snapshot"] = "yes"; }},
      {"float", [](json& s) { s["x"] = 0.5; }},
  };
  {
    // The unedited document has to parse first. Without this check the cases below could all pass
    // because of some fault in root_signed itself.
    json doc = {{"signatures", json::array()}, {"signed", root_signed()}};
    EXPECT_NO_THROW(parse_root(parse_envelope(doc.dump(), "root")));
  }
  // The whole path from text to role runs for each case, so it does not matter whether
  // parse_envelope or parse_root refuses. The "float" case, for example, puts 0.5 in an unknown
  // field, which has no canonical form even though no role field is wrong.
  for (const auto& c : cases) {
    json s = root_signed();
    c.edit(s);
    json doc = {{"signatures", json::array()}, {"signed", s}};
    try {
      // A try block instead of EXPECT_THROW, since the kind and the text of the error are checked
      // too: the message must name the role that was passed in.
      parse_root(parse_envelope(doc.dump(), "root"));
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::bad_metadata) << c.name;
      EXPECT_NE(std::string(e.what()).find("root"), std::string::npos) << e.what();
    }
  }
  // Faults of the envelope itself, before a role is looked at: empty or cut-off text, an array at
  // the top, signatures that are absent or not an array, and the same keyid "a" signing twice.
  for (
      const char* bad :
      {"", "{", "[]", R"({"signed": {}})", R"({"signatures": {}, "signed": {}})",
       R"({"signatures": [{"keyid": "a", "sig": "00"}, {"keyid": "a", "sig": "11"}], "signed": {}})"})
    EXPECT_THROW(parse_envelope(bad, "timestamp"), Error) << bad;
}

// A repository read back from damaged files fails with the TUF error that
// names the file, never with the JSON reader's own exception.
TEST(TufRepository, OpenNamesTheDamagedFile) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(json&)> edit;  // of the whole document
  } cases[] = {
      {"root version text", "root.json", [](json& d) { d["signed"]["version"] = "1"; }},
      {"root version missing", "root.json", [](json& d) { d["signed"].erase("version"); }},
      {"root consistent_snapshot text", "root.json",
       [](json& d) { d["signed"]["consistent_snapshot"] = "yes"; }},
      {"root not an object", "root.json", [](json& d) { d["signed"] = json::array(); }},
      {"delegations without roles", "targets.json",
       [](json& d) { d["signed"]["delegations"] = json::object(); }},
      {"delegated role without name", "targets.json",
       [](json& d) {
         d["signed"]["delegations"] = {{"keys", json::object()},
                                       {"roles", json::array({{{"threshold", 1}}})}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that damage done to one file cannot make a later case fail
    // for the wrong reason.
    test::TempDir dir;
    // An empty repository already writes root.json and targets.json, the two files that the cases
    // damage.
    Repository().write(dir / "metadata", dir / "targets");
    const auto file = dir / "metadata" / c.file;
    // The edit works on the parsed document and not on its bytes. The file therefore stays
    // well-formed JSON with a wrong shape, which gets past the parser and reaches the code that
    // reads the fields.
    json doc = json::parse(test::read_file(file));
    c.edit(doc);
    test::write_file(file, doc.dump());
    try {
      Repository::open(dir / "metadata");
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::bad_metadata);
      // The full path is looked for, not just the role's name, so that a user can tell which file
      // on disk to repair.
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      // Exceptions of the JSON library, such as its type_error for a string where a number is
      // expected, end up here and are reported as a failure of this case, while the loop goes on
      // to the next.
      ADD_FAILURE() << "not a TUF error: " << e.what();
    }
  }
}

TEST(TufMetadata, DelegationsNeedExactlyOnePathKind) {
  // A valid role to start from: its one delegation has "paths" and no "path_hash_prefixes". The
  // variants below each copy it and change a single thing.
  json t = json::parse(R"({"_type": "targets", "spec_version": "1.0", "version": 1,
    "expires": "2030-01-01T00:00:00Z", "targets": {"a.txt": {"length": 3, "hashes": {"sha256": "ab"},
    "custom": {"changes": ["x"]}}}, "delegations": {"keys": {}, "roles": [
      {"name": "r", "keyids": [], "threshold": 1, "terminating": false, "paths": ["*"]}]}})");
  // Wraps a signed part in an envelope without signatures. Parsing does not ask for valid
  // signatures, so the tests can edit the part freely without signing it again.
  auto parse = [](const json& s) {
    return parse_targets(
        parse_envelope(json{{"signatures", json::array()}, {"signed", s}}.dump(), "targets"),
        "targets");
  };
  Targets parsed = parse(t);
  // The custom data of a target is handed through as JSON, and the lookup of a path that is not
  // listed gives an empty result instead of throwing.
  EXPECT_EQ(parsed.targets.find("a.txt")->custom["changes"][0], "x");
  EXPECT_FALSE(parsed.targets.find("b.txt"));
  EXPECT_EQ(parsed.delegations->roles.at(0).name, "r");
  // With both kinds present it would be unclear which one decides what the role may sign, and with
  // neither there is nothing to decide by, so both forms are refused.
  json both = t;
  both["delegations"]["roles"][0]["path_hash_prefixes"] = json::array({"ab"});
  EXPECT_THROW(parse(both), Error);
  json none = t;
  none["delegations"]["roles"][0].erase("paths");
  EXPECT_THROW(parse(none), Error);
  // Two delegations named "r" are refused, and so is one that takes the name of the top-level role
  // "snapshot", since role names pick the metadata to load.
  json dup = t;
  dup["delegations"]["roles"].push_back(dup["delegations"]["roles"][0]);
  EXPECT_THROW(parse(dup), Error);
  json top = t;
  top["delegations"]["roles"][0]["name"] = "snapshot";
  EXPECT_THROW(parse(top), Error);
}

// The role taken apart while it is read: the same targets, in the same
// order, and the same faults; what the signatures cover stays.
TEST(TufMetadata, TakingTheTargetsApartGivesWhatParsingGives) {
  json signed_part = json::parse(R"({"_type": "targets", "spec_version": "1.0", "version": 1,
    "expires": "2030-01-01T00:00:00Z", "targets": {}})");
  // 7919 leaves 19 when divided by 50 and shares no factor with it, so the loop gives each of t0
  // to t49 once, in a mixed order: t0, t19, t38, t7 and so on. The lengths differ from one target
  // to the next, so a swapped pair would show.
  for (int i = 0; i < 50; ++i)
    signed_part["targets"]["t" + std::to_string(i * 7919 % 50)] = {{"length", i},
                                                                   {"hashes", {{"sha256", "ab"}}}};
  const std::string bytes = json{{"signatures", json::array()}, {"signed", signed_part}}.dump();
  Envelope env = parse_envelope(bytes, "targets");
  // Copied before take_targets changes the envelope, to compare with afterwards.
  const std::string canonical = env.canonical;
  // This order matters: take_targets empties the targets in the envelope, so parsing after it
  // would find none.
  Targets parsed = parse_targets(env, "targets");
  Targets taken = take_targets(env, "targets");
  ASSERT_EQ(taken.targets.size(), 50u);
  // Both lists are walked in step, which compares the order of the targets as well as their
  // contents.
  const auto all = parsed.targets.all();
  auto it = all.begin();
  for (const auto& file : taken.targets.all()) {
    EXPECT_EQ(file.path, it->path);
    EXPECT_EQ(file.length, it->length);
    EXPECT_EQ(file.hashes, it->hashes);
    ++it;
  }
  // The canonical bytes were fixed when the envelope was parsed. Emptying the document's targets
  // saves memory but leaves what the signatures are checked against as it was.
  EXPECT_EQ(env.canonical, canonical);
  EXPECT_TRUE(env.signed_part["targets"].empty());

  // "t3" is among the 50 names, so this changes an existing target. A negative length must be
  // refused here just as it is by plain parsing.
  signed_part["targets"]["t3"]["length"] = -1;
  Envelope bad = parse_envelope(json{{"signatures", json::array()}, {"signed", signed_part}}.dump(),
                                "targets");
  EXPECT_THROW(take_targets(bad, "targets"), Error);
}

// A role read without the document of its targets: for every text, what
// parsing and taking apart give, the same canonical bytes, targets and
// fields, or the same refusal; the texts they would read differently
// (names out of order or twice) included.
TEST(TufMetadata, ReadingARoleAsItIsParsedGivesWhatParsingGives) {
  // The fields without their braces, so that the cases can put further or repeated members around
  // them. Raw text is needed because a JSON object built in memory cannot hold the same name
  // twice.
  const std::string head =
      R"("_type":"targets","spec_version":"1.0","version":1,"expires":"2030-01-01T00:00:00Z")";
  // One digest is written in upper case, so a reader that changes the case in one way of reading
  // and not in the other is noticed.
  const std::string a = R"("a.txt":{"length":3,"hashes":{"sha256":"ab","sha512":"CD"}})";
  // The edge values that are still accepted: length zero, a hash that is not hex, nested custom
  // data and an unknown member.
  const std::string b =
      R"("b/c.bin":{"length":0,"hashes":{"x":"not hex"},"custom":{"k":[1,"v"]},"more":null})";
  // Builds the whole document; rest goes between the fixed fields and the targets and has to begin
  // with its own comma.
  auto role = [&](const std::string& targets, const std::string& rest = "") {
    return R"({"signatures":[{"keyid":"k1","sig":"00"}],"signed":{)" + head + rest +
           R"(,"targets":{)" + targets + "}}}";
  };
  struct Case {
    std::string text;
    bool valid;
  };
  // The valid cases include an object called "targets" below an unknown field, which must not be
  // taken for the role's own, and a float beside a signature, which passes because it lies outside
  // the signed part. For repeated names the last value holds, as with the JSON parser: "a.txt"
  // given with length 3 and then 9 has length 9.
  const std::vector<Case> cases = {
      {role(a + "," + b), true},
      {role(""), true},
      {role(b + "," + a), true},            // out of order
      {role(a + "," + a + "," + b), true},  // a name twice
      {role(a + R"(,"a.txt":{"length":9,"hashes":{"s":"ee"}})"), true},
      {role(
           R"("a\"b":{"length":1,"hashes":{"s":"\u00e9\n\/"}},"a#":{"length":2,"hashes":{"s":"\\"}})"),
       true},
      {role(a, R"(,"aaa":{"targets":{}},"unknown":[1,{"z":true}])"), true},
      {role(a, R"(,"delegations":{"keys":{},"roles":[{"name":"r","keyids":[],"threshold":1,)"
               R"("terminating":false,"paths":["*"]}]})"),
       true},
      {R"({"signed":{"targets":{}},"signatures":[{"keyid":"k","sig":"zz","n":1.5}],"signed":{)" +
           head + R"(,"targets":{)" + a + "}}}",
       true},  // "signed" twice: the last holds
      {R"({"signatures":[],"signed":{)" + head + R"(,"targets":{)" + b + R"(},"targets":{)" + a +
           "}}}",
       true},  // "targets" twice
      {" \n" + role(a) + "\n ", true},
      {role(a).substr(0, 60), false},
      {role(a) + "x", false},
      {"not json", false},
      {R"([{"signed":1},{"targets":{}}])", false},
      {R"({"signatures":[],"signed":[]})", false},
      {R"({"signatures":[]})", false},
      {R"({"signatures":[],"signed":{)" + head + R"(,"targets":[]}})", false},
      {R"({"signatures":[],"signed":{)" + head + "}}", false},
      {role(R"("a":5)"), false},
      {role(R"("a":{"hashes":{"s":"ab"}})"), false},
      {role(R"("a":{"length":-1,"hashes":{"s":"ab"}})"), false},
      {role(R"("a":{"length":1,"hashes":{}})"), false},
      {role(R"("a":{"length":1,"hashes":{"s":1}})"), false},
      {role(R"("a":{"length":1.5,"hashes":{"s":"ab"}})"), false},
      {role(a, R"(,"f":0.5)"), false},
      {role(R"("a":{"length":1,"hashes":{"s":"ab"},"custom":)" + std::string(70, '[') +
            std::string(70, ']') + "}"),
       false},
      {R"({"signatures":[],"signed":{"_type":"root","spec_version":"1.0","version":1,)"
       R"("expires":"2030-01-01T00:00:00Z","targets":{"a":5}}})",
       false},  // two faults: the same one is named
      {R"({"signatures":[{"keyid":"k"},{"keyid":"k","sig":""}],"signed":{)" + head +
           R"(,"targets":{)" + a + "}}}",
       false},
  };
  // Turns a whole read into one string, so that a single comparison covers the canonical bytes,
  // the remaining document, the signatures and the targets, or else the kind and wording of the
  // refusal. An exception other than Error is not caught and fails the test.
  auto outcome = [](auto read) {
    try {
      Envelope env;
      Targets t = read(env);
      std::string out = env.canonical + "|" + env.signed_part.dump() + "|" +
                        std::to_string(t.version) + "|" + t.type;
      for (const auto& s : env.signatures) out += "|" + s.keyid + ":" + to_hex(s.sig);
      for (const auto& f : t.targets.all()) {
        out += "|" + f.path + ":" + std::to_string(f.length) + ":" + f.custom.dump();
        for (const auto& [alg, value] : f.hashes) out += ":" + alg + "=" + value;
      }
      if (t.delegations)
        for (const auto& r : t.delegations->roles) out += "|delegates " + r.name;
      return "read " + out;
    } catch (const Error& e) {
      return "refused " + std::to_string(static_cast<int>(e.kind())) + " " + e.what();
    }
  };
  auto plain = [&](const std::string& text) {
    return outcome([&](Envelope& env) {
      // The reference is take_targets and not parse_targets because the remaining document is
      // compared too, and both ways have to leave it in the same state.
      env = parse_envelope(text, "targets");
      return take_targets(env, "targets");
    });
  };
  auto streamed = [&](const std::string& text) {
    return outcome([&](Envelope& env) { return read_targets_role(text, "targets", env); });
  };
  for (const auto& c : cases) {
    const std::string expected = plain(c.text);
    EXPECT_EQ(streamed(c.text), expected) << c.text;
    // Agreement alone is not enough, as both ways could refuse a good text with the same words.
    // The flag fixes which outcome is right.
    EXPECT_EQ(expected.starts_with("read "), c.valid) << c.text << "\n" << expected;
  }
  // And a good text broken at random places, a byte at a time.
  const std::string good = role(a + "," + b + R"(,"c":{"length":1,"hashes":{"s":"ab"}})",
                                R"(,"aaa":{"targets":{"x":1}})");
  // The fixed seed and the plain remainder give the same texts on each run and platform. The
  // standard defines the numbers of mt19937 but not those of its distributions.
  std::mt19937 gen(11);
  // Mostly characters with a meaning in JSON, which are more likely to change the structure than
  // random bytes would be.
  const std::string bytes = R"({}[],:"0a\ )";
  for (int i = 0; i < 500; ++i) {
    std::string text = good;
    const std::size_t at = gen() % text.size();
    // The rounds take turns: i = 0 removes a byte, i = 1 overwrites one from the list above, i = 2
    // inserts a byte copied from the text itself. Each round starts from the good text, so the
    // damage does not add up.
    if (i % 3 == 0)
      text.erase(at, 1);
    else if (i % 3 == 1)
      text[at] = bytes[gen() % bytes.size()];
    else
      text.insert(at, 1, text[gen() % text.size()]);
    // No outcome is expected here, as some changes leave the text valid, for instance a different
    // letter within a name. The two ways merely have to agree, down to the error message.
    EXPECT_EQ(streamed(text), plain(text)) << text;
  }
}

TEST(TufMetadata, HashPrefixDelegation) {
  DelegatedRole r;
  std::string digest = hex_digest("sha256", "file.txt");
  // One matching prefix in the list is enough: the first two digits of the path's own digest
  // delegate it, whatever "00" gives.
  r.path_hash_prefixes = std::vector<std::string>{"00", digest.substr(0, 2)};
  EXPECT_TRUE(r.delegates("file.txt"));
  // Picks a first digit that the digest surely does not have: a digest starting with "0" gets the
  // prefix "1", one starting with "f" gets "0".
  r.path_hash_prefixes = std::vector<std::string>{digest.substr(0, 1) == "0" ? "1" : "0"};
  EXPECT_FALSE(r.delegates("file.txt"));
}

// The Windows build verifies every scheme but makes ed25519 keys only, and
// takes RSA-PSS signatures with the digest's length of salt only (the one
// TUF's signers use), as CNG checks one given salt length.
#if defined(_WIN32)
constexpr bool kSignsEd25519Only = true;
constexpr bool kPssAnySalt = false;
#else
// The flags are read by ordinary if statements and not by the preprocessor, so the tests they skip
// are still compiled and show up as skipped in the results.
constexpr bool kSignsEd25519Only = false;
constexpr bool kPssAnySalt = true;
#endif

class TufSchemes : public testing::TestWithParam<const char*> {};

TEST_P(TufSchemes, SignAndVerifyOverCanonicalBytes) {
  // The conversion to std::string is needed: comparing two const char pointers would compare
  // addresses, not text.
  if (kSignsEd25519Only && std::string(GetParam()) != "ed25519")
    GTEST_SKIP() << "this build signs with ed25519 only";
  SigningKey k = generate_key(GetParam(), 2048);
  std::string message = canonical_json(root_signed());
  std::string sig = sign_message(k.key, message);
  EXPECT_TRUE(verify_signature(k.key.public_key, message, sig));
  EXPECT_FALSE(verify_signature(k.key.public_key, message + " ", sig));
  std::string flipped = sig;
  // Flipping one bit in the middle keeps the length, so the refusal must come from checking the
  // content. An empty signature, further down, has to give false as well and not throw.
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_FALSE(verify_signature(k.key.public_key, message, flipped));
  EXPECT_FALSE(verify_signature(k.key.public_key, message, ""));
  PublicKey wrong_scheme = k.key.public_key;
  // Chooses a scheme that the key was not made for: the ed25519 key claims to be ECDSA, the others
  // claim to be ed25519. The signature must not verify under a scheme that does not fit the key.
  wrong_scheme.scheme = std::string(GetParam()) == "ed25519" ? "ecdsa-sha2-nistp256" : "ed25519";
  EXPECT_FALSE(verify_signature(wrong_scheme, message, sig));
  PublicKey garbage = k.key.public_key;
  // A public key that cannot be read counts as a failed check, not as an exception, so one bad key
  // in a role cannot stop the others from being counted.
  garbage.public_value = "not a key";
  EXPECT_FALSE(verify_signature(garbage, message, sig));
  // A key stored and read back signs the same way.
  SigningKey back = signing_key_from_json(signing_key_to_json(k));
  EXPECT_EQ(back.keyid, k.keyid);
  // The restored key signs and the original public key verifies. Comparing signature bytes would
  // not do, because RSA-PSS and commonly ECDSA use fresh random data for each signature.
  EXPECT_TRUE(verify_signature(k.key.public_key, message, sign_message(back.key, message)));
}

// The names go through test_name because GoogleTest allows letters, digits and underscores in
// them, and most of the schemes contain hyphens.
INSTANTIATE_TEST_SUITE_P(All, TufSchemes,
                         testing::Values("ed25519", "ecdsa-sha2-nistp256", "rsassa-pss-sha256",
                                         "rsa-pkcs1v15-sha256"),
                         [](const auto& info) { return test::test_name(info.param); });

// Signatures made by another implementation (OpenSSL's command line) over
// the same bytes: every platform's provider must accept them, including the
// salt lengths that RSA-PSS signers choose, and refuse them for other bytes.
struct ForeignSignature {
  // Also the suffix of the test's name, so it has to be alphanumeric. "RsaPssSaltMaximum" is
  // compared in the test to decide on the skip; renaming it there or here alone would break that.
  const char* name;
  // Filled in as key type, scheme and public value. The public value is hex for ed25519 and PEM
  // text for ECDSA and RSA.
  PublicKey key;
  const char* signature_hex;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failure would print the raw bytes of the parameter.
void PrintTo(const ForeignSignature& s, std::ostream* os) { *os << s.name; }

const char* const kForeignEcdsaKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEEDFq7dVC/QJnUbMGPKG6vdvTREMT\n"
    "0c5/45HZohjTUOBOLyW19LvtdexSBQXjeNlMNZiUSLSt9H9WykLuFULrbA==\n"
    "-----END PUBLIC KEY-----\n";
// One key serves the three RSA cases; the scheme given next to it decides which padding is
// checked.
const char* const kForeignRsaKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA5mQGHg4uT7pyMW0uvgSy\n"
    "a40orHFZkC+SYUqbG32CFFkRydvsL8KnM0kRf5N7EdNeCb1aywYQN87nN9t6whL5\n"
    "bHxyRyOMPGvLAkScz78l+8mQPWbNW01wqdEbIGGCYt792YrHHbjt/2lO18+uMmtK\n"
    "voculfEJ/5VS9xkOl5DXz7LI/FRpvwBLEZRm0W2mf1EdaVlqoHKQZbMZ2gomf27E\n"
    "vE9H45Evb5YJRznF25VLgEzE/dhJgCPrX+ZzxXk76svq5YNb6RscTk/IxoLpCEYY\n"
    "cjwdbL1lASv2Dl0EHabXIZyXj0c+iS7qD8E/+okFQLWpu2PELZnme22k36t0EeTV\n"
    "jQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

class TufForeignSignatures : public testing::TestWithParam<ForeignSignature> {};

TEST_P(TufForeignSignatures, VerifyAsMadeAndRefuseOtherBytes) {
  if (!kPssAnySalt && std::string(GetParam().name) == "RsaPssSaltMaximum")
    GTEST_SKIP() << "this build takes RSA-PSS with a digest-length salt only";
  // The stored signatures cover exactly these bytes. Changing a character here means making them
  // all again.
  const std::string message = "vandrel signed bytes";
  auto sig = from_hex(GetParam().signature_hex);
  // Stops the test if the hex is damaged, since the lines below dereference the decoded value.
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify_signature(GetParam().key, message, *sig));
  EXPECT_FALSE(verify_signature(GetParam().key, message + ".", *sig));
  std::string flipped = *sig;
  // Changes the last byte by its lowest bit, 0x51 to 0x50 in the ECDSA case, and leaves the length
  // alone.
  flipped.back() ^= 1;
  EXPECT_FALSE(verify_signature(GetParam().key, message, flipped));
}

// The two PSS entries have the same key and scheme and differ in the salt length used by the
// signer. A verifier that assumes one fixed length passes the first and fails the second.
INSTANTIATE_TEST_SUITE_P(
    All, TufForeignSignatures,
    testing::Values(
        ForeignSignature{"Ed25519",
                         {"ed25519", "ed25519",
                          "89f1cc159ced3e2c5b6c0340be1b97ff289f06b6bacfc8497ea36b3bb7785915"},
                         "99446d28fa146e009caa79c9c1d1d18f1b6a6ac3dfb710e405116030ed19547e"
                         "9f3fd54d3615aad251def916175fdaf7ac3a50563b195a84711c3a08b632a605"},
        ForeignSignature{"EcdsaP256",
                         {"ecdsa", "ecdsa-sha2-nistp256", kForeignEcdsaKey},
                         "3046022100b11927e5cb06a15f1a27bf6d201ea658fc6be5e24726521dbf32bf"
                         "c0a20b695802210098ced1c5572b3efdee67287759955ca29b811e3505b6c7e0"
                         "03a986a71652f251"},
        ForeignSignature{"RsaPkcs1",
                         {"rsa", "rsa-pkcs1v15-sha256", kForeignRsaKey},
                         "30fd9281cfbb17462e72cce2abd23725599abddc62b802237493736478cd849c"
                         "510f4eb5ca5f288f05dafcbce0f77c1687d7b10b8daa1ca4aff4f154fa3c9793"
                         "56c17218d94c99c0426b8b9f5168122b130186f2c968449f7f815c913ab2a59b"
                         "6c64ff850d81c50dacaff5d1d35bd26f609e2c88271857d21dee3610b14f69d1"
                         "f70872451ebe0cdfa333bb608920bc8bc1559e3a3770a17fec5c0fad03e16ae9"
                         "a51a5ed9d376ee14af1fc591b2f2317b3a0f1098974f48e440826bdacfed8ef8"
                         "6a6b55a171727c0d8a157c6505b2aa19b0b00e8c67185f64ee5b0f48f885059a"
                         "b30c856e8f2177f061634c96218cc8a8ca94e98dfd61d9632f4e220ab5afc37e"},
        ForeignSignature{"RsaPssSaltDigestLength",
                         {"rsa", "rsassa-pss-sha256", kForeignRsaKey},
                         "78749c3ecbc9e67856d5d719496665a53c2ce5ca99db0d86e0cbb31af75cc482"
                         "ecbb7d76cbe1042e8d28666a9741170ef3ca312a4d109e12b370a79596d3dce7"
                         "7e8865149dd58fecb7f7a6c3b99c8a92fa00b6662b34b565d442394c092f016a"
                         "f18f31e13774fe9afe7abf7aee9882a2cea858cc86be0598f2e578ccc5ecac9c"
                         "295b485a5edb92ee6e2c82b9e74417dfd4c98cb78763e84bd6fd32f17e7eac3e"
                         "c28f5a55da56fbb559f19961788f71829595a96087f9a1044b829581d95b5702"
                         "a978602688f499b8ceb6d6b7ef5e572045c71b5a5adf44083a1fdcc3b218d00e"
                         "59484f9ee9d2da246b3b22caa2b97b87916ae609dce19697e282fa15689bb0ff"},
        ForeignSignature{"RsaPssSaltMaximum",
                         {"rsa", "rsassa-pss-sha256", kForeignRsaKey},
                         "90e3d59d0ae73a4fe0bb3a682a14684853a03a47a90d052fb44e8f095d0e74d6"
                         "d06f2ae8669f06058fcb719b5a05912e0722f2d4f30dcedb8cba2dcce9b0a98d"
                         "2572e83fe58d7ea8c42638e0b0d89a65a1dccb23bc42ba1d1ede22fff7415643"
                         "97d8111855a3b838e427ea71e27e86259c8f1fd3959b0ca8ee87b949f7bb581f"
                         "b7cceaabab093d99afa1cbefca7d4c682007b536be7fd9bf0e5349ea4f77e4ad"
                         "63d4e8444d3a5bd9337a1bf6e5c40d3bfa383b3ddb1a5511f66cb4c1ebfbc98d"
                         "febc53701a586c77ea7e08389eb7db81f137a754026d7f857c7de7de95394e3b"
                         "0b24b1df1e8f8a3502319c393d6a58ba67be4918922f57a93200a088c23e1d4d"}),
    [](const auto& info) { return std::string(info.param.name); });

// The role's threshold is 2 throughout, and c is a real key that signs correctly but is not listed
// in the role.
TEST(TufThreshold, CountsDistinctValidKeys) {
  SigningKey a = generate_key("ed25519"), b = generate_key("ed25519"), c = generate_key("ed25519");
  json s = root_signed();
  std::map<std::string, PublicKey> keys{{a.keyid, a.key.public_key}, {b.keyid, b.key.public_key}};
  // b's key listed a second time under another keyid must not count twice.
  keys["alias-of-b"] = b.key.public_key;
  // The edit is applied after signing, so it can add signatures or alter signed content without
  // the signatures following along. An empty function means that the document stays as signed.
  auto envelope = [&](const std::vector<SigningKey>& signers,
                      std::function<void(json&)> edit = {}) {
    json doc = sign_metadata(s, signers);
    if (edit) edit(doc);
    return parse_envelope(doc.dump(), "root");
  };
  // Three keyids but two distinct keys, so a and b are both needed to reach the threshold.
  RoleKeys two{{a.keyid, b.keyid, "alias-of-b"}, 2};
  EXPECT_NO_THROW(verify_threshold(envelope({a, b}), keys, two, "root"));
  EXPECT_THROW(verify_threshold(envelope({a}), keys, two, "root"), Error);
  EXPECT_THROW(verify_threshold(envelope({c, a}), keys, two, "root"),
               Error);  // c is not authorised
  EXPECT_THROW(
      verify_threshold(envelope({b},
                                [&](json& d) {
                                  // The copied signature is genuine and verifies under the alias
                                  // too, as the public key is the same. Counting keyids would give
                                  // 2 and pass; counting distinct keys gives 1 and is refused.
                                  d["signatures"].push_back({{"keyid", "alias-of-b"},
                                                             {"sig", d["signatures"][0]["sig"]}});
                                }),
                       keys, two, "root"),
      Error);
  // Invalid and empty extra signatures are tolerated once the threshold is met.
  EXPECT_NO_THROW(
      verify_threshold(envelope({a, b},
                                [](json& d) {
                                  d["signatures"].push_back({{"keyid", "unknown"}, {"sig", ""}});
                                  // "zz" is not hex. The envelope still has to parse, or one
                                  // unusable signature would void a document that enough keys have
                                  // signed.
                                  d["signatures"].push_back({{"keyid", "other"}, {"sig", "zz"}});
                                }),
                       keys, two, "root"));
  // The signature of c stands between the two valid ones, so counting has to go on past one that
  // does not qualify.
  EXPECT_NO_THROW(verify_threshold(envelope({a, c, b}), keys, two, "root"));
  // Unknown fields are signed: changing one breaks every signature.
  try {
    // The document is still well-formed and its signatures are in place, but the canonical bytes
    // differ from those signed. Neither a nor b verifies, hence "0 of a threshold of 2" in the
    // message.
    verify_threshold(
        envelope({a, b}, [](json& d) { d["signed"]["x-unknown"]["kept"] = "changed"; }), keys, two,
        "root");
    ADD_FAILURE() << "tampered unknown field accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::bad_signature);
    EXPECT_NE(std::string(e.what()).find("0 of a threshold of 2"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vandrel::tuf
