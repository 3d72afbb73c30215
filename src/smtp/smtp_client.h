// An SMTP client that delivers one message to one recipient over implicit
// TLS (RFC 8314) after logging in (RFC 4954). It never sends without
// authentication and never without a verified server certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/transport.h"

namespace vandrel::smtp {

// Which part of a delivery failed.
enum class ErrorKind {
  connect,     // name lookup or TCP connection
  tls,         // TLS handshake, certificate or host-name check
  timeout,     // connecting or a reply took too long
  connection,  // the connection broke or the server closed it
  protocol,    // a reply that is not SMTP, or too long
  auth,        // no usable login offered, or the login was refused
  rejected,    // the server refused a command with an error reply
  invalid,     // an address that cannot be sent
};

// The name of a kind as it appears in messages ("connect", "tls", ...).
std::string_view to_string(ErrorKind kind);

// The one error family of this unit. The message names the kind, the
// server as host:port and the step ("RCPT TO", "AUTH PLAIN", ...), with the
// server's reply where it helps; it never holds anything the client sent,
// so no password or login can reach it.
class SmtpError : public std::runtime_error {
 public:
  SmtpError(ErrorKind kind, std::string step, int reply_code, const std::string& message)
      : std::runtime_error(message), kind_(kind), step_(std::move(step)), reply_code_(reply_code) {}
  ErrorKind kind() const { return kind_; }
  const std::string& step() const { return step_; }
  // The server's reply code, or 0 when the failure had none.
  int reply_code() const { return reply_code_; }

 private:
  ErrorKind kind_;
  std::string step_;
  int reply_code_;
};

struct Options {
  std::string host;
  std::uint16_t port = 465;
  std::string username;
  std::string password;
  // Resolving, connecting and the TLS handshake together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Each reply of the server, from the end of the command before it.
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(60)};
};

struct Envelope {
  std::string from;  // MAIL FROM
  std::string to;    // the one RCPT TO
};

// Delivers `message` (an RFC 5322 message; line ends LF or CRLF) through a
// new TLS connection of its own, so any number of threads may call it at
// once. Throws SmtpError.
//
// QUIT is not sent after a failure while connecting, greeting or logging in:
// the connection is just closed. From MAIL FROM on, QUIT follows whether
// the sending succeeded or the server refused it; it is skipped only when
// the connection itself has broken or timed out.
void send_mail(const Options& options, const Envelope& envelope, std::string_view message);

// The same over a transport that the caller provides (not yet connected).
void send_mail(const Options& options, const Envelope& envelope, std::string_view message,
               Transport& transport);

// Pure parts of the dialogue, exposed for tests.
namespace detail {

inline constexpr std::size_t kMaxReplyLine = 2048;  // bytes per reply line
inline constexpr std::size_t kMaxReplyLines = 100;  // lines per reply

struct ReplyLine {
  int code = 0;
  bool last = false;  // "250 x" ends a reply, "250-x" continues it
  std::string text;
};
// Parses one reply line; nullopt when it is not "DDD", "DDD text" or "DDD-text".
std::optional<ReplyLine> parse_reply_line(std::string_view line);

// The mechanisms of the AUTH line of an EHLO reply (its lines without the
// code), upper-cased; nullopt when there is no AUTH line.
std::optional<std::vector<std::string>> auth_mechanisms(const std::vector<std::string>& ehlo_lines);

// The DATA content: line ends made CRLF, lines starting with "." doubled,
// and the final "." line added.
std::string data_content(std::string_view message);

}  // namespace detail
}  // namespace vandrel::smtp
