// One HTTP(S) request whose answer is only its status: for telling a
// watching service that something happened. The server's certificate is
// checked against the trusted authorities (on Linux OpenSSL's SSL_CERT_FILE
// and SSL_CERT_DIR, as for the mail and the updates; on Windows the system's
// store), redirects are not followed, and the whole request is bounded in
// time. A user name and password in the address are sent as basic
// authentication and never shown: messages name an address by display().
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vandrel::http {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An absolute http or https address taken apart.
struct Address {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 address without its brackets
  std::uint16_t port = 0;
  std::string path;  // with the query, "/" when empty
  bool has_user_info = false;
  std::string user, password;  // percent-decoded
  bool has_query = false;
  bool has_fragment = false;
};

// Throws Error for what is no absolute http or https address.
Address split_address(const std::string& url);

// The address as messages show it: scheme, host, port and path, without
// the user name and password.
std::string display(const Address& address);

struct Request {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::string body;  // POST only
  std::string content_type = "text/plain; charset=utf-8";
  std::string user_agent;
  // The whole request: connecting, TLS, sending and the answer.
  std::chrono::milliseconds timeout{10000};
};

// Sends the request and returns the answer's status code (whatever it is).
// Throws Error when no answer comes: a bad address, no connection, a
// certificate that is not trusted or not for the host, the timeout. It
// returns within the timeout and a second's grace even where the platform's
// own timeouts fail (a TLS peer that never speaks): the request then goes on
// on a thread of its own until the platform gives it up.
long send(const Request& request);

// The platform's request, bounded only by the platform's own timeouts.
long send_directly(const Request& request);

}  // namespace vandrel::http
