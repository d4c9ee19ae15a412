// The addresses of this host's network interfaces, as host candidates for peers: every address
// of an interface that is up, without loopback, link-local, unspecified and multicast ones.
#pragma once

#include <asio/ip/address.hpp>

#include <vector>

namespace kw::node {

std::vector<asio::ip::address> interfaceAddresses();

// True for the addresses that are never offered to or probed for a peer off this host.
bool isLocalOnly(const asio::ip::address& address);

} // namespace kw::node
