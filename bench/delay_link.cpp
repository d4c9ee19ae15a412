/*
 * Runs a single thread that forwards UDP both ways between nodes and a server. A datagram read on
 * the front socket goes straight out through the sending node's own back socket. One read on a
 * back socket is queued with a due time and later leaves by the front socket, so nodes see replies
 * come from the address they send to. The maps and the queue need no lock because the constructor
 * starts the thread last and the destructor joins it before touching them.
 */
#include "delay_link.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kw::bench {
namespace {

// A socket on 127.0.0.1 with a port the system chose; -1 if there is none.
int boundSocket(int& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the system choose; getsockname() then overwrites a with the port it picked.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// The port fills the low 16 bits below the shifted address, so two different senders never share a
// key. Both stay in network byte order.
std::uint64_t keyOf(const sockaddr_in& a) {
    return (std::uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port;
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

} // namespace

DelayLink::DelayLink(int serverPort, std::chrono::microseconds delay) : m_delay(delay) {
    m_front = boundSocket(m_port);
    if (m_front < 0) throw std::runtime_error("cannot bind a forwarding socket on 127.0.0.1");
    m_server.sin_family = AF_INET;
    m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_server.sin_port = htons(static_cast<std::uint16_t>(serverPort));
    m_thread = std::thread([this] { run(); });
}

DelayLink::~DelayLink() {
    // run() sees the flag within about 20 ms, its longest wait. Datagrams still held are dropped.
    m_stop.store(true);
    m_thread.join();
    for (auto& [fd, node] : m_nodes) ::close(fd);
    ::close(m_front);
}

void DelayLink::fromNode(const sockaddr_in& node, const std::vector<std::uint8_t>& bytes) {
    auto it = m_backs.find(keyOf(node));
    if (it == m_backs.end()) {
        int port = 0;
        const int back = boundSocket(port);
        if (back < 0) return; // out of sockets: as if lost on the way
        it = m_backs.emplace(keyOf(node), back).first;
        m_nodes[back] = node;
    }
    ::sendto(it->second, bytes.data(), bytes.size(), 0,
             reinterpret_cast<const sockaddr*>(&m_server), sizeof m_server);
}

void DelayLink::releaseDue() {
    const Clock::time_point now = Clock::now();
    while (!m_held.empty() && m_held.front().due <= now) {
        const Held& h = m_held.front();
        ::sendto(m_front, h.bytes.data(), h.bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&h.node), sizeof h.node);
        m_held.pop_front();
    }
}

void DelayLink::run() {
    std::vector<std::uint8_t> datagram;
    while (!m_stop.load()) {
        // Rebuilt on each pass because fromNode() may add a socket, which is polled from the next
        // pass on.
        std::vector<pollfd> fds{{m_front, POLLIN, 0}};
        for (auto& [fd, node] : m_nodes) fds.push_back({fd, POLLIN, 0});
        // Woken when the next held datagram falls due, else now and then to see m_stop.
        auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(20));
        // Due in 5 ms waits 5 ms, due in 50 ms waits 20 ms, and overdue waits 0, since ppoll()
        // rejects a negative timeout.
        if (!m_held.empty())
            wait = std::clamp<std::chrono::nanoseconds>(m_held.front().due - Clock::now(),
                                                        std::chrono::nanoseconds(0), wait);
        const timespec timeout{0, static_cast<long>(wait.count())};
        const int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
        // Comes before the ready check, as a plain timeout is often what signals a due datagram.
        releaseDue();
        if (ready <= 0) continue;
        for (const pollfd& p : fds) {
            if (!(p.revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // Larger than any UDP payload over IPv4, so nothing is truncated.
            datagram.resize(65536);
            const ssize_t n = ::recvfrom(p.fd, datagram.data(), datagram.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            datagram.resize(static_cast<std::size_t>(n));
            if (p.fd == m_front) {
                fromNode(from, datagram);
            } else if (sameAddress(from, m_server)) {
                m_held.push_back({Clock::now() + m_delay, m_nodes[p.fd], datagram});
            }
        }
    }
}

} // namespace kw::bench
