#include "nodelib/socket_errors.h"

#include "nodelib/sockaddr_posix.h"

#include <asio/error.hpp>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace kw::node {

void enableErrorReports(asio::ip::udp::socket& socket) {
#if defined(IP_RECVERR)
    int fd = socket.native_handle();
    int on = 1;
    // Without IP_RECVERR Linux drops ICMP errors for unconnected UDP sockets (udp(7)). On a
    // dual-stack socket the IPv4 option covers IPv4-mapped peers, the IPv6 one the rest.
    ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
#if defined(IPV6_RECVERR)
    if (socket.local_endpoint().address().is_v6())
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
#endif
#else
    (void)socket;
#endif
}

std::vector<Endpoint> takeErrorReports(asio::ip::udp::socket& socket) {
    std::vector<Endpoint> out;
#if defined(MSG_ERRQUEUE)
    int fd = socket.native_handle();
    // Each report also holds a copy of the failed datagram's start; it must be read off the
    // error queue, which otherwise fills the socket's receive budget.
    for (int i = 0; i < 64; ++i) {
        ErrorQueueEntry entry;
        if (!entry.read(fd)) break;
        if (auto ep = endpointOf(entry.addr)) out.push_back(*ep);
    }
#else
    (void)socket;
#endif
    return out;
}

bool isUnreachableError(const std::error_code& ec) {
    // Asio reports socket errors in its own category, which does not map to std::errc.
    return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
           ec == asio::error::network_unreachable || ec == asio::error::connection_reset;
}

} // namespace kw::node
