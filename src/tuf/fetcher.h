// The network edge of the TUF layer: a fetcher streams the body of one
// address into a sink and refuses more than a cap. The real one is libcurl
// on POSIX (fetcher_curl_posix.cpp) and WinHTTP on Windows
// (fetcher_winhttp_win32.cpp), both held to the rules of fetcher.cpp; tests
// may pass their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tuf/error.h"

namespace vandrel::tuf {

class Fetcher {
 public:
  using Sink = std::function<void(std::string_view chunk)>;
  virtual ~Fetcher() = default;

  // Streams the body of `url` to `sink` as it arrives. Throws
  // Error(not_found) for HTTP 403 and 404, Error(too_large) as soon as more
  // than `max_bytes` arrive (the transfer is cut off there), Error(network)
  // for every other failure (connection, TLS, status, timeout). An exception
  // thrown by `sink` ends the transfer and propagates. May be called from
  // one thread at a time per fetcher.
  virtual void fetch(const std::string& url, std::uint64_t max_bytes, const Sink& sink) = 0;
};

struct FetcherOptions {
  std::chrono::seconds connect_timeout{15};
  // The transfer fails when fewer than `low_speed_bytes` per second arrive
  // for `idle_timeout`: a silent or trickling server cannot hold the client
  // for long (with the size caps, this bounds every transfer).
  std::chrono::seconds idle_timeout{30};
  long low_speed_bytes = 1024;
  // Whole-transfer limit; zero: none (large targets on slow links).
  std::chrono::seconds total_timeout{0};
  // CA bundle for HTTPS; empty: $SSL_CERT_FILE, else libcurl's default
  // bundle; $SSL_CERT_DIR, when set, replaces the default certificate
  // folder (the variables OpenSSL reads for the mail, too). Windows trusts its certificate store
  // and ignores this. Certificates and host names are always checked.
  std::filesystem::path ca_file;
  // Plain HTTP is refused except to loopback addresses (tests, a local
  // mirror), unless this is set.
  bool allow_plain_http = false;
  std::string user_agent = "vandrel-tuf/1";
};

// The platform's HTTPS fetcher.
std::shared_ptr<Fetcher> make_http_fetcher(FetcherOptions options = {});

// The rules both back ends apply (fetcher.cpp), so that both platforms
// refuse and report alike. A back end reads each address with its own
// parser, the one that will use it, and hands the parts here.
namespace fetch_rules {

// Redirects followed for one fetch at the most.
inline constexpr int kMaxRedirects = 5;

// An address as the back end's parser reads it.
struct AddressParts {
  std::string scheme;          // "https", "http", ... in any case
  std::string host;            // as written; an IPv6 address with or without brackets
  bool has_user_info = false;  // a user name or password before the host
};

// "localhost", 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

// `url` without the user name and password before its host, if it has
// any: the form in which an address appears in messages.
std::string without_user_info(const std::string& url);

// Throws Error(network) unless `url` may be fetched: it carries no user name
// or password (never sent: credentials belong in no address), and it is
// HTTPS, or plain HTTP to a loopback host or with `allow_plain_http`.
void check_address(const std::string& url, const AddressParts& parts,
                   const FetcherOptions& options);

// Throws Error(network) unless the redirect of `url` to `next`, after
// `followed` redirects, may be followed: within kMaxRedirects, to HTTPS.
void check_redirect(const std::string& url, const std::string& next, int followed);

// HTTP 403 and 404: nothing to be had at the address.
bool is_not_found(long status);

// Throws for an answer that is no body: Error(not_found) for 403 and 404,
// Error(network) for every other status outside 200-299.
void check_status(long status, const std::string& url);

// The Error(too_large) of more than `max_bytes` arriving from `url`.
Error too_large(std::uint64_t max_bytes, const std::string& url);

}  // namespace fetch_rules

}  // namespace vandrel::tuf
