// libcurl back end of the request.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "http/request.h"

namespace vandrel::http {
namespace {

// These deleters let unique_ptr release libcurl's objects on every way out, including the throws.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Each send() runs its request on a thread of its own, so first requests may arrive together;
// call_once makes the others wait until libcurl is initialized.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An unset variable and an empty one both give "", and both leave libcurl's default authorities in
// place.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The answer's body is not read; taking it whole keeps the connection sane.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

// Parses with libcurl's own URL parser, so that the address shown in messages is split as the
// request will read it. Without a scheme the parse fails, as no flag allows guessing one.
Address split_address(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  // Only the scheme's name and whether there is one: never the address,
  // which may hold a password.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    throw Error("not an absolute http or https address");
  // libcurl allocates each part; it is copied and then freed here. An absent part gives nullopt,
  // which keeps "not there" apart from a value for the has_ fields.
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* value = nullptr;
    std::optional<std::string> out;
    if (curl_url_get(u.get(), which, &value, flags) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  Address a;
  a.scheme = part(CURLUPART_SCHEME).value_or("");
  if (a.scheme != "http" && a.scheme != "https")
    throw Error("not an absolute http or https address");
  a.host = part(CURLUPART_HOST).value_or("");
  // "[::1]" is kept as "::1"; display() puts the brackets back.
  if (a.host.size() > 1 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  // An IPv6 zone is cut off, so "fe80::1%eth0" becomes "fe80::1". The request itself is not
  // affected, since it uses the whole URL.
  if (auto zone = a.host.find('%'); zone != std::string::npos) a.host.resize(zone);
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0");
  a.port = static_cast<std::uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  a.path = part(CURLUPART_PATH).value_or("/");
  auto query = part(CURLUPART_QUERY);
  a.has_query = query.has_value();
  // "/ping" with the query "a=1" becomes "/ping?a=1".
  if (query) a.path += "?" + *query;
  a.has_fragment = part(CURLUPART_FRAGMENT).has_value();
  // Decoded here, so "p%40ss" is stored as "p@ss".
  auto user = part(CURLUPART_USER, CURLU_URLDECODE);
  auto password = part(CURLUPART_PASSWORD, CURLU_URLDECODE);
  a.has_user_info = user.has_value() || password.has_value();
  a.user = user.value_or("");
  a.password = password.value_or("");
  return a;
}

// Splitting the address first rejects a bad one before any request is set up. libcurl gets the
// original URL, from which it takes the user name and password itself.
long send_directly(const Request& request) {
  global_init();
  const std::string shown = display(split_address(request.url));
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) throw Error("cannot start a request to " + shown);
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would be unfit for a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect's own status, such as 302, is thus what the caller gets.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host; VERIFYPEER alone checks only the chain.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The same variables as the mail's and the update client's connections.
  const std::string ca = env_text("SSL_CERT_FILE");
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  const std::string ca_dir = env_text("SSL_CERT_DIR");
  if (!ca_dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, ca_dir.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (!request.user_agent.empty())
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  // Without a callback libcurl would write the answer's body to standard output.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
  std::unique_ptr<curl_slist, ListFree> headers;
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps the pointer without copying, so the body must stay unchanged until the
    // transfer ends. The explicit size lets it contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    headers.reset(curl_slist_append(nullptr, ("Content-Type: " + request.content_type).c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  } else if (request.method != "GET") {
    throw Error("unsupported request method " + request.method);
  }
  const CURLcode rc = curl_easy_perform(c);
  // An HTTP error is no failure here: a 404 leaves rc at CURLE_OK and is returned as the status.
  if (rc != CURLE_OK) {
    // libcurl's message names the host at most, never the user info.
    throw Error(shown + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace vandrel::http
