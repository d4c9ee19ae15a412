// Datagrams in batches on the server's socket: recvmmsg(2) reads up to kBatch of them in one
// system call, and the answers that handling them produces go out together with sendmmsg(2).
// Under load the server makes two system calls per batch instead of two per datagram.
#pragma once

#include "proto/crypto.h"

#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kw::server {

class DatagramBatch {
public:
    static constexpr std::size_t kBatch = 32;
    // Larger than any datagram the protocol allows, so an oversized one is still seen whole
    // enough to be counted as such (MSG_TRUNC marks the rest).
    static constexpr std::size_t kSlot = 2048;

    // Reads what is waiting on the non-blocking socket fd, at most kBatch datagrams; the number
    // read (0 when nothing waits). errorOut is set for a pending socket error (an ICMP report
    // for an earlier send), which says nothing about the datagrams still to come.
    std::size_t receive(int fd, int& errorOut);
    proto::ByteView datagram(std::size_t i) const;
    // True when the datagram was longer than its slot.
    bool truncated(std::size_t i) const;
    const asio::ip::udp::endpoint& source(std::size_t i) const { return m_sources[i]; }

    // Queues a datagram for flush; true when the queue is full and should be flushed now.
    bool queue(proto::ByteView datagram, const asio::ip::udp::endpoint& to);
    bool pending() const { return m_queued != 0; }
    // Sends everything queued; the number of datagrams the kernel refused.
    std::size_t flush(int fd);

private:
    std::array<std::array<std::uint8_t, kSlot>, kBatch> m_slots{};
    std::array<asio::ip::udp::endpoint, kBatch> m_sources{};
    std::array<std::size_t, kBatch> m_sizes{};
    std::array<bool, kBatch> m_truncated{};

    std::array<proto::Bytes, kBatch> m_out{};
    std::array<asio::ip::udp::endpoint, kBatch> m_destinations{};
    std::size_t m_queued = 0;
};

} // namespace kw::server
