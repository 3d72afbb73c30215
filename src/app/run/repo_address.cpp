// User information in repository addresses.
#include "app/run/repo_address.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace vandrel::app {
namespace {

// Where the authority of `address` begins and ends, when its scheme
// ("rest:https", "s3:http") is followed by "//".
struct Authority {
  std::size_t begin, end;
};

std::optional<Authority> authority_of(std::string_view address) {
  const auto sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : address.substr(0, sep)) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.' && c != ':') return std::nullopt;
  }
  const std::size_t begin = sep + 3;
  const std::size_t end = std::min(address.find_first_of("/?#", begin), address.size());
  return Authority{begin, end};
}

}  // namespace

std::optional<std::string_view> address_user_info(std::string_view address) {
  const auto authority = authority_of(address);
  if (!authority) return std::nullopt;
  const auto host = address.substr(authority->begin, authority->end - authority->begin);
  const auto at = host.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return host.substr(0, at);
}

std::optional<std::string> address_password(std::string_view address) {
  const auto info = address_user_info(address);
  if (!info) return std::nullopt;
  const auto colon = info->find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(info->substr(colon + 1));
}

std::optional<std::string> decoded_address_password(std::string_view address) {
  auto password = address_password(address);
  if (!password) return std::nullopt;
  return percent_decoded(*password);
}

std::string address_without_credentials(std::string_view address) {
  const auto info = address_user_info(address);
  if (!info) return std::string(address);
  const auto authority = authority_of(address);
  // The user information and its "@".
  return std::string(address.substr(0, authority->begin)) +
         std::string(address.substr(authority->begin + info->size() + 1));
}

std::string address_with_credentials(std::string_view address, std::string_view user,
                                     std::string_view password) {
  const auto authority = authority_of(address);
  if (!authority || address_user_info(address)) return std::string(address);
  return std::string(address.substr(0, authority->begin)) + percent_encoded(user) + ":" +
         percent_encoded(password) + "@" + std::string(address.substr(authority->begin));
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace vandrel::app
