// Parsing the configuration file and validating repository entries.
#include "app/config/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <utility>

#include "app/install/config_sample.h"
#include "app_error_matchers.h"
#include "test_support.h"

namespace vandrel::app {
namespace {

enum class Outcome { Valid, Invalid, Error };

struct EntryCase {
  const char* name;
  const char* entry;  // JSON text of one REPOSITORIES element
  Outcome expected;
};

// The case's name in test listings, not the bytes of the struct.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class ValidateRepoConfig : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ValidateRepoConfig, GivesExpectedOutcome) {
  const auto& c = GetParam();
  auto entry = parse_config(c.entry, "test");
  switch (c.expected) {
    case Outcome::Valid:
      EXPECT_TRUE(validate_repo_config(entry));
      break;
    case Outcome::Invalid:
      EXPECT_FALSE(validate_repo_config(entry));
      break;
    case Outcome::Error:
      EXPECT_THAT([&] { validate_repo_config(entry); }, test::throws_error(ErrorKind::config));
      break;
  }
}

#define BASE \
  R"("REPO_NAME":"r","FILES_TO_BACKUP":"/data","RESTIC_PASSWORD":"pw","BACKUP_INTERVAL":5)"

INSTANTIATE_TEST_SUITE_P(
    Entries, ValidateRepoConfig,
    ::testing::Values(
        EntryCase{"local", "{" BASE R"(,"REPO_BACKEND":"LOCAL"})", Outcome::Valid},
        EntryCase{"sftp_without_extra_keys", "{" BASE R"(,"REPO_BACKEND":"SFTP"})", Outcome::Valid},
        EntryCase{"rclone", "{" BASE R"(,"REPO_BACKEND":"RCLONE"})", Outcome::Valid},
        EntryCase{
            "empty_texts_pass",
            R"({"FILES_TO_BACKUP":"","RESTIC_PASSWORD":"","BACKUP_INTERVAL":0,"REPO_BACKEND":"LOCAL"})",
            Outcome::Valid},
        EntryCase{"files_null_decides_before_missing_password",
                  R"({"FILES_TO_BACKUP":null,"BACKUP_INTERVAL":1})", Outcome::Invalid},
        EntryCase{"missing_password_is_error",
                  R"({"FILES_TO_BACKUP":"/x","BACKUP_INTERVAL":1,"REPO_BACKEND":"LOCAL"})",
                  Outcome::Error},
        EntryCase{"password_null", R"({"FILES_TO_BACKUP":"/x","RESTIC_PASSWORD":null})",
                  Outcome::Invalid},
        EntryCase{"interval_null",
                  R"({"FILES_TO_BACKUP":"/x","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":null})",
                  Outcome::Invalid},
        EntryCase{"missing_backend_is_error",
                  R"({"FILES_TO_BACKUP":"/x","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":1})",
                  Outcome::Error},
        EntryCase{"lower_case_backend", "{" BASE R"(,"REPO_BACKEND":"local"})", Outcome::Invalid},
        EntryCase{"unknown_backend", "{" BASE R"(,"REPO_BACKEND":"B2"})", Outcome::Invalid},
        EntryCase{"numeric_backend", "{" BASE R"(,"REPO_BACKEND":3})", Outcome::Invalid},
        EntryCase{"null_backend", "{" BASE R"(,"REPO_BACKEND":null})", Outcome::Invalid},
        EntryCase{"s3_complete",
                  "{" BASE
                  R"(,"REPO_BACKEND":"S3","AWS_ACCESS_KEY_ID":"a","AWS_SECRET_ACCESS_KEY":"s"})",
                  Outcome::Valid},
        EntryCase{"s3_key_id_null_secret_not_read",
                  "{" BASE R"(,"REPO_BACKEND":"S3","AWS_ACCESS_KEY_ID":null})", Outcome::Invalid},
        EntryCase{"s3_secret_missing_is_error",
                  "{" BASE R"(,"REPO_BACKEND":"S3","AWS_ACCESS_KEY_ID":"a"})", Outcome::Error},
        EntryCase{"s3_secret_null",
                  "{" BASE
                  R"(,"REPO_BACKEND":"S3","AWS_ACCESS_KEY_ID":"a","AWS_SECRET_ACCESS_KEY":null})",
                  Outcome::Invalid},
        EntryCase{"s3_without_keys_is_error", "{" BASE R"(,"REPO_BACKEND":"S3"})", Outcome::Error},
        EntryCase{"rest_complete",
                  "{" BASE R"(,"REPO_BACKEND":"REST","REST_USER":"u","REST_PASSWORD":"p"})",
                  Outcome::Valid},
        EntryCase{"rest_user_null", "{" BASE R"(,"REPO_BACKEND":"REST","REST_USER":null})",
                  Outcome::Invalid},
        EntryCase{"rest_password_missing_is_error",
                  "{" BASE R"(,"REPO_BACKEND":"REST","REST_USER":"u"})", Outcome::Error},
        EntryCase{
            "rest_entry_ignores_aws_keys",
            "{" BASE
            R"(,"REPO_BACKEND":"REST","REST_USER":"u","REST_PASSWORD":"p","AWS_ACCESS_KEY_ID":null})",
            Outcome::Valid},
        EntryCase{"not_an_object", R"(["FILES_TO_BACKUP"])", Outcome::Error}),
    [](const auto& info) { return std::string(info.param.name); });

// The sample that the installers write and the demo fills in
// (deploy/config.sample.json) is a configuration the agent schedules.
TEST(SampleConfig, EveryEntryIsValidAndCanBeScheduled) {
  const Json sample = parse_config(kConfigSample, "deploy/config.sample.json");
  EXPECT_EQ(max_parallel_backups(sample), 2u);
  ASSERT_FALSE(sample.at("REPOSITORIES").empty());
  for (const auto& entry : sample.at("REPOSITORIES")) {
    EXPECT_TRUE(validate_repo_config(entry)) << entry.dump();
    EXPECT_EQ(entry_refusal(entry), std::nullopt) << entry.dump();
  }
  for (const char* key :
       {"SMTPServer", "SMTP_PORT", "sender", "destination", "USERNAME", "PASSWORD"})
    EXPECT_TRUE(sample.at("MAIL").contains(key)) << key;
}

TEST(ParseConfig, RejectsByteOrderMarkAndMalformedText) {
  try {
    parse_config("\xEF\xBB\xBF{}", "cfg.json");
    FAIL() << "accepted a byte-order mark";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::config);
    EXPECT_NE(std::string(e.what()).find("cfg.json"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("byte-order mark"), std::string::npos);
  }
  EXPECT_THAT([&] { parse_config("{\"LOG_LEVEL\": ", "cfg.json"); },
              test::throws_error(ErrorKind::config));
  EXPECT_THAT([&] { parse_config("", "cfg.json"); }, test::throws_error(ErrorKind::config));
  EXPECT_THAT([&] { parse_config("{} // comment", "cfg.json"); },
              test::throws_error(ErrorKind::config));
}

// A broken file names the place (line:column), the key or entry near it
// and what is wrong, and never quotes the file: the parser's own message
// would show the text it last read, a password for instance.
TEST(ParseConfig, BrokenFileIsLocatedWithoutQuotingIt) {
  const std::string secret = "Zq8-secret-Vx42";
  const std::string entry = "{\"REPOSITORIES\":[{\"REPO_NAME\":\"r\",\"RESTIC_PASSWORD\":";
  struct Case {
    std::string name, text;
    std::string where;   // what follows "cfg.json:"
    std::string reason;  // a part of the rest
  } cases[] = {
      {"text not closed", entry + "\"" + secret, "1:" + std::to_string(entry.size() + 17),
       "near REPOSITORIES[0].RESTIC_PASSWORD: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"tab in a text",
       "{\n  \"REPOSITORIES\": [\n    {\"RESTIC_PASSWORD\": \"Zq8-secret\tVx42\"}]}", "3:36",
       "near REPOSITORIES[0].RESTIC_PASSWORD: syntax error while parsing value - invalid string: "
       "control character U+0009"},
      {"line break in a text", "{\"MAIL\": {\"PASSWORD\": \"Zq8-secret\nVx42\"}}", "1:34",
       "near MAIL.PASSWORD: syntax error while parsing value - invalid string: control character "
       "U+000A"},
      {"bad escape", entry + "\"Zq8-secret\\qVx42\"}]}", "1:" + std::to_string(entry.size() + 13),
       "invalid string: forbidden character after backslash"},
      {"bad unicode escape", entry + "\"Zq8-secret\\u12G4\"}]}", "",
       "invalid string: '\\u' must be followed by 4 hex digits"},
      {"not UTF-8", entry + "\"Zq8-secret\xffVx42\"}]}", "1:" + std::to_string(entry.size() + 12),
       "invalid string: ill-formed UTF-8 byte"},
      {"unquoted", entry + secret + "}]}", "1:" + std::to_string(entry.size() + 1),
       "near REPOSITORIES[0].RESTIC_PASSWORD: syntax error while parsing value - invalid literal"},
      {"missing comma", entry + "\"" + secret + "\" \"RESTIC_PACK_SIZE\": \"16\"}]}", "",
       "near REPOSITORIES[0].RESTIC_PASSWORD: syntax error while parsing object - unexpected "
       "string literal; expected '}'"},
      {"missing colon", "{\"REPOSITORIES\":[{\"RESTIC_PASSWORD\" \"" + secret + "\"}]}", "",
       "near REPOSITORIES[0].RESTIC_PASSWORD: syntax error while parsing object separator"},
      {"a text as a key", "{\"REPOSITORIES\":[{\"" + secret + "\" 1}]}", "",
       "near REPOSITORIES[0].(a key): syntax error"},
      // A password in capitals where a key stood looks like a key, but is
      // none that the program reads.
      {"an upper-case text as a key", "{\"REPOSITORIES\":[{\"ZQ8SECRETVX42\" 1}]}", "",
       "near REPOSITORIES[0].(a key): syntax error"},
      {"a key that the program reads", "{\"MAIL\":{\"SMTPServer\" \"" + secret + "\"}}", "",
       "near MAIL.SMTPServer: syntax error"},
      {"second entry", "{\"REPOSITORIES\":[{}, {\"RESTIC_PASSWORD\":\"" + secret + "\t\"}]}", "",
       "near REPOSITORIES[1].RESTIC_PASSWORD"},
      {"file ends", entry, "1:" + std::to_string(entry.size() + 1), "syntax error"},
      {"empty file", "", "1:1", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_config(c.text, "cfg.json");
      FAIL() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::config);
      const std::string what = e.what();
      if (!c.where.empty()) {
        EXPECT_TRUE(what.starts_with("cfg.json:" + c.where + ": ")) << what;
      }
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
      for (const char* part : {"Zq8", "ZQ8", "Vx42", "VX42", "secret"})
        EXPECT_EQ(what.find(part), std::string::npos) << what;
    }
  }
}

