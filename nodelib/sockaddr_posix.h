// The system's socket address as an Endpoint, for the POSIX files that read addresses off
// recvmsg (error reports, transmit stamps).
#pragma once

#include "nodelib/net.h"

#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

namespace kw::node {

// An IPv4 or IPv6 address in canonical form; nullopt for any other family.
inline std::optional<Endpoint> endpointOf(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &a->sin_addr, 4);
        return canonical(Endpoint(asio::ip::address_v4(b), ntohs(a->sin_port)));
    }
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &a->sin6_addr, 16);
        return canonical(Endpoint(asio::ip::address_v6(b), ntohs(a->sin6_port)));
    }
    return std::nullopt;
}

} // namespace kw::node
