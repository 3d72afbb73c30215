// libcurl implementation of the fetcher: HTTPS with certificate checks,
// the addresses, redirects and answers of fetcher.cpp's rules, connect and
// idle timeouts, a hard size cap.
#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>

#include "tuf/error.h"
#include "tuf/fetcher.h"

namespace vandrel::tuf {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An environment variable's value; unset and empty are alike.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The address as libcurl itself will read it.
fetch_rules::AddressParts address_parts(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    throw Error(ErrorKind::network, "malformed address " + url);
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    std::optional<std::string> out;
    if (curl_url_get(u.get(), which, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  return {.scheme = part(CURLUPART_SCHEME).value_or(""),
          .host = part(CURLUPART_HOST).value_or(""),
          .has_user_info = part(CURLUPART_USER) || part(CURLUPART_PASSWORD)};
}

class CurlFetcher final : public Fetcher {
 public:
  explicit CurlFetcher(FetcherOptions options) : options_(std::move(options)) { global_init(); }

  void fetch(const std::string& url, std::uint64_t max_bytes, const Sink& sink) override {
    fetch_rules::check_address(url, address_parts(url), options_);

    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) throw Error(ErrorKind::network, "cannot start a transfer for " + url);
    Transfer t;
    t.curl = curl.get();
    t.max_bytes = max_bytes;
    t.sink = &sink;
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(fetch_rules::kMaxRedirects));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The same variables as OpenSSL reads for the mail's connection, so one
    // setting makes an authority trusted by both: SSL_CERT_FILE replaces the
    // default bundle, SSL_CERT_DIR the default folder of hashed certificates.
    std::string ca = options_.ca_file.string();
    if (ca.empty()) ca = env_text("SSL_CERT_FILE");
    if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    std::string ca_dir = env_text("SSL_CERT_DIR");
    if (!ca_dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, ca_dir.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.idle_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options_.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlFetcher::on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    CURLcode rc = curl_easy_perform(c);
    if (t.sink_error) std::rethrow_exception(t.sink_error);
    long status = t.status;
    if (!status) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Not found before libcurl's own error: refusing the error page's body
    // is a write error to it.
    if (fetch_rules::is_not_found(status)) fetch_rules::check_status(status, url);
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) throw fetch_rules::too_large(max_bytes, url);
    if (rc != CURLE_OK)
      throw Error(ErrorKind::network,
                  std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)) + " for " + url);
    fetch_rules::check_status(status, url);
  }

 private:
  struct Transfer {
    CURL* curl = nullptr;
    std::uint64_t max_bytes = 0;
    const Sink* sink = nullptr;
    std::uint64_t received = 0;
    long status = 0;
    bool too_large = false;
    std::exception_ptr sink_error;
  };

  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t.status) {
      curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
      if (t.status < 200 || t.status > 299) return 0;  // an error page is not a body
    }
    if (n > t.max_bytes - t.received) {
      t.too_large = true;
      return 0;
    }
    t.received += n;
    try {
      (*t.sink)(std::string_view(data, n));
    } catch (...) {
      // Exceptions must not cross libcurl's C frames.
      t.sink_error = std::current_exception();
      return 0;
    }
    return n;
  }

  FetcherOptions options_;
};

}  // namespace

std::shared_ptr<Fetcher> make_http_fetcher(FetcherOptions options) {
  return std::make_shared<CurlFetcher>(std::move(options));
}

}  // namespace vandrel::tuf