TEST(ValidateRepoConfig, ErrorsNameTheKeyButNoValue) {
  const char* const secret = "Zq8-secret-Vx42";
  for (const std::string& entry :
       {std::string(R"([{"RESTIC_PASSWORD":"Zq8-secret-Vx42"}])"),
        std::string(R"("Zq8-secret-Vx42")"),
        std::string(
            R"({"REPO_NAME":{"RESTIC_PASSWORD":"Zq8-secret-Vx42"},"FILES_TO_BACKUP":"/x"})")}) {
    try {
      validate_repo_config(parse_config(entry, "cfg.json"));
      FAIL() << entry;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::config);
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
    }
  }
}

TEST(ParseConfig, LaterDuplicateWinsAndMemberOrderIsKept) {
  auto value = parse_config(R"({"b":1,"a":2,"b":3})", "cfg");
  EXPECT_EQ(value["b"], 3);
  EXPECT_EQ(value.dump(), R"({"b":3,"a":2})");
}

TEST(MaxParallelBackups, DefaultWholeNumbersAndErrorsThatNameTheKindOfValue) {
  EXPECT_EQ(max_parallel_backups(parse_config("{}", "cfg")), DEFAULT_MAX_PARALLEL_BACKUPS);
  EXPECT_EQ(max_parallel_backups(parse_config(R"({"MAX_PARALLEL_BACKUPS":null})", "cfg")), 2u);
  EXPECT_EQ(max_parallel_backups(parse_config(R"({"MAX_PARALLEL_BACKUPS":1})", "cfg")), 1u);
  EXPECT_EQ(max_parallel_backups(parse_config(R"({"MAX_PARALLEL_BACKUPS":64})", "cfg")), 64u);
  // Numbers are shown; anything else only by its kind, as it may be a
  // password that slipped into the wrong place.
  const std::pair<const char*, const char*> bad[] = {
      {"0", "0"},          {"-1", "-1"},
      {"2.5", "2.5"},      {"2.0", "2.0"},
      {"true", "true"},    {"\"Zq8-secret\"", "a text"},
      {"[2]", "an array"}, {R"({"PASSWORD":"Zq8-secret"})", "an object"}};
  for (const auto& [value, shown] : bad) {
    auto cfg = parse_config(std::string(R"({"MAX_PARALLEL_BACKUPS":)") + value + "}", "cfg");
    try {
      max_parallel_backups(cfg);
      ADD_FAILURE() << value;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::config);
      EXPECT_EQ(
          std::string(e.what()),
          std::string("MAX_PARALLEL_BACKUPS must be a whole number of at least 1, not ") + shown);
    }
  }
}

