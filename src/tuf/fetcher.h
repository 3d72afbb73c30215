// The network edge of the TUF layer: a fetcher streams the body of one
// address into a sink and refuses more than a cap. The real one is libcurl
// on POSIX (fetcher_curl_posix.cpp) and WinHTTP on Windows
// (fetcher_winhttp_win32.cpp); tests may pass their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace vandrel::tuf
