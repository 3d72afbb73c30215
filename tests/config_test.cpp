// Parsing the configuration file and validating repository entries.
#include "app/config.h"

#include <gtest/gtest.h>

#include <ostream>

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
      EXPECT_THROW(validate_repo_config(entry), ConfigError);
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

TEST(ParseConfig, RejectsByteOrderMarkAndMalformedText) {
  try {
    parse_config("\xEF\xBB\xBF{}", "cfg.json");
    FAIL() << "accepted a byte-order mark";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("cfg.json"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("byte-order mark"), std::string::npos);
  }
  EXPECT_THROW(parse_config("{\"LOG_LEVEL\": ", "cfg.json"), ConfigError);
  EXPECT_THROW(parse_config("", "cfg.json"), ConfigError);
  EXPECT_THROW(parse_config("{} // comment", "cfg.json"), ConfigError);
}

TEST(ParseConfig, LaterDuplicateWinsAndMemberOrderIsKept) {
  auto value = parse_config(R"({"b":1,"a":2,"b":3})", "cfg");
  EXPECT_EQ(value["b"], 3);
  EXPECT_EQ(value.dump(), R"({"b":3,"a":2})");
}

TEST(LoadConfig, ReadsFileAndReportsMissingOne) {
  test::TempDir dir;
  test::write_file(dir / "config.json", R"({"LOG_LEVEL":"INFO","REPOSITORIES":[]})");
  load_config(dir / "config.json");
  EXPECT_EQ(config["LOG_LEVEL"], "INFO");
  try {
    load_config(dir / "missing.json");
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.json"), std::string::npos);
  }
}

}  // namespace
}  // namespace vandrel::app
