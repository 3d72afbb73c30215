// The byte stream under the SMTP client: a TCP connection with TLS from the
// first byte, whose peer has been verified. The client sees only this
// interface, so that each platform can bring its own TLS library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vandrel::smtp {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// What went wrong below the SMTP dialogue.
enum class TransportFailure {
  connect,     // name lookup or TCP connection
  tls,         // handshake, certificate or host-name check
  timeout,     // the deadline passed
  connection,  // reading or writing failed, or the peer closed the stream
  overlong,    // a line longer than the caller allows
};

// Raised by every transport operation; the message names no secret.
class TransportError : public std::runtime_error {
 public:
  TransportError(TransportFailure failure, const std::string& message)
      : std::runtime_error(message), failure_(failure) {}
  TransportFailure failure() const { return failure_; }

 private:
  TransportFailure failure_;
};

// One connection. Not copyable; one thread at a time. After any error the
// transport is closed and every further call fails.
class Transport {
 public:
  virtual ~Transport() = default;

  // Resolves `host`, connects to `port` and completes a TLS handshake that
  // sends `host` as SNI, verifies the certificate chain against the system's
  // trusted authorities (honouring SSL_CERT_FILE / SSL_CERT_DIR) and checks
  // that the certificate was issued for `host`. There is no way to skip the
  // verification.
  virtual void connect(const std::string& host, std::uint16_t port, Deadline deadline) = 0;

  // Reads one line and returns it without its line end (LF or CRLF).
  // Fails with `overlong` once more than `max_length` bytes come without one.
  virtual std::string read_line(std::size_t max_length, Deadline deadline) = 0;

  // Writes all of `data`.
  virtual void write(std::string_view data, Deadline deadline) = 0;

  // The local end of the connection as an SMTP address literal, such as
  // "[127.0.0.1]" or "[IPv6:::1]".
  virtual std::string local_address_literal() const = 0;

  // Closes the connection at once, without a TLS close alert. Idempotent.
  virtual void close() noexcept = 0;
};

// The platform's TLS transport.
std::unique_ptr<Transport> make_tls_transport();

}  // namespace vandrel::smtp