TEST(LoadConfig, ReadsFileAndReportsMissingOne) {
  test::TempDir dir;
  test::write_file(dir / "config.json", R"({"LOG_LEVEL":"INFO","REPOSITORIES":[]})");
  EXPECT_EQ(load_config(dir / "config.json").log_level, "INFO");
  try {
    load_config(dir / "missing.json");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::config);
    EXPECT_NE(std::string(e.what()).find("missing.json"), std::string::npos);
  }
}

// The message that asking a Checked value throws, or "" when it has one.
template <typename T>
std::string failure_of(const Checked<T>& value) {
  try {
    value.get();
    return "";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::config);
    return e.what();
  }
}

// The file is read once: every top-level setting into its type, each a value
// or the message that start-up ends with when it comes to it, and nothing
// read that the file does not say.
TEST(ReadConfig, TopLevelSettingsAreValuesOrTheMessageOfTheirStep) {
  const Configuration good = read_config(
      R"({"LOG_LEVEL":"ERROR","REPOSITORIES":[{"REPO_NAME":"a"},{"REPO_NAME":"b"}],
          "STALL_TIMEOUT":0.5,"MAX_PARALLEL_BACKUPS":3,"METRICS_FILE":null})",
      "cfg.json");
  EXPECT_NO_THROW(good.check_top_level());
  EXPECT_EQ(good.log_level, "ERROR");
  ASSERT_EQ(good.entries().size(), 2u);
  EXPECT_EQ(good.entries()[1].name, "b");
  EXPECT_EQ(good.stall_timeout.get(), std::chrono::seconds(30));
  EXPECT_EQ(good.max_parallel_backups.get(), 3u);
  EXPECT_EQ(good.metrics_file.get(), std::nullopt);
  EXPECT_EQ(failure_of(good.mail), "configuration: key \"MAIL\" is missing");

  const Configuration level_null = read_config(R"({"LOG_LEVEL":null})", "cfg.json");
  EXPECT_NO_THROW(level_null.check_top_level());
  EXPECT_EQ(level_null.log_level, std::nullopt);
  EXPECT_EQ(failure_of(level_null.repositories), "cfg.json: key \"REPOSITORIES\" is missing");

  const Configuration bad = read_config(
      R"({"REPOSITORIES":{},"STALL_TIMEOUT":"5","MAX_PARALLEL_BACKUPS":0,"METRICS_FILE":""})",
      "cfg.json");
  try {
    bad.check_top_level();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "cfg.json: key \"LOG_LEVEL\" is missing");
  }
  EXPECT_EQ(failure_of(bad.repositories), "cfg.json: REPOSITORIES must be an array, not object");
  EXPECT_EQ(failure_of(bad.stall_timeout),
            "configuration: STALL_TIMEOUT must be a positive number of minutes (at most a year), "
            "not a text");
  EXPECT_EQ(failure_of(bad.max_parallel_backups),
            "MAX_PARALLEL_BACKUPS must be a whole number of at least 1, not 0");
  EXPECT_EQ(failure_of(bad.metrics_file),
            "METRICS_FILE must be the path of a file (a text), not a text");

  try {
    read_config("[1]", "cfg.json").check_top_level();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "cfg.json: the top level must be a JSON object, not array");
  }
}

