// ICMP errors for datagrams of an unconnected UDP socket. They tell a node at once that a
// server address is unreachable instead of letting the login run into its 10 s deadline.
#pragma once

#include "nodelib/net.h"

#include <system_error>
#include <vector>

namespace kw::node {

// Asks the system to report ICMP errors for this socket (Linux needs IP_RECVERR for an
// unconnected socket; Windows reports them by default).
void enableErrorReports(asio::ip::udp::socket& socket);
// The destinations that errors were reported for since the last call, oldest first. Empty when
// the system does not say which destination failed.
std::vector<Endpoint> takeErrorReports(asio::ip::udp::socket& socket);
// Whether a send or receive error is an ICMP report rather than a fault of the socket.
bool isUnreachableError(const std::error_code& ec);

} // namespace kw::node
