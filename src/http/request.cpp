// The parts of a request common to both back ends.
#include "http/request.h"

namespace vandrel::http {

std::string display(const Address& address) {
  std::string out = address.scheme + "://";
  out += address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  const bool default_port = (address.scheme == "https" && address.port == 443) ||
                            (address.scheme == "http" && address.port == 80);
  if (address.port != 0 && !default_port) out += ":" + std::to_string(address.port);
  out += address.path.empty() ? "/" : address.path;
  return out;
}

}  // namespace vandrel::http