// The secrets are collected once, when the file is read: of every entry,
// valid or not, and of the mail settings; each entry's run masks them all.
TEST(ReadConfig, SecretsOfEveryEntryAndTheMailAreCollectedOnce) {
  const Configuration config = read_config(
      R"({"REPOSITORIES":[{"REPO_NAME":"ok","RESTIC_PASSWORD":"pw-ok"},
          {"FILES_TO_BACKUP":null,"RESTIC_PASSWORD":"pw-invalid"}, 7],
          "MAIL":{"PASSWORD":"pw-mail"}})",
      "cfg.json");
  const std::vector<std::string> all = {"pw-ok", "pw-invalid", "pw-mail"};
  EXPECT_EQ(*config.secrets, all);
  for (const RepoConfig& repo : config.entries()) EXPECT_EQ(*repo.secrets, all);
  EXPECT_EQ(config.entries()[0].own_secrets, std::vector<std::string>{"pw-ok"});
}

// A key that validation does not test keeps its value or the message of the
// run that first needs it; the entry reads the same whichever way it is used.
TEST(ReadConfig, UntestedKeysFailWhereTheRunNeedsThem) {
  const RepoConfig repo = parse_config(
      R"({"REPO_NAME":"docs","REPO_URL":5,"RESTIC_PACK_SIZE":"16","EXCLUDE_FILES":null})", "cfg");
  EXPECT_EQ(repo.pack_size.text.get(), "16");
  EXPECT_EQ(failure_of(repo.url.text), "repository docs: REPO_URL must be text, not number");
  EXPECT_EQ(failure_of(repo.exclude.text), "repository docs: EXCLUDE_FILES must be text, not null");
  EXPECT_EQ(failure_of(repo.files.text), "repository docs: key \"FILES_TO_BACKUP\" is missing");
  EXPECT_EQ(repo.exclude.presence, Presence::null);
  EXPECT_EQ(repo.files.presence, Presence::missing);
  const RepoConfig nameless = parse_config(R"({"REPO_URL":"/srv"})", "cfg");
  EXPECT_EQ(nameless.url.text.get(), "/srv");
  EXPECT_EQ(failure_of(nameless.files.text), "repository entry: key \"REPO_NAME\" is missing");
}

