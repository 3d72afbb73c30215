// The last-resort guard that masks the configuration's secrets in text the
// program did not write itself.
#include "app/config/secrets.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace vandrel::app {
namespace {

TEST(MaskSecrets, MasksSecretsOfAnyLengthAsWholeTokensOnly) {
  const std::vector<std::string> secrets = {"correct-horse-battery", "p", "465", "Tr0ub4dor"};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Fatal: wrong password correct-horse-battery", "Fatal: wrong password ***"},
      {"'correct-horse-battery'/\"Tr0ub4dor\"", "'***'/\"***\""},
      {"Tr0ub4dor Tr0ub4dor", "*** ***"},
      // Inside a longer word it is no token, and nothing is garbled.
      {"xTr0ub4dor Tr0ub4dorx", "xTr0ub4dor Tr0ub4dorx"},
      // A short secret is masked as well, wherever it stands alone: the
      // price of a short password is a garbled message.
      {"wrong password p", "wrong password ***"},
      {"vandrel::smtp::SmtpError at localhost:465 recipient",
       "vandrel::smtp::SmtpError at localhost:*** recipient"},
      {"pp p4 4654 help", "pp p4 4654 help"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in, secrets), c.out) << c.in;
}

// A secret that is part of another one must not leave the rest of that one
// standing, whichever order they are configured in.
TEST(MaskSecrets, LongerSecretsFirst) {
  for (const std::vector<std::string>& secrets :
       {std::vector<std::string>{"abc", "abc def"}, std::vector<std::string>{"abc def", "abc"}}) {
    EXPECT_EQ(mask_secrets("pw: abc def, abc", secrets), "pw: ***, ***");
  }
  EXPECT_EQ(mask_secrets("no secrets", {"", ""}), "no secrets");
  // Nothing that the mask puts in is masked again.
  EXPECT_EQ(mask_secrets("* and *", {"*"}), "*** and ***");
}

// Outside text is made printable before it is masked (log::printable), so
// a secret holding a control character is found in its escaped form too.
TEST(MaskSecrets, FindsTheEscapedFormOfASecretWithControlCharacters) {
  const std::string secret = "pa\x01ss\x7fword";
  const std::vector<std::string> secrets = {secret, "tab\there"};
  const std::string raw = "Fatal: password " + secret + " and tab\there refused";
  EXPECT_EQ(mask_secrets(raw, secrets), "Fatal: password *** and *** refused");
  EXPECT_EQ(mask_secrets(log::printable(raw), secrets), "Fatal: password *** and *** refused");
  EXPECT_NE(log::printable(raw).find("pa\\x01ss"), std::string::npos) << "the escaping is real";
}

TEST(UrlPassword, UserInformationOfRepositoryAddresses) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"rest:https://user:Zq8secret@host:8000/repo", "Zq8secret"},
      {"rest:http://user:p%40ss@127.0.0.1/", "p%40ss"},
      {"rest:https://user:a:b@host/", "a:b"},
      {"rest:https://user:pw@with@at@host/x", "pw@with@at"},
      {"s3:https://KEYID:s3secret@minio.example.org/bucket", "s3secret"},
      {"sftp://alice:sftpsecret@host//srv/repo", "sftpsecret"},
      {"sftp:alice:sftpsecret@host:/srv/repo", "sftpsecret"},
      {"rest:https://user@host/", std::nullopt},
      {"rest:https://user:@host/", std::nullopt},
      {"rest:https://host/path/a:b@c", std::nullopt},
      {"sftp:alice@host:/srv/repo", std::nullopt},
      {"/srv/backup/documents", std::nullopt},
      {"rclone:remote:bucket/a:b@c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, password] : cases) EXPECT_EQ(url_password(url), password) << url;
}

TEST(ConfiguredSecrets, TakesEveryPasswordOfEntriesAndMail) {
  Json configuration = Json::parse(R"({"REPOSITORIES":[
      {"RESTIC_PASSWORD":"r1","AWS_SECRET_ACCESS_KEY":"a1","AWS_ACCESS_KEY_ID":"id"},
      {"RESTIC_PASSWORD":5,"REST_PASSWORD":"rest","REPO_URL":"rest:https://u:p%2Fw@h/"},
      {"REPO_URL":"s3:https://id:plain@h/b"}, {"REPO_URL":7}, "not an entry"],
      "MAIL":{"PASSWORD":"mail"}})");
  EXPECT_EQ(configured_secrets(configuration),
            (std::vector<std::string>{"r1", "a1", "rest", "p%2Fw", "p/w", "plain", "mail"}));
  EXPECT_TRUE(configured_secrets(Json::array()).empty());
}

// The address's password is masked where restic quotes the address.
TEST(MaskSecrets, PasswordInsideTheRepositoryAddress) {
  const RepoConfig entry = Json::parse(
      R"({"RESTIC_PASSWORD":"pw1","REPO_URL":"rest:https://alice:Zq8-s%40cret@host/"})");
  EXPECT_EQ(
      mask_secrets("Fatal: unable to open repository at rest:https://alice:Zq8-s%40cret@host/:"
                   " Zq8-s@cret refused",
                   entry_secrets(entry)),
      "Fatal: unable to open repository at rest:https://alice:***@host/: *** refused");
}

}  // namespace
}  // namespace vandrel::app
