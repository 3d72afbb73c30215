// The local address as an SMTP address literal, for EHLO when the machine's
// name is not to be trusted: "[192.0.2.1]" or "[IPv6:2001:db8::1]".
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>

namespace vandrel::smtp {

// The literal of the socket's local address; "[127.0.0.1]" if it has none.
std::string address_literal(const asio::basic_socket<asio::ip::tcp>& socket);

}  // namespace vandrel::smtp
