// The last-resort guard that masks the configuration's secrets in text the
// program did not write itself.
#include "app/secrets.h"

#include <gtest/gtest.h>

namespace vandrel::app {
namespace {

TEST(MaskSecrets, MasksLongSecretsAsWholeTokensOnly) {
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
      // Short secrets are never looked for.
      {"vandrel::smtp::SmtpError at localhost:465 recipient",
       "vandrel::smtp::SmtpError at localhost:465 recipient"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in, secrets), c.out) << c.in;
}

TEST(ConfiguredSecrets, TakesEveryPasswordOfEntriesAndMail) {
  Json configuration = Json::parse(R"({"REPOSITORIES":[
      {"RESTIC_PASSWORD":"r1","AWS_SECRET_ACCESS_KEY":"a1","AWS_ACCESS_KEY_ID":"id"},
      {"RESTIC_PASSWORD":5,"REST_PASSWORD":"rest"}, "not an entry"],
      "MAIL":{"PASSWORD":"mail"}})");
  EXPECT_EQ(configured_secrets(configuration),
            (std::vector<std::string>{"r1", "a1", "rest", "mail"}));
  EXPECT_TRUE(configured_secrets(Json::array()).empty());
}

}  // namespace
}  // namespace vandrel::app
