// WinHTTP back end of the request: the certificate is checked against the
// system's store (WinHTTP refuses an untrusted chain or a wrong host name by
// itself), redirects are not followed.
#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>

#include "base/text.h"
#include "base/wide_text_win32.h"
#include "http/request.h"

namespace vandrel::http {
namespace {

// Owns one WinHTTP handle and closes it once, hence no copying. Declared in the order session,
// connection, request, the handles are closed in reverse, each child before its parent.
struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// Reads the thread's last error, so it must directly follow the failed call, before another system
// call can replace the code. Certificate failures get a wording of their own; other codes appear
// as numbers.
[[noreturn]] void fail(const std::string& doing, const std::string& shown) {
  const DWORD code = GetLastError();
  std::string why =
      code == ERROR_WINHTTP_TIMEOUT ? "timed out"
      : (code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_INVALID_CA ||
         code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
         code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID)
          ? "TLS certificate not trusted (" + std::to_string(code) + ")"
          : "WinHTTP error " + std::to_string(code);
  throw Error(shown + ": " + doing + ": " + why);
}

// "user:password" in Base64, for the Authorization header.
std::wstring basic_credentials(const Address& address) {
  // CryptBinaryToStringW is called twice, first for the size and then for the text. The first size
  // counts the closing NUL, the second does not: "a:b" needs 5 characters and yields the 4 of
  // "YTpi", to which the string is cut. NOCRLF matters because a line break would end the header
  // early.
  const std::string pair = address.user + ":" + address.password;
  DWORD size = 0;
  const auto* bytes = reinterpret_cast<const BYTE*>(pair.data());
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!CryptBinaryToStringW(bytes, static_cast<DWORD>(pair.size()), flags, nullptr, &size))
    return {};
  std::wstring out(size, L'\0');
  if (!CryptBinaryToStringW(bytes, static_cast<DWORD>(pair.size()), flags, out.data(), &size))
    return {};
  out.resize(size);
  return out;
}

}  // namespace

// WinHttpCrackUrl copies nothing here: a length of -1 with a null pointer asks for pointers into
// `wide`, which must therefore outlive every read of `parts`. The pieces are not NUL-terminated,
// so each is read with its length.
Address split_address(const std::string& url) {
  const std::wstring wide = wide_from_utf8(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  parts.dwUserNameLength = parts.dwPasswordLength = static_cast<DWORD>(-1);
  if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), 0, 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP))
    throw Error("not an absolute http or https address");
  Address a;
  a.scheme = parts.nScheme == INTERNET_SCHEME_HTTPS ? "https" : "http";
  a.host = utf8_from_wide(std::wstring_view(parts.lpszHostName, parts.dwHostNameLength));
  if (a.host.size() > 1 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  // Holds the scheme's default port when the address names none.
  a.port = parts.nPort;
  a.path = utf8_from_wide(std::wstring_view(parts.lpszUrlPath, parts.dwUrlPathLength));
  if (a.path.empty()) a.path = "/";
  // Query and fragment arrive as one piece. For "?a=1#top" the hash is at 4, so the query is
  // "?a=1" and joins the path, while the fragment is only noted. Without a hash, substr takes the
  // whole piece.
  const std::string extra =
      utf8_from_wide(std::wstring_view(parts.lpszExtraInfo, parts.dwExtraInfoLength));
  const auto hash = extra.find('#');
  a.has_fragment = hash != std::string::npos;
  const std::string query = extra.substr(0, hash);
  a.has_query = !query.empty();
  a.path += query;
  a.has_user_info = parts.dwUserNameLength > 0 || parts.dwPasswordLength > 0;
  // Cracked without decoding flags, the user name and password still hold their escapes: "p%40ss"
  // becomes "p@ss" here.
  a.user = percent_decoded(
      utf8_from_wide(std::wstring_view(parts.lpszUserName, parts.dwUserNameLength)));
  a.password = percent_decoded(
      utf8_from_wide(std::wstring_view(parts.lpszPassword, parts.dwPasswordLength)));
  return a;
}

// Runs WinHTTP synchronously: session, connection, request, send, receive, then the status, each
// step needing the one before. The address and method are checked before any handle is opened.
long send_directly(const Request& request) {
  const Address address = split_address(request.url);
  const std::string shown = display(address);
  if (request.method != "GET" && request.method != "POST")
    throw Error("unsupported request method " + request.method);
  Handle session(WinHttpOpen(wide_from_utf8(request.user_agent).c_str(),
                             WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) fail("cannot start WinHTTP", shown);
  // Each of the four steps gets a quarter, so that the whole stays within
  // the request's bound.
  const int part = static_cast<int>(std::max<long long>(1, request.timeout.count() / 4));
  // Resolving, connecting, sending and receiving: a timeout of 10000 ms gives each 2500. The floor
  // of 1 matters below 4 ms, where the division yields 0, which WinHTTP takes as no limit.
  WinHttpSetTimeouts(session.h, part, part, part, part);
  // Only names the server; the network is first used by WinHttpSendRequest, so an unreachable host
  // is reported as "no answer".
  Handle connection(
      WinHttpConnect(session.h, wide_from_utf8(address.host).c_str(), address.port, 0));
  if (!connection.h) fail("cannot connect", shown);
  // The path carries the query with it. The scheme alone decides on TLS, whatever the port.
  Handle req(WinHttpOpenRequest(connection.h, wide_from_utf8(request.method).c_str(),
                                wide_from_utf8(address.path).c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES,
                                address.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
  if (!req.h) fail("cannot open the request", shown);
  // WinHTTP follows redirects by default; switched off, a 302 is returned as it came.
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
  std::wstring headers;
  // Sent at once, as libcurl does: WinHTTP's own credentials wait for the
  // server's challenge, which a heartbeat service need not send.
  if (address.has_user_info) headers = L"Authorization: Basic " + basic_credentials(address);
  LPVOID body = WINHTTP_NO_REQUEST_DATA;
  DWORD body_size = 0;
  if (request.method == "POST") {
    // The line break goes between two headers only, so a POST without credentials starts directly
    // with Content-Type.
    if (!headers.empty()) headers += L"\r\n";
    headers += L"Content-Type: " + wide_from_utf8(request.content_type);
    // The parameter type is not const, but WinHTTP only reads the body. The request's string must
    // stay alive until the answer is in.
    body = const_cast<char*>(request.body.data());
    body_size = static_cast<DWORD>(request.body.size());
  }
  // A header length of -1 makes WinHTTP measure the NUL-terminated text. The body size is given
  // twice, as the part sent now and as the total, because the whole body goes out in this call.
  if (!WinHttpSendRequest(req.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L), body, body_size, body_size,
                          0) ||
      !WinHttpReceiveResponse(req.h, nullptr))
    fail("no answer", shown);
  // The number flag delivers the status as a DWORD instead of text, and `size` must state that
  // variable's size. Any status, 500 included, is returned rather than thrown.
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    fail("no status line", shown);
  return static_cast<long>(status);
}

}  // namespace vandrel::http
