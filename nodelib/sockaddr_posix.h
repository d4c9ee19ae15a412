// The system's socket address as an Endpoint, and one read off a socket's error queue, for the
// POSIX files that read addresses off recvmsg (error reports, transmit stamps).
#pragma once

#include "nodelib/net.h"

#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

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

#if defined(MSG_ERRQUEUE)
// One entry of a socket's error queue (ip(7)): the address the failed datagram went to, the
// start of that datagram, and the control messages that say what happened to it.
struct ErrorQueueEntry {
    sockaddr_storage addr{};
    unsigned char data[64];
    alignas(cmsghdr) unsigned char control[512];
    iovec iov{};
    msghdr msg{};

    ErrorQueueEntry() = default;
    ErrorQueueEntry(const ErrorQueueEntry&) = delete; // msg points into this object
    ErrorQueueEntry& operator=(const ErrorQueueEntry&) = delete;

    // Takes the next entry off the queue without blocking; false when none waits.
    bool read(int fd) {
        addr = {};
        iov = {data, sizeof data};
        msg = {};
        msg.msg_name = &addr;
        msg.msg_namelen = sizeof addr;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        return ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0;
    }
};
#endif

} // namespace kw::node
