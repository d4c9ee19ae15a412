// The addresses of this host's network interfaces, as host candidates for peers: every address
// of an interface that is up, without loopback, link-local, unspecified and multicast ones.
#pragma once

#include <asio/ip/address.hpp>

#include <vector>

namespace kw::node {

std::vector<asio::ip::address> interfaceAddresses();

} // namespace kw::node
