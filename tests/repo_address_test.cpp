// The credentials in repository addresses: found, removed, put in.
#include "app/run/repo_address.h"

#include <gtest/gtest.h>

namespace vandrel::app {
namespace {

TEST(RepoAddress, FindsAndRemovesTheUserInformation) {
  struct Case {
    const char* address;
    std::optional<std::string> password;  // as written
    const char* without;
  } cases[] = {
      {"rest:https://user:pw@host:8000/repo/", "pw", "rest:https://host:8000/repo/"},
      {"rest:http://u:p%40ss%3Aw@127.0.0.1:8000", "p%40ss%3Aw", "rest:http://127.0.0.1:8000"},
      // The last "@" ends it: a password may hold one unencoded.
      {"rest:https://u:a@b@host/", "a@b", "rest:https://host/"},
      {"rest:https://u:@host/", "", "rest:https://host/"},
      {"rest:https://onlyuser@host/", std::nullopt, "rest:https://host/"},
      {"s3:https://key:secret@s3.example.org/bucket", "secret", "s3:https://s3.example.org/bucket"},
      {"rest:https://host/path@with-at", std::nullopt, "rest:https://host/path@with-at"},
      {"rest:https://host?x=a:b@c", std::nullopt, "rest:https://host?x=a:b@c"},
      // No scheme before "//": nothing there is user information.
      {"/srv/backup/a:b@c", std::nullopt, "/srv/backup/a:b@c"},
      {"/srv/x://u:p@y", std::nullopt, "/srv/x://u:p@y"},
      {"C:\\backup\\u:p@x", std::nullopt, "C:\\backup\\u:p@x"},
      {"sftp:user@host:/srv/repo", std::nullopt, "sftp:user@host:/srv/repo"},
      {"rclone:remote:path", std::nullopt, "rclone:remote:path"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_password(c.address), c.password) << c.address;
    EXPECT_EQ(address_without_credentials(c.address), c.without) << c.address;
  }
  EXPECT_EQ(decoded_address_password("rest:http://u:p%40ss%3Aw%zz@h/"), "p@ss:w%zz");
}

TEST(RepoAddress, PutsCredentialsInPercentEncoded) {
  EXPECT_EQ(
      address_with_credentials("rest:https://host:8000/repo/", "user@example.org", "p w:/%?#ü"),
      "rest:https://user%40example.org:p%20w%3A%2F%25%3F%23%C3%BC@host:8000/repo/");
  EXPECT_EQ(address_with_credentials("rest:http://h", "u", "Az09-._~"), "rest:http://u:Az09-._~@h");
  // An address with its own user information keeps it; one without "//" stays.
  EXPECT_EQ(address_with_credentials("rest:https://own:pw@h/", "u", "p"), "rest:https://own:pw@h/");
  EXPECT_EQ(address_with_credentials("/srv/repo", "u", "p"), "/srv/repo");
  // What restic reads back is what was given.
  const std::string with = address_with_credentials("rest:https://h/", "u", "a:b@c%d");
  EXPECT_EQ(decoded_address_password(with), "a:b@c%d");
}

}  // namespace
}  // namespace vandrel::app
