// Pure parts of the TUF layer: canonical JSON, path patterns, hex and
// percent encoding, time stamps, metadata parsing and the signature
// threshold for every key type.
#include <gtest/gtest.h>

#include "test_support.h"
#include "tuf/canonical_json.h"
#include "tuf/error.h"
#include "tuf/metadata.h"
#include "tuf/path_pattern.h"
#include "tuf/repository.h"

namespace vandrel::tuf {
namespace {

using json = nlohmann::ordered_json;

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

TEST(TufCanonicalJson, RejectsFloatsAndDeepNesting) {
  EXPECT_THROW(canonical_json(json::parse(R"({"f": 1.5})")), Error);
  std::string deep(100, '[');
  deep += std::string(100, ']');
  EXPECT_THROW(canonical_json(json::parse(deep)), Error);
}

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
  EXPECT_EQ(percent_encode("../x y/é"), "..%2Fx%20y%2F%C3%A9");
  EXPECT_EQ(percent_encode("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(url_path_escape("dir/a b?#%41é.txt"), "dir/a%20b%3F%23%41%C3%A9.txt");
  EXPECT_EQ(to_hex("\x01\xab"), "01ab");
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
  EXPECT_LT(*parse_utc_time("1970-01-01T00:00:00Z"), *parse_utc_time("2261-01-01T00:00:00Z"));
  for (const char* bad :
       {"2030-02-30T00:00:00Z", "2030-02-28 13:14:15Z", "2030-02-28T13:14:15",
        "2030-2-28T13:14:15Z", "2030-02-28T24:00:00Z", "2030-02-28T13:14:15+01:00", "x"})
    EXPECT_FALSE(parse_utc_time(bad)) << bad;
}

// A signed metadata document to take apart.
json root_signed() {
  return json::parse(R"({"_type": "root", "spec_version": "1.0.31", "version": 1,
    "expires": "2030-01-01T00:00:00Z", "consistent_snapshot": true, "keys": {},
    "roles": {"root": {"keyids": [], "threshold": 1}, "timestamp": {"keyids": [], "threshold": 1},
              "snapshot": {"keyids": [], "threshold": 1}, "targets": {"keyids": [], "threshold": 1}},
    "x-unknown": {"kept": "in the signature"}})");
}

TEST(TufMetadata, RejectsMalformedRoles) {
  struct Case {
    const char* name;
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
         s["keys"]["k"] = {{"keytype", "ed25519"}, {"scheme", "ed25519"}};
       }},
      {"consistent_snapshot string", [](json& s) { s["consistent_snapshot"] = "yes"; }},
      {"float", [](json& s) { s["x"] = 0.5; }},
  };
  {
    json doc = {{"signatures", json::array()}, {"signed", root_signed()}};
    EXPECT_NO_THROW(parse_root(parse_envelope(doc.dump(), "root")));
  }
  for (const auto& c : cases) {
    json s = root_signed();
    c.edit(s);
    json doc = {{"signatures", json::array()}, {"signed", s}};
    try {
      parse_root(parse_envelope(doc.dump(), "root"));
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::bad_metadata) << c.name;
      EXPECT_NE(std::string(e.what()).find("root"), std::string::npos) << e.what();
    }
  }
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
    test::TempDir dir;
    Repository().write(dir / "metadata", dir / "targets");
    const auto file = dir / "metadata" / c.file;
    json doc = json::parse(test::read_file(file));
    c.edit(doc);
    test::write_file(file, doc.dump());
    try {
      Repository::open(dir / "metadata");
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::bad_metadata);
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a TUF error: " << e.what();
    }
  }
}

TEST(TufMetadata, DelegationsNeedExactlyOnePathKind) {
  json t = json::parse(R"({"_type": "targets", "spec_version": "1.0", "version": 1,
    "expires": "2030-01-01T00:00:00Z", "targets": {"a.txt": {"length": 3, "hashes": {"sha256": "ab"},
    "custom": {"changes": ["x"]}}}, "delegations": {"keys": {}, "roles": [
      {"name": "r", "keyids": [], "threshold": 1, "terminating": false, "paths": ["*"]}]}})");
  auto parse = [](const json& s) {
    return parse_targets(
        parse_envelope(json{{"signatures", json::array()}, {"signed", s}}.dump(), "targets"),
        "targets");
  };
  Targets parsed = parse(t);
  EXPECT_EQ(parsed.targets.at("a.txt").custom["changes"][0], "x");
  EXPECT_EQ(parsed.delegations->roles.at(0).name, "r");
  json both = t;
  both["delegations"]["roles"][0]["path_hash_prefixes"] = json::array({"ab"});
  EXPECT_THROW(parse(both), Error);
  json none = t;
  none["delegations"]["roles"][0].erase("paths");
  EXPECT_THROW(parse(none), Error);
  json dup = t;
  dup["delegations"]["roles"].push_back(dup["delegations"]["roles"][0]);
  EXPECT_THROW(parse(dup), Error);
  json top = t;
  top["delegations"]["roles"][0]["name"] = "snapshot";
  EXPECT_THROW(parse(top), Error);
}

