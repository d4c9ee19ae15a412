// The host's default IPv4 gateway: where a node asks for a port mapping (PCP and NAT-PMP talk to
// the gateway itself, RFC 6887 section 8.1 and RFC 6886 section 3.1).
#pragma once

#include <asio/ip/address_v4.hpp>

#include <optional>

namespace kw::node {

// The next hop of the IPv4 default route with the lowest metric; nullopt when there is none.
// Reads a table the system keeps; no packet is sent and nothing blocks.
std::optional<asio::ip::address_v4> defaultGatewayV4();

} // namespace kw::node
