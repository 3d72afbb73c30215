// The rules that both fetchers apply: which addresses and redirects are
// followed, and which error an HTTP answer or a cap becomes.
#include "tuf/fetcher.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vandrel::tuf::fetch_rules {
namespace {

// What a call did: "accepted", or the error's kind and message.
template <typename Call>
std::string outcome(Call call) {
  try {
    call();
    return "accepted";
  } catch (const Error& e) {
    return std::string(to_string(e.kind())) + ": " + e.detail();
  }
}

struct AddressCase {
  const char* name;
  std::string url;
  AddressParts parts;
  bool allow_plain_http;
  std::string expected;
};

class Address : public testing::TestWithParam<AddressCase> {};

TEST_P(Address, IsAcceptedOrRefusedWithItsReason) {
  const AddressCase& c = GetParam();
  FetcherOptions options;
  options.allow_plain_http = c.allow_plain_http;
  EXPECT_EQ(outcome([&] { check_address(c.url, c.parts, options); }), c.expected);
}

const std::string kOnlyHttps = ": only HTTPS (or HTTP to loopback) is allowed";

INSTANTIATE_TEST_SUITE_P(
    Cases, Address,
    testing::Values(
        AddressCase{"https",
                    "https://updates.example.org/",
                    {"https", "updates.example.org"},
                    false,
                    "accepted"},
        AddressCase{"https_in_capitals",
                    "HTTPS://updates.example.org/",
                    {"HTTPS", "updates.example.org"},
                    false,
                    "accepted"},
        AddressCase{"http_to_localhost",
                    "http://localhost:8080/",
                    {"http", "localhost"},
                    false,
                    "accepted"},
        AddressCase{
            "http_to_127_x", "http://127.8.9.10/", {"http", "127.8.9.10"}, false, "accepted"},
        AddressCase{"http_to_ipv6_loopback", "http://[::1]/", {"http", "[::1]"}, false, "accepted"},
        AddressCase{"http_to_ipv6_loopback_without_brackets",
                    "http://[::1]/",
                    {"http", "::1"},
                    false,
                    "accepted"},
        AddressCase{"http_to_a_remote_host",
                    "http://updates.example.org/",
                    {"http", "updates.example.org"},
                    false,
                    "network: refusing address http://updates.example.org/" + kOnlyHttps},
        // A name that merely starts like a loopback address is none.
        AddressCase{"http_to_a_name_like_localhost",
                    "http://localhost.example.org/",
                    {"http", "localhost.example.org"},
                    false,
                    "network: refusing address http://localhost.example.org/" + kOnlyHttps},
        AddressCase{"http_to_a_remote_host_allowed",
                    "http://mirror.lan/",
                    {"http", "mirror.lan"},
                    true,
                    "accepted"},
        AddressCase{"ftp",
                    "ftp://localhost/x",
                    {"ftp", "localhost"},
                    true,
                    "network: refusing address ftp://localhost/x" + kOnlyHttps},
        AddressCase{"user_and_password",
                    "https://agent:s3cret@updates.example.org/",
                    {"https", "updates.example.org", true},
                    false,
                    "network: refusing address https://updates.example.org/: it carries a "
                    "user name or password"},
        // The password stays out of the message whatever follows the host.
        AddressCase{"password_with_an_at_sign_and_a_path",
                    "https://agent:s3@cret@updates.example.org/a@b?c@d",
                    {"https", "updates.example.org", true},
                    false,
                    "network: refusing address https://updates.example.org/a@b?c@d: it carries a "
                    "user name or password"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Redirect, OnlyToHttpsAndOnlySoOften) {
  const std::string from = "https://updates.example.org/a";
  EXPECT_EQ(outcome([&] { check_redirect(from, "https://cdn.example.org/a", 0); }), "accepted");
  EXPECT_EQ(outcome([&] { check_redirect(from, "https://cdn.example.org/a", kMaxRedirects - 1); }),
            "accepted");
  EXPECT_EQ(outcome([&] { check_redirect(from, "https://cdn.example.org/a", kMaxRedirects); }),
            "network: too many redirects for " + from);
  for (const std::string next : {"http://cdn.example.org/a", "http://127.0.0.1/a", "ftp://x/a"})
    EXPECT_EQ(outcome([&] { check_redirect(from, next, 0); }),
              "network: refusing redirect of " + from + " to " + next + ": only HTTPS is allowed");
}

TEST(Status, BecomesTheErrorOfItsKind) {
  const std::string url = "https://updates.example.org/timestamp.json";
  const std::pair<long, std::string> cases[] = {
      {200, "accepted"},
      {204, "accepted"},
      {299, "accepted"},
      {403, "not found: HTTP 403 for " + url},
      {404, "not found: HTTP 404 for " + url},
      {199, "network: HTTP 199 for " + url},
      {301, "network: HTTP 301 for " + url},
      {410, "network: HTTP 410 for " + url},
      {500, "network: HTTP 500 for " + url},
  };
  for (const auto& [status, expected] : cases) {
    EXPECT_EQ(outcome([&] { check_status(status, url); }), expected) << status;
    EXPECT_EQ(is_not_found(status), status == 403 || status == 404) << status;
  }
  const Error cap = too_large(5000, url);
  EXPECT_EQ(cap.kind(), ErrorKind::too_large);
  EXPECT_EQ(cap.detail(), "more than 5000 bytes from " + url);
}

}  // namespace
}  // namespace vandrel::tuf::fetch_rules