TEST(TufMetadata, HashPrefixDelegation) {
  DelegatedRole r;
  std::string digest = hex_digest("sha256", "file.txt");
  r.path_hash_prefixes = std::vector<std::string>{"00", digest.substr(0, 2)};
  EXPECT_TRUE(r.delegates("file.txt"));
  r.path_hash_prefixes = std::vector<std::string>{digest.substr(0, 1) == "0" ? "1" : "0"};
  EXPECT_FALSE(r.delegates("file.txt"));
}

class TufSchemes : public testing::TestWithParam<const char*> {};

TEST_P(TufSchemes, SignAndVerifyOverCanonicalBytes) {
  SigningKey k = generate_key(GetParam(), 2048);
  std::string message = canonical_json(root_signed());
  std::string sig = sign_message(k.key, message);
  EXPECT_TRUE(verify_signature(k.key.public_key, message, sig));
  EXPECT_FALSE(verify_signature(k.key.public_key, message + " ", sig));
  std::string flipped = sig;
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_FALSE(verify_signature(k.key.public_key, message, flipped));
  EXPECT_FALSE(verify_signature(k.key.public_key, message, ""));
  PublicKey wrong_scheme = k.key.public_key;
  wrong_scheme.scheme = std::string(GetParam()) == "ed25519" ? "ecdsa-sha2-nistp256" : "ed25519";
  EXPECT_FALSE(verify_signature(wrong_scheme, message, sig));
  PublicKey garbage = k.key.public_key;
  garbage.public_value = "not a key";
  EXPECT_FALSE(verify_signature(garbage, message, sig));
  // A key stored and read back signs the same way.
  SigningKey back = signing_key_from_json(signing_key_to_json(k));
  EXPECT_EQ(back.keyid, k.keyid);
  EXPECT_TRUE(verify_signature(k.key.public_key, message, sign_message(back.key, message)));
}

INSTANTIATE_TEST_SUITE_P(All, TufSchemes,
                         testing::Values("ed25519", "ecdsa-sha2-nistp256", "rsassa-pss-sha256",
                                         "rsa-pkcs1v15-sha256"),
                         [](const auto& info) { return test::test_name(info.param); });

TEST(TufThreshold, CountsDistinctValidKeys) {
  SigningKey a = generate_key("ed25519"), b = generate_key("ed25519"), c = generate_key("ed25519");
  json s = root_signed();
  std::map<std::string, PublicKey> keys{{a.keyid, a.key.public_key}, {b.keyid, b.key.public_key}};
  // b's key listed a second time under another keyid must not count twice.
  keys["alias-of-b"] = b.key.public_key;
  auto envelope = [&](const std::vector<SigningKey>& signers,
                      std::function<void(json&)> edit = {}) {
    json doc = sign_metadata(s, signers);
    if (edit) edit(doc);
    return parse_envelope(doc.dump(), "root");
  };
  RoleKeys two{{a.keyid, b.keyid, "alias-of-b"}, 2};
  EXPECT_NO_THROW(verify_threshold(envelope({a, b}), keys, two, "root"));
  EXPECT_THROW(verify_threshold(envelope({a}), keys, two, "root"), Error);
  EXPECT_THROW(verify_threshold(envelope({c, a}), keys, two, "root"),
               Error);  // c is not authorised
  EXPECT_THROW(
      verify_threshold(envelope({b},
                                [&](json& d) {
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
                                  d["signatures"].push_back({{"keyid", "other"}, {"sig", "zz"}});
                                }),
                       keys, two, "root"));
  EXPECT_NO_THROW(verify_threshold(envelope({a, c, b}), keys, two, "root"));
  // Unknown fields are signed: changing one breaks every signature.
  try {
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
