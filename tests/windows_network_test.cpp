// The Windows network back ends against real servers on 127.0.0.1 that
// tests/windows/network_test.sh starts on the build machine: Schannel
// against the SMTP test server (implicit TLS), WinHTTP and the TUF client
// against an HTTPS file server, and the heartbeat's WinHTTP request against
// a stand-in of the heartbeat service. The script passes the ports and the
// served folder in the environment, and has put the test CA into
// the wine prefix's Root store, as a Windows administrator would trust it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "http/request.h"
#include "smtp/smtp_client.h"
#include "test_support.h"
#include "tuf/error.h"
#include "tuf/repository.h"
#include "tuf/updater.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set");
  return value;
}

std::uint16_t port(const char* name) { return static_cast<std::uint16_t>(std::stoi(env(name))); }

// The script has made the test CA trusted in the prefix before this
// program started.
class WindowsNetwork : public ::testing::Test {};

// ---- Schannel -------------------------------------------------------------

smtp::Options mail_server(const char* port_variable) {
  smtp::Options o;
  o.host = "localhost";
  o.port = port(port_variable);
  o.username = "agent";
  o.password = "s3cret-pass";
  o.connect_timeout = std::chrono::seconds(20);
  o.reply_timeout = std::chrono::seconds(20);
  return o;
}

const char* const kMessage =
    "From: agent@localhost\r\nTo: admin@localhost\r\nSubject: Backup report\r\n\r\n"
    "Everything was backed up.\r\n";

TEST_F(WindowsNetwork, SchannelDeliversToTheTrustedServer) {
  EXPECT_NO_THROW(smtp::send_mail(mail_server("VANDREL_TEST_SMTP_PORT"),
                                  {"agent@localhost", "admin@localhost"}, kMessage));
}