// What the JSON reader makes of a Windows path written with single
// backslashes: "\t", "\f", "\b", "\n" and "\r" are valid escapes, so the
// entry parses and restic would receive "C:<tab>emp". Such an entry is
// refused at start-up, naming the key; a valid entry is not.
TEST(EntryRefusal, ControlCharactersAndBadIntervalsNameTheKeyButNoValue) {
  struct Case {
    const char* name;
    const char* members;  // JSON members added to a valid entry (later ones win)
    const char* reason;   // the whole reason, or "" for none
  } cases[] = {
      {"valid", "", ""},
      {"doubled backslashes", R"("FILES_TO_BACKUP":"C:\\temp\\files D:\\x")", ""},
      {"forward slashes", R"("FILES_TO_BACKUP":"C:/temp/files","REPO_URL":"D:/repo")", ""},
      {"non-text paths are left to the run", R"("FILES_TO_BACKUP":5,"EXCLUDE_FILES":null)", ""},
      {"tab in FILES_TO_BACKUP", R"("FILES_TO_BACKUP":"C:\temp\files")",
       "FILES_TO_BACKUP holds a control character at character 3 (a tab, which \"\\t\" in the "
       "file stands for)"},
      {"form feed after letters outside ASCII", R"("FILES_TO_BACKUP":"D:/Dätei\files")",
       "FILES_TO_BACKUP holds a control character at character 9 (a form feed, which \"\\f\" in "
       "the file stands for)"},
      {"backspace in EXCLUDE_FILES", R"("EXCLUDE_FILES":"C:\backup")",
       "EXCLUDE_FILES holds a control character at character 3 (a backspace, which \"\\b\" in "
       "the file stands for)"},
      {"line feed in REPO_URL", R"("REPO_URL":"E:\new")",
       "REPO_URL holds a control character at character 3 (a line feed, which \"\\n\" in the "
       "file stands for)"},
      {"carriage return in REPO_URL with a password",
       R"("REPO_URL":"rest:https://u:Zq8-secret@host\repo")",
       "REPO_URL holds a control character at character 31 (a carriage return, which \"\\r\" in "
       "the file stands for)"},
      {"other C0 character", R"("FILES_TO_BACKUP":"/a\u0007")",
       "FILES_TO_BACKUP holds a control character at character 3 (U+0007)"},
      {"DEL", R"("EXCLUDE_FILES":"\u007f")",
       "EXCLUDE_FILES holds a control character at character 1 (U+007F)"},
      {"C1 character", R"("FILES_TO_BACKUP":"/a\u0085b")",
       "FILES_TO_BACKUP holds a control character at character 3 (U+0085)"},
      {"keys in order: FILES_TO_BACKUP first",
       R"("REPO_URL":"C:\repo","EXCLUDE_FILES":"\t","FILES_TO_BACKUP":"C:\files")",
       "FILES_TO_BACKUP holds a control character at character 3 (a form feed"},
      {"interval zero", R"("BACKUP_INTERVAL":0)",
       "BACKUP_INTERVAL must be a positive number of minutes, not 0"},
      {"interval as text before a control character",
       R"("BACKUP_INTERVAL":"5","FILES_TO_BACKUP":"C:\temp")",
       "BACKUP_INTERVAL must be a positive number of minutes, not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "{" BASE R"(,"REPO_BACKEND":"LOCAL")";
    if (*c.members) text += std::string(",") + c.members;
    text += "}";
    const RepoConfig entry = parse_config(text, "test");
    ASSERT_TRUE(validate_repo_config(entry)) << "the tests of validation come first";
    const std::optional<std::string> reason = entry_refusal(entry);
    if (!*c.reason) {
      EXPECT_EQ(reason, std::nullopt);
      continue;
    }
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with(c.reason)) << *reason;
    if (reason->find("control character") != std::string::npos) {
      EXPECT_TRUE(
          reason->ends_with("; in a JSON text a backslash starts an escape: write Windows "
                            "paths with doubled backslashes (\"C:\\\\temp\\\\files\") or "
                            "with forward slashes (\"C:/temp/files\")"))
          << *reason;
    }
    for (const char* part : {"Zq8", "Dätei", "ackup", "host", "repo"})
      EXPECT_EQ(reason->find(part), std::string::npos) << *reason;
  }
}

// Most Windows paths written with single backslashes do not even parse
// ("\U", "\d" are no escapes); the message says what to do.
TEST(ParseConfig, BadEscapeSaysHowToWriteAWindowsPath) {
  for (const char* path : {R"(C:\Users\alice)", R"(D:\daten)", R"(C:\users)"}) {
    SCOPED_TRACE(path);
    try {
      parse_config(std::string(R"({"REPOSITORIES":[{"FILES_TO_BACKUP":")") + path + "\"}]}", "cfg");
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("near REPOSITORIES[0].FILES_TO_BACKUP"), std::string::npos) << what;
      EXPECT_NE(what.find("write Windows paths with doubled backslashes"), std::string::npos)
          << what;
    }
  }
}

