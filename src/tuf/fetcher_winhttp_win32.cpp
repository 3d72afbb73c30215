// WinHTTP implementation of the fetcher: HTTPS checked against the Windows
// certificate store (WinHTTP refuses an untrusted chain or a wrong host name
// by itself), the addresses and answers of fetcher.cpp's rules, redirects
// followed by hand so that each one meets them, connect and idle timeouts, a
// hard size cap.
#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/wide_text_win32.h"
#include "tuf/error.h"
#include "tuf/fetcher.h"

namespace vandrel::tuf {
namespace {

// Fetches one address over WinHTTP and streams the body to the caller's sink. In a loop, fetch has
// parse split and check the current address, then opens a connection and a request under the
// shared session. A redirect status gives the address for the next round; a status that passes
// check_status leads to read_body, which enforces the size and time limits. Handle closes what it
// holds at scope end, so a request goes before its connection, and the session lives as long as
// the fetcher.
struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// The code is passed in rather than read here, because FormatMessageW and LocalFree may change the
// thread's last error. Timeouts and certificate failures get fixed wording; other codes use the
// system's text, or the bare number when there is none.
std::string last_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // WinHTTP's own messages live in winhttp.dll, hence FROM_HMODULE beside FROM_SYSTEM. With
  // ALLOCATE_BUFFER the function stores a new buffer's address through the pointer, and LocalFree
  // must release it. IGNORE_INSERTS is needed because no insert arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n ? utf8_from_wide(std::wstring_view(buffer, n)) : std::string();
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "TLS certificate not trusted (" + std::to_string(code) + ")";
    default:
      return text.empty() ? "WinHTTP error " + std::to_string(code) : text;
  }
}

// Must be called straight after the WinHTTP call that failed, since another API call in between
// could replace the last error that it reports.
[[noreturn]] void fail(const std::string& doing, const std::string& url) {
  DWORD code = GetLastError();
  throw Error(ErrorKind::network, doing + " " + url + ": " + last_error_text(code));
}

struct Address {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

Address parse(const std::string& url, const FetcherOptions& options) {
  std::wstring wide = wide_from_utf8(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point at that component inside the
  // input instead of copying it. The pointers therefore lead into `wide`, which must stay
  // unchanged until the last of them has been read.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  parts.dwUserNameLength = parts.dwPasswordLength = static_cast<DWORD>(-1);
  if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), 0, 0, &parts))
    throw Error(ErrorKind::network, "malformed address " + url);
  Address out;
  out.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out.port = parts.nPort;
  out.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  out.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (out.path.empty()) out.path = L"/";
  // WinHTTP speaks nothing but the two; the rules say which of them goes.
  const char* scheme = parts.nScheme == INTERNET_SCHEME_HTTPS  ? "https"
                       : parts.nScheme == INTERNET_SCHEME_HTTP ? "http"
                                                               : "";
  fetch_rules::check_address(url,
                             {.scheme = scheme,
                              .host = utf8_from_wide(out.host),
                              .has_user_info = parts.dwUserNameLength || parts.dwPasswordLength},
                             options);
  return out;
}

DWORD query_status(HINTERNET request, const std::string& url) {
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    fail("no status line from", url);
  return status;
}

// Asks twice: the first call has no buffer and fails with the size needed, the second fills a
// buffer of that size. A missing header fails with a different error and gives nullopt, which
// fetch turns into an error of its own.
std::optional<std::string> query_location(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                           value.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  // The first size counts the terminating null and the second does not, so the string is cut to
  // the characters really written.
  value.resize(size / sizeof(wchar_t));
  return utf8_from_wide(value);
}

// A header that is absent, not a number or too long for the buffer gives nullopt. That is not an
// error, because read_body counts the bytes itself.
std::optional<std::uint64_t> query_length(HINTERNET request) {
  wchar_t value[32] = {};
  DWORD size = sizeof value;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                           value, &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  try {
    return std::stoull(std::wstring(value, size / sizeof(wchar_t)));
  } catch (...) {
    return std::nullopt;
  }
}

// A relative Location resolved against the address that sent it.
std::string resolve_location(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto scheme_end = base.find("://");
  auto host_end = base.find('/', scheme_end + 3);
  std::string origin = base.substr(0, host_end);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string dir = host_end == std::string::npos ? "/" : base.substr(host_end);
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + location;
}