struct Refusal {
  const char* name;
  const char* port_variable;
  const char* why;  // part of the message
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class SchannelRefuses : public WindowsNetwork, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SchannelRefuses, BeforeAnythingIsSent) {
  try {
    smtp::send_mail(mail_server(GetParam().port_variable), {"agent@localhost", "admin@localhost"},
                    kMessage);
    FAIL() << "the mail went out";
  } catch (const smtp::SmtpError& e) {
    EXPECT_EQ(e.kind(), smtp::ErrorKind::tls) << e.what();
    EXPECT_NE(std::string(e.what()).find(GetParam().why), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("s3cret-pass"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, SchannelRefuses,
    ::testing::Values(Refusal{"UntrustedAuthority", "VANDREL_TEST_SMTP_UNTRUSTED_PORT",
                              "trusted authority"},
                      Refusal{"WrongHostName", "VANDREL_TEST_SMTP_OTHER_NAME_PORT", "host name"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- WinHTTP and the TUF client ---------------------------------------------

class WindowsTuf : public WindowsNetwork {
 protected:
  void SetUp() override {
    served_ = fs::path(env("VANDREL_TEST_HTTPS_DIR"));
    base_ = "https://localhost:" + env("VANDREL_TEST_HTTPS_PORT") + "/";
  }

  // A repository with one target, written into a fresh folder of the
  // served tree; returns its address.
  std::string publish(const std::string& name, const std::string& content) {
    tuf::Repository repo;
    repo.add_target("release.bin", content);
    repo.publish();
    repo.write(served_ / name / "metadata", served_ / name / "targets");
    fs::create_directories(client_ / name);
    fs::copy_file(served_ / name / "metadata" / "root.json", client_ / name / "root.json");
    return base_ + name + "/";
  }

  tuf::UpdaterConfig config(const std::string& name, const std::string& url) {
    tuf::UpdaterConfig c;
    c.metadata_dir = client_ / name;
    c.metadata_base_url = url + "metadata/";
    c.target_dir = client_ / name;
    c.target_base_url = url + "targets/";
    return c;
  }

  fs::path served_;
  std::string base_;
  test::TempDir client_;
};

TEST_F(WindowsTuf, RefreshAndDownloadOverHttps) {
  const std::string content(200000, 'r');
  auto url = publish("good", content);
  tuf::Updater u(config("good", url));
  u.refresh();
  auto target = u.get_targetinfo("release.bin");
  ASSERT_TRUE(target);
  auto file = u.download_target(*target);
  EXPECT_EQ(test::read_file(file), content);
}

TEST_F(WindowsTuf, TamperedTargetIsRefused) {
  auto url = publish("tampered", "the signed release");
  // The same length, other bytes: only the hash can tell.
  for (const auto& entry : fs::directory_iterator(served_ / "tampered" / "targets"))
    test::write_file(entry.path(), "the forged release");
  tuf::Updater u(config("tampered", url));
  u.refresh();
  auto target = u.get_targetinfo("release.bin");
  ASSERT_TRUE(target);
  try {
    u.download_target(*target);
    FAIL() << "the forged release was accepted";
  } catch (const tuf::Error& e) {
    EXPECT_EQ(e.kind(), tuf::ErrorKind::hash_mismatch) << e.what();
  }
  EXPECT_FALSE(fs::exists(client_ / "tampered" / "release.bin"));
}

TEST_F(WindowsTuf, FetcherRules) {
  auto fetcher = tuf::make_http_fetcher();
  test::write_file(served_ / "big.bin", std::string(5000, 'b'));
  std::string got;
  auto sink = [&](std::string_view chunk) { got.append(chunk); };
  fetcher->fetch(base_ + "big.bin", 5000, sink);
  EXPECT_EQ(got.size(), 5000u);
  auto kind_of = [&](const std::string& url, std::uint64_t cap) {
    try {
      fetcher->fetch(url, cap, sink);
    } catch (const tuf::Error& e) {
      return std::string(tuf::to_string(e.kind()));
    }
    return std::string("no error");
  };
  EXPECT_EQ(kind_of(base_ + "big.bin", 4999), "too large");
  EXPECT_EQ(kind_of(base_ + "missing.bin", 5000), "not found");
  EXPECT_EQ(kind_of("http://updates.example.org/x", 10), "network")
      << "plain HTTP to a host that is not loopback";
  EXPECT_EQ(kind_of("ftp://localhost/x", 10), "network");
  // The certificate names "localhost" only: by address it does not match.
  EXPECT_EQ(kind_of("https://127.0.0.1:" + env("VANDREL_TEST_HTTPS_PORT") + "/big.bin", 5000),
            "network");
}

// ---- the heartbeat's request ----------------------------------------------

TEST_F(WindowsNetwork, HeartbeatRequestsReachTheServiceWithBodyAndLogin) {
  const std::string base = "https://localhost:" + env("VANDREL_TEST_PING_PORT");
  http::Request start;
  start.url = base + "/ping/abc/start";
  EXPECT_EQ(http::send(start), 200);
  http::Request success;
  success.method = "POST";
  success.url = "https://hb-user:Pw%2F9@localhost:" + env("VANDREL_TEST_PING_PORT") + "/ping/abc";
  success.body = "    Snapshot ID: s1\n";
  EXPECT_EQ(http::send(success), 200);
  std::vector<nlohmann::json> got;
  for (const auto& line : test::lines(test::read_file(env("VANDREL_TEST_PING_LOG"))))
    got.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["method"], "GET");
  EXPECT_EQ(got[0]["path"], "/ping/abc/start");
  EXPECT_EQ(got[1]["method"], "POST");
  EXPECT_EQ(got[1]["path"], "/ping/abc");
  EXPECT_EQ(got[1]["body"], "    Snapshot ID: s1\n");
  EXPECT_EQ(got[1]["authorization"], "Basic aGItdXNlcjpQdy85");

  const http::Address a = http::split_address(success.url);
  EXPECT_EQ(a.user, "hb-user");
  EXPECT_EQ(a.password, "Pw/9");
  EXPECT_EQ(http::display(a), "https://localhost:" + env("VANDREL_TEST_PING_PORT") + "/ping/abc");
}

TEST_F(WindowsNetwork, HeartbeatRequestToAServiceThatNeverAnswersEndsInItsTime) {
  http::Request request;
  request.url = "https://localhost:" + env("VANDREL_TEST_PING_SILENT_PORT") + "/ping/abc";
  request.timeout = std::chrono::milliseconds(2000);
  try {
    http::send(request);
    ADD_FAILURE() << "a silent service answered";
  } catch (const http::Error& e) {
    EXPECT_NE(std::string(e.what()).find("https://localhost:"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vandrel