// What Windows editors write: UTF-16 with or without a byte-order mark, and
// UTF-8 with one. Each gets a message that names it.
TEST(ParseConfig, EncodingsOtherThanPlainUtf8AreNamed) {
  const std::string json = R"({"LOG_LEVEL":null})";
  auto utf16 = [&](bool little_endian) {
    std::string out;
    for (char c : json) {
      out += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"UTF-16 LE with mark", "\xFF\xFE" + utf16(true), "written in UTF-16"},
      {"UTF-16 LE without mark", utf16(true), "written in UTF-16"},
      {"UTF-16 BE with mark", "\xFE\xFF" + utf16(false), "written in UTF-16"},
      {"UTF-16 BE without mark", utf16(false), "written in UTF-16"},
      {"UTF-8 with mark", "\xEF\xBB\xBF" + json, "begins with a byte-order mark"},
      {"zero bytes only", std::string(8, '\0'), "not valid JSON: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_config(c.text, "cfg.json");
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::config);
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with("cfg.json")) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
  }
  EXPECT_EQ(parse_config(json, "cfg.json")["LOG_LEVEL"], nullptr);
}

// Deep nesting is refused before the parser builds it: a value nested
// 80,000 levels deep would overflow the stack where it is copied.
TEST(ParseConfig, NestingBeyondTwoHundredFiftySixLevelsIsRefused) {
  auto nested = [](std::size_t depth, const std::string& inner = "") {
    return "{\"X\":" + std::string(depth - 1, '[') + inner + std::string(depth - 1, ']') + "}";
  };
  EXPECT_NO_THROW(parse_config(nested(256), "cfg.json"));
  // Brackets inside texts are no nesting, nor are escaped quotes their end.
  EXPECT_NO_THROW(parse_config(nested(256, "\"[[[\\\"{{{\""), "cfg.json"));
  for (std::size_t depth : {257u, 80'000u}) {
    SCOPED_TRACE(depth);
    try {
      parse_config(nested(depth), "cfg.json");
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::config);
      EXPECT_EQ(std::string(e.what()),
                "cfg.json:1:261: arrays and objects nested deeper than 256 levels");
    }
  }
}

// A REPO_NAME that is no text shows in records, job names and subjects as a
// number or by its kind, never as what it holds.
TEST(RepoName, TextAsItIsNumbersAsThemselvesOthersByKind) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("Dokumente")", "Dokumente"},
      {"42", "42"},
      {"null", "null"},
      {R"({"RESTIC_PASSWORD":"Zq8-secret"})", "(an object)"},
      {R"(["Zq8-secret"])", "(an array)"},
  };
  for (const auto& [value, shown] : cases) {
    const RepoConfig entry = parse_config(std::string(R"({"REPO_NAME":)") + value + "}", "cfg");
    EXPECT_EQ(repo_name(entry), shown);
    EXPECT_EQ(repo_name_or(entry, "?"), shown);
  }
  EXPECT_EQ(repo_name_or(Json::object(), "?"), "?");
}

}  // namespace
}  // namespace vandrel::app
