#include "udp_forwarder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <stdexcept>

namespace kw::itest {
namespace {

// A socket on 127.0.0.1 with a port the system chose; -1 if there is none.
int boundSocket(int& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

std::uint64_t keyOf(const sockaddr_in& a) {
    return (std::uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port;
}

} // namespace

UdpForwarder::UdpForwarder(int serverPort, Hook hook) : m_hook(std::move(hook)) {
    m_front = boundSocket(m_port);
    if (m_front < 0) throw std::runtime_error("cannot bind a forwarding socket on 127.0.0.1");
    m_server.sin_family = AF_INET;
    m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_server.sin_port = htons(static_cast<std::uint16_t>(serverPort));
    m_thread = std::thread([this] { run(); });
}

UdpForwarder::~UdpForwarder() {
    m_stop.store(true);
    m_thread.join();
    for (auto& [fd, node] : m_nodes) ::close(fd);
    ::close(m_front);
}

bool UdpForwarder::sendToNode(const std::vector<std::uint8_t>& datagram) {
    std::lock_guard<std::mutex> lock(m_lastMutex);
    if (!m_haveLast) return false;
    return ::sendto(m_front, datagram.data(), datagram.size(), 0,
                    reinterpret_cast<const sockaddr*>(&m_last),
                    sizeof m_last) == static_cast<ssize_t>(datagram.size());
}

bool UdpForwarder::pass(Toward toward, std::vector<std::uint8_t>& datagram) {
    const bool on = !m_hook || m_hook(toward, datagram);
    ++(on ? m_forwarded : m_dropped);
    return on;
}

void UdpForwarder::run() {
    std::vector<std::uint8_t> datagram;
    while (!m_stop.load()) {
        std::vector<pollfd> fds{{m_front, POLLIN, 0}};
        for (auto& [fd, node] : m_nodes) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (const pollfd& p : fds) {
            if (!(p.revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            datagram.resize(65536);
            ssize_t n = ::recvfrom(p.fd, datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            datagram.resize(static_cast<std::size_t>(n));
            if (p.fd == m_front) {
                auto it = m_backs.find(keyOf(from));
                if (it == m_backs.end()) {
                    int port = 0;
                    const int back = boundSocket(port);
                    if (back < 0) continue; // out of sockets: as if lost on the way
                    it = m_backs.emplace(keyOf(from), back).first;
                    m_nodes[back] = from;
                }
                {
                    std::lock_guard<std::mutex> lock(m_lastMutex);
                    m_last = from;
                    m_haveLast = true;
                }
                if (!pass(Toward::Server, datagram)) continue;
                ::sendto(it->second, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&m_server), sizeof m_server);
            } else {
                // Only the server's answers go back: a peer probing the address that the
                // server saw is filtered, as by the NAT this stands for.
                if (from.sin_addr.s_addr != m_server.sin_addr.s_addr ||
                    from.sin_port != m_server.sin_port)
                    continue;
                if (!pass(Toward::Node, datagram)) continue;
                const sockaddr_in& node = m_nodes[p.fd];
                ::sendto(m_front, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&node), sizeof node);
            }
        }
    }
}

UdpForwarder::Hook randomLoss(unsigned percent, std::uint32_t seed) {
    auto random = std::make_shared<std::mt19937>(seed);
    return [percent, random](Toward, std::vector<std::uint8_t>&) {
        return std::uniform_int_distribution<unsigned>(0, 99)(*random) >= percent;
    };
}

} // namespace kw::itest
