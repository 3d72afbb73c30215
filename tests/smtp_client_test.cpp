// The SMTP client: the pure parts of the dialogue, and whole deliveries
// against aiosmtpd with implicit TLS and a test CA.
#include "smtp/smtp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_server.h"

namespace vandrel::smtp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::SmtpTestServer;
using test::TestPki;

TEST(SmtpReplyLine, ParsesCodesAndContinuation) {
  struct Case {
    const char* line;
    bool valid;
    int code;
    bool last;
    const char* text;
  };
  const Case cases[] = {
      {"220 mail.example.org ESMTP", true, 220, true, "mail.example.org ESMTP"},
      {"250-AUTH PLAIN LOGIN", true, 250, false, "AUTH PLAIN LOGIN"},
      {"250", true, 250, true, ""},
      {"354 ", true, 354, true, ""},
      {"550 5.1.1 no such user", true, 550, true, "5.1.1 no such user"},
      {"25", false, 0, false, ""},
      {"2500 x", false, 0, false, ""},
      {"abc def", false, 0, false, ""},
      {"150 x", false, 0, false, ""},
      {"650 x", false, 0, false, ""},
      {"", false, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto reply = detail::parse_reply_line(c.line);
    ASSERT_EQ(reply.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(reply->code, c.code);
    EXPECT_EQ(reply->last, c.last);
    EXPECT_EQ(reply->text, c.text);
  }
}

TEST(SmtpEhlo, FindsAuthMechanisms) {
  using List = std::vector<std::string>;
  EXPECT_EQ(detail::auth_mechanisms({"SIZE 1000", "AUTH LOGIN PLAIN", "HELP"}),
            (List{"LOGIN", "PLAIN"}));
  EXPECT_EQ(detail::auth_mechanisms({"auth=login  plain"}), (List{"LOGIN", "PLAIN"}));
  EXPECT_EQ(detail::auth_mechanisms({"AUTH"}), List{});
  EXPECT_EQ(detail::auth_mechanisms({"SIZE 1000", "8BITMIME", "AUTHX PLAIN"}), std::nullopt);
  EXPECT_EQ(detail::auth_mechanisms({}), std::nullopt);
}

TEST(SmtpData, MakesCrlfLinesStuffsDotsAndEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\rb", "a\r\nb\r\n.\r\n"},
      {".\n..x\n.", "..\r\n...x\r\n..\r\n.\r\n"},
      {"x.\n.y", "x.\r\n..y\r\n.\r\n"},
      {"\n\n", "\r\n\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::data_content(in), out) << in;
}

class SmtpDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::trust_test_ca(); }

  static Options options_for(std::uint16_t port) {
    Options o;
    o.host = "localhost";
    o.port = port;
    o.username = test::kTestUser;
    o.password = test::kTestPassword;
    o.connect_timeout = 20s;
    o.reply_timeout = 20s;
    return o;
  }
  const Envelope envelope{"backup@example.org", "admin@example.org"};
  // Lines that need dot-stuffing, and LF line ends that must become CRLF.
  const std::string message = "Subject: test\n\n.\n..leading dots\nlast line";
};

TEST_F(SmtpDelivery, DeliversWithPlainAndLogin) {
  for (std::string mode : {"normal", "login-only"}) {
    SCOPED_TRACE(mode);
    SmtpTestServer server({.mode = mode});
    send_mail(options_for(server.port()), envelope, message);
    json session = server.next_session();
    std::string auth = mode == "normal" ? "AUTH PLAIN" : "AUTH LOGIN";
    EXPECT_EQ(session["commands"], json({"EHLO", auth, "MAIL", "RCPT", "DATA", "QUIT"}));
    EXPECT_EQ(session["login"], true);
    EXPECT_EQ(session["sni"], "localhost");
    EXPECT_EQ(session["mail_from"], "backup@example.org");
    EXPECT_EQ(session["rcpt_tos"], json({"admin@example.org"}));
    EXPECT_EQ(session["message"], "Subject: test\r\n\r\n.\r\n..leading dots\r\nlast line\r\n");
  }
}

struct FailureCase {
  const char* name;
  const char* mode;
  TestPki::Pair TestPki::*certificate;
  ErrorKind kind;
  const char* step;
  // The commands the server saw, or empty when no SMTP session came about.
  std::vector<std::string> commands;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class SmtpFailure : public SmtpDelivery, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SmtpFailure, FailsWithKindStepAndQuitRule) {
  const FailureCase& c = GetParam();
  SmtpTestServer server({.mode = c.mode, .certificate = TestPki::get().*c.certificate});
  Options options = options_for(server.port());
  if (std::string(c.mode) == "mute") options.reply_timeout = 300ms;
  try {
    send_mail(options, envelope, message);
    FAIL() << "delivered";
  } catch (const SmtpError& e) {
    EXPECT_EQ(e.kind(), c.kind) << e.what();
    EXPECT_EQ(e.step(), c.step);
    std::string what = e.what();
    EXPECT_NE(what.find("localhost:" + std::to_string(server.port())), std::string::npos) << what;
    EXPECT_NE(what.find(std::string(to_string(c.kind))), std::string::npos) << what;
    EXPECT_EQ(what.find(test::kTestPassword), std::string::npos) << what;
  }
  if (!c.commands.empty()) {
    json session = server.next_session();
    EXPECT_EQ(session["commands"], json(c.commands));
    EXPECT_EQ(session["message"], nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpFailure,
    ::testing::Values(
        FailureCase{"CertificateForAnotherName",
                    "normal",
                    &TestPki::other_name,
                    ErrorKind::tls,
                    "connect",
                    {}},
        FailureCase{
            "UntrustedCertificate", "normal", &TestPki::untrusted, ErrorKind::tls, "connect", {}},
        FailureCase{"RefusedLoginSendsNoQuit",
                    "refuse-login",
                    &TestPki::localhost,
                    ErrorKind::auth,
                    "AUTH PLAIN",
                    {"EHLO", "AUTH PLAIN"}},
        FailureCase{"NoAuthOfferedSendsNothing",
                    "no-auth",
                    &TestPki::localhost,
                    ErrorKind::auth,
                    "AUTH",
                    {"EHLO"}},
        FailureCase{"HeloFallbackHasNoAuth",
                    "refuse-ehlo",
                    &TestPki::localhost,
                    ErrorKind::auth,
                    "AUTH",
                    {"EHLO", "HELO"}},
        FailureCase{"RefusedRecipientStillQuits",
                    "refuse-rcpt",
                    &TestPki::localhost,
                    ErrorKind::rejected,
                    "RCPT TO",
                    {"EHLO", "AUTH PLAIN", "MAIL", "RCPT", "QUIT"}},
        FailureCase{"SilentAfterHandshakeTimesOut",
                    "mute",
                    &TestPki::localhost,
                    ErrorKind::timeout,
                    "greeting",
                    {}},
        FailureCase{
            "GarbageGreeting", "garbage", &TestPki::localhost, ErrorKind::protocol, "greeting", {}},
        FailureCase{"OverlongReplyLine",
                    "long-line",
                    &TestPki::localhost,
                    ErrorKind::protocol,
                    "greeting",
                    {}},
        FailureCase{"EndlessReply",
                    "endless-reply",
                    &TestPki::localhost,
                    ErrorKind::protocol,
                    "greeting",
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmtpDelivery, RefusedRecipientReportsTheReplyCode) {
  SmtpTestServer server({.mode = "refuse-rcpt"});
  try {
    send_mail(options_for(server.port()), envelope, message);
    FAIL() << "delivered";
  } catch (const SmtpError& e) {
    EXPECT_EQ(e.reply_code(), 550);
    EXPECT_NE(std::string(e.what()).find("no such user"), std::string::npos) << e.what();
  }
}

TEST_F(SmtpDelivery, AddressLiteralIsCheckedAgainstTheCertificate) {
  SmtpTestServer server;  // its certificate names localhost, not 127.0.0.1
  Options options = options_for(server.port());
  options.host = "127.0.0.1";
  try {
    send_mail(options, envelope, message);
    FAIL() << "delivered";
  } catch (const SmtpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::tls) << e.what();
  }
}

TEST_F(SmtpDelivery, NothingListeningIsAConnectFailure) {
  test::RefusingPort port;
  try {
    send_mail(options_for(port.port()), envelope, message);
    FAIL() << "delivered";
  } catch (const SmtpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::connect) << e.what();
  }
}

TEST_F(SmtpDelivery, SilentListenerTimesOutDuringHandshake) {
  test::SilentPort port;
  Options options = options_for(port.port());
  options.connect_timeout = 300ms;
  try {
    send_mail(options, envelope, message);
    FAIL() << "delivered";
  } catch (const SmtpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::timeout) << e.what();
    EXPECT_EQ(e.step(), "connect");
  }
}

TEST_F(SmtpDelivery, AddressesThatCouldInjectCommandsAreRefusedBeforeConnecting) {
  test::RefusingPort port;  // a connection attempt would fail as "connect"
  for (const char* bad : {"", "a@b\r\nRCPT TO:<x@y>", "a b@c", "<a@b>"}) {
    try {
      send_mail(options_for(port.port()), {bad, "admin@example.org"}, message);
      FAIL() << "delivered";
    } catch (const SmtpError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::invalid) << e.what();
    }
  }
}

}  // namespace
}  // namespace vandrel::smtp
