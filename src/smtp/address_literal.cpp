/*
 * Builds the client's EHLO name from the socket's own end, falling back to loopback.
 */
#include "smtp/address_literal.h"

namespace vandrel::smtp {

std::string address_literal(const asio::basic_socket<asio::ip::tcp>& socket) {
  asio::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return "[127.0.0.1]";
  auto address = local.address();
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
      return "[" + asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + "]";
    // Scope 0 keeps a zone suffix such as %eth0 out of the text.
    v6.scope_id(0);
    return "[IPv6:" + v6.to_string() + "]";
  }
  return "[" + address.to_string() + "]";
}

}  // namespace vandrel::smtp
