// The fetchers' common rules: which addresses and redirects are followed
// and how HTTP answers and caps become errors.
#include "tuf/fetcher.h"

#include <algorithm>
#include <cctype>

namespace vandrel::tuf::fetch_rules {
namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string without_user_info(const std::string& url) {
  const auto authority = url.find("://");
  if (authority == std::string::npos) return url;
  const auto begin = authority + 3;
  const auto end = url.find_first_of("/?#", begin);
  const auto at = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  if (at == std::string::npos || at < begin) return url;
  return url.substr(0, begin) + url.substr(at + 1);
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.");
}

void check_address(const std::string& url, const AddressParts& parts,
                   const FetcherOptions& options) {
  // Tested before the scheme, so the later message can print url as it stands, and this one strips
  // the credentials first.
  if (parts.has_user_info)
    throw Error(ErrorKind::network, "refusing address " + without_user_info(url) +
                                        ": it carries a user name or password");
  const std::string scheme = lower(parts.scheme);
  if (scheme == "https") return;
  if (scheme == "http" && (options.allow_plain_http || is_loopback_host(parts.host))) return;
  throw Error(ErrorKind::network,
              "refusing address " + url + ": only HTTPS (or HTTP to loopback) is allowed");
}

void check_redirect(const std::string& url, const std::string& next, int followed) {
  // followed counts the redirects already taken: 0 to 4 pass and 5 is refused, which allows five
  // in all.
  if (followed >= kMaxRedirects) throw Error(ErrorKind::network, "too many redirects for " + url);
  if (lower(next.substr(0, 8)) != "https://")
    throw Error(ErrorKind::network,
                "refusing redirect of " + url + " to " + next + ": only HTTPS is allowed");
}

bool is_not_found(long status) { return status == 403 || status == 404; }

void check_status(long status, const std::string& url) {
  if (is_not_found(status))
    throw Error(ErrorKind::not_found, "HTTP " + std::to_string(status) + " for " + url);
  // A 3xx status is an error here too, so redirects must be dealt with before this call.
  if (status < 200 || status > 299)
    throw Error(ErrorKind::network, "HTTP " + std::to_string(status) + " for " + url);
}

// Builds the error without throwing it; the throw is left to the caller.
Error too_large(std::uint64_t max_bytes, const std::string& url) {
  return Error(ErrorKind::too_large,
               "more than " + std::to_string(max_bytes) + " bytes from " + url);
}

}  // namespace vandrel::tuf::fetch_rules
