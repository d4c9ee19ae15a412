#include "nodelib/socket_errors.h"

#include <asio/error.hpp>

namespace kw::node {

void enableErrorReports(asio::ip::udp::socket&) {
    // Windows reports an ICMP port-unreachable on a UDP socket as WSAECONNRESET on a later
    // receive (the SIO_UDP_CONNRESET behaviour, on by default); nothing to switch on.
}

std::vector<Endpoint> takeErrorReports(asio::ip::udp::socket&) {
    // Winsock does not say which destination failed.
    return {};
}

bool isUnreachableError(const std::error_code& ec) {
    // Asio reports socket errors in its own category, which does not map to std::errc.
    return ec == asio::error::connection_reset || ec == asio::error::connection_refused ||
           ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
           ec == asio::error::network_reset;
}

} // namespace kw::node
