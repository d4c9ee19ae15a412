/*
 * Moves datagrams between a socket and fixed arrays of kBatch entries, with one system call for
 * many datagrams. receive() overwrites the previous batch, so views from datagram() hold only
 * until the next call. The sending side has its own arrays: queue() copies datagrams in, and
 * flush() sends them and empties the queue.
 */
#include "server/datagram_batch.h"

#include <cerrno>

#include <sys/socket.h>
#include <sys/uio.h>

namespace kw::server {

std::size_t DatagramBatch::receive(int fd, int& errorOut) {
    errorOut = 0;
    std::array<mmsghdr, kBatch> headers{};
    std::array<iovec, kBatch> vectors{};
    for (std::size_t i = 0; i < kBatch; ++i) {
        vectors[i] = {m_slots[i].data(), kSlot};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = m_sources[i].data();
        // The kernel is offered the full capacity, as the sender's address family is not known
        // yet; the resize below sets the length it reports.
        headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(m_sources[i].capacity());
    }
    int got;
    do {
        got = ::recvmmsg(fd, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // EAGAIN only means nothing is waiting, so it gives 0 with errorOut still 0.
        if (errno != EAGAIN && errno != EWOULDBLOCK) errorOut = errno;
        return 0;
    }
    const auto count = static_cast<std::size_t>(got);
    for (std::size_t i = 0; i < count; ++i) {
        m_sources[i].resize(headers[i].msg_hdr.msg_namelen);
        m_sizes[i] = headers[i].msg_len;
        m_truncated[i] = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
    return count;
}

proto::ByteView DatagramBatch::datagram(std::size_t i) const {
    return {m_slots[i].data(), m_sizes[i] < kSlot ? m_sizes[i] : kSlot};
}

bool DatagramBatch::truncated(std::size_t i) const { return m_truncated[i]; }

// After true, flush must run before the next call, which would otherwise index past the arrays.
bool DatagramBatch::queue(proto::ByteView datagram, const asio::ip::udp::endpoint& to) {
    m_out[m_queued].assign(datagram.begin(), datagram.end());
    m_destinations[m_queued] = to;
    return ++m_queued == kBatch;
}

std::size_t DatagramBatch::flush(int fd) {
    std::array<mmsghdr, kBatch> headers{};
    std::array<iovec, kBatch> vectors{};
    for (std::size_t i = 0; i < m_queued; ++i) {
        vectors[i] = {m_out[i].data(), m_out[i].size()};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = m_destinations[i].data();
        headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(m_destinations[i].size());
    }
    // sendmmsg stops at the first datagram it cannot send: that one is counted as refused and
    // the rest go on in the next call, as separate sendto calls would have.
    std::size_t failed = 0;
    // With 5 queued and the third refused, the calls give 2, -1 and 2: done goes 2, 3, 5 and
    // failed ends at 1. EINTR retries without skipping anything.
    std::size_t done = 0;
    while (done < m_queued) {
        const int sent = ::sendmmsg(fd, headers.data() + done,
                                    static_cast<unsigned>(m_queued - done), 0);
        if (sent < 0) {
            if (errno == EINTR) continue;
            ++failed;
            ++done;
        } else {
            done += static_cast<std::size_t>(sent);
        }
    }
    m_queued = 0;
    return failed;
}

} // namespace kw::server
