// Test fixtures for mail delivery: a certificate authority made at test
// time, the aiosmtpd server (smtp_server.py) as a child process, and TCP
// ports where nothing answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace vandrel::test {

// Keys and certificates, made once per test process in a temporary
// directory: a trusted CA, and server certificates issued by it for
// "localhost" and for another name, plus one for "localhost" from a CA that
// is not trusted.
struct TestPki {
  std::filesystem::path trusted_ca;  // PEM of the trusted CA
  struct Pair {
    std::filesystem::path cert, key;
  };
  Pair localhost;   // trusted CA, DNS:localhost
  Pair other_name;  // trusted CA, DNS:mail.example.org
  Pair untrusted;   // other CA, DNS:localhost

  static const TestPki& get();
};

// Points OpenSSL's default verify paths at the trusted test CA alone
// (SSL_CERT_FILE, and SSL_CERT_DIR at an empty directory). Call before any
// thread starts.
void trust_test_ca();

// The password that the server accepts for user "reporter".
inline constexpr const char* kTestUser = "reporter";
inline constexpr const char* kTestPassword = "Geheim+Pass/wort=42";

// The MAIL settings of a configuration that sends to the test server on
// `port` as kTestUser.
inline nlohmann::ordered_json mail_configuration(std::uint16_t port) {
  return nlohmann::ordered_json{{"MAIL",
                                 {{"SMTPServer", "localhost"},
                                  {"SMTP_PORT", port},
                                  {"sender", "backup@example.org"},
                                  {"destination", "admin@example.org"},
                                  {"USERNAME", kTestUser},
                                  {"PASSWORD", kTestPassword}}}};
}

// The SMTP server, started by the constructor and ready when it returns.
class SmtpTestServer {
 public:
  struct Options {
    std::string mode = "normal";  // see smtp_server.py
    TestPki::Pair certificate = TestPki::get().localhost;
    std::uint16_t port = 0;  // 0: one of the system's choosing
  };
  SmtpTestServer() : SmtpTestServer(Options{}) {}
  explicit SmtpTestServer(const Options& options);
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  std::uint16_t port() const { return port_; }

  // The record of the next connection that has ended (see smtp_server.py);
  // fails the test after 20 seconds without one.
  nlohmann::json next_session();

 private:
  std::string read_line(int timeout_ms);

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that refuses connections: bound, not listening, for
// as long as the object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that takes connections and never says a word (the
// kernel completes the TCP handshake; nothing ever reads or writes).
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vandrel::test