class WinHttpFetcher final : public Fetcher {
 public:
  explicit WinHttpFetcher(FetcherOptions options) : options_(std::move(options)) {
    session_.h =
        WinHttpOpen(wide_from_utf8(options_.user_agent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    // When this throws, session_ is already built and its destructor runs with a null handle,
    // which it skips.
    if (!session_.h) fail("cannot start WinHTTP for", "fetching");
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    if (!WinHttpSetOption(session_.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
      // A Windows that does not know the TLS 1.3 flag refuses the whole set, so TLS 1.2 is asked
      // for alone.
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session_.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    auto ms = [](std::chrono::seconds s) { return static_cast<int>(s.count() * 1000); };
    // Receive: how long one read may wait for any byte.
    WinHttpSetTimeouts(session_.h, ms(options_.connect_timeout), ms(options_.connect_timeout),
                       ms(options_.idle_timeout), ms(options_.idle_timeout));
  }

  void fetch(const std::string& url, std::uint64_t max_bytes, const Sink& sink) override {
    // Taken once, before the loop, so that total_timeout covers the redirects as well as the body.
    auto started = std::chrono::steady_clock::now();
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
      Address address = parse(current, options_);
      // Both handles are local to one round: `continue` closes them before the next address is
      // opened.
      Handle connection(WinHttpConnect(session_.h, address.host.c_str(), address.port, 0));
      if (!connection.h) fail("cannot connect to", current);
      Handle request(WinHttpOpenRequest(connection.h, L"GET", address.path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        address.https ? WINHTTP_FLAG_SECURE : 0));
      if (!request.h) fail("cannot request", current);
      // Has to be set before the request is sent. Otherwise WinHTTP would follow a redirect by
      // itself and the target would miss parse and check_redirect.
      DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
      WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                       sizeof no_redirects);
      if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                              0, 0, 0) ||
          !WinHttpReceiveResponse(request.h, nullptr))
        fail("cannot fetch", current);
      DWORD status = query_status(request.h, current);
      if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        auto location = query_location(request.h);
        if (!location) throw Error(ErrorKind::network, "redirect without a target from " + current);
        std::string next = resolve_location(current, *location);
        // Gets the address first asked for, not the previous hop, and the number of redirects
        // already followed, which is 0 at the first one.
        fetch_rules::check_redirect(url, next, redirects);
        current = next;
        continue;
      }
      fetch_rules::check_status(static_cast<long>(status), url);
      // Refuses early, before any of the body is read, when the server announces too much.
      if (auto length = query_length(request.h); length && *length > max_bytes)
        throw fetch_rules::too_large(max_bytes, url);
      read_body(request.h, url, max_bytes, sink, started);
      return;
    }
  }

 private:
  void read_body(HINTERNET request, const std::string& url, std::uint64_t max_bytes,
                 const Sink& sink, std::chrono::steady_clock::time_point started) {
    using clock = std::chrono::steady_clock;
    std::vector<char> buffer(64 * 1024);
    std::uint64_t received = 0;
    // A server that trickles fewer than low_speed_bytes per second over a
    // whole idle_timeout fails the transfer, as a silent one does.
    auto window_start = clock::now();
    std::uint64_t window_bytes = 0;
    for (;;) {
      DWORD n = 0;
      if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &n))
        fail("reading", url);
      // A successful read of zero bytes is how WinHTTP marks the end of the body.
      if (n == 0) return;
      // `received` never exceeds max_bytes, so the subtraction cannot wrap, as a sum of the two
      // might. With a cap of 100 and 90 received, a chunk of 20 is over the 10 left and is refused
      // before the sink sees it.
      if (n > max_bytes - received) throw fetch_rules::too_large(max_bytes, url);
      received += n;
      // The view points into a buffer that the next read overwrites, so the sink must use or copy
      // the bytes before it returns.
      sink(std::string_view(buffer.data(), n));
      auto now = clock::now();
      // A total_timeout of zero means no overall limit.
      if (options_.total_timeout.count() > 0 && now - started > options_.total_timeout)
        throw Error(ErrorKind::network, "timed out fetching " + url);
      window_bytes += n;
      // Speed is judged once per window, over the time that really passed. With an idle_timeout of
      // 30 s and low_speed_bytes of 100, a window of 30 s needs 3000 bytes: 2900 fail, 3000 pass
      // and start a new window from zero.
      if (now - window_start >= options_.idle_timeout) {
        auto seconds = std::chrono::duration<double>(now - window_start).count();
        if (static_cast<double>(window_bytes) <
            seconds * static_cast<double>(options_.low_speed_bytes))
          throw Error(ErrorKind::network, "transfer too slow for " + url);
        window_start = now;
        window_bytes = 0;
      }
    }
  }

  FetcherOptions options_;
  Handle session_;
};

}  // namespace

// Throws an Error of kind network when the WinHTTP session cannot be opened.
std::shared_ptr<Fetcher> make_http_fetcher(FetcherOptions options) {
  return std::make_shared<WinHttpFetcher>(std::move(options));
}

}  // namespace vandrel::tuf
