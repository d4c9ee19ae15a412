/*
 * Carries UDP datagrams both ways between loopback clients and one server port, losing a random
 * share. One thread polls the front socket and a back socket per client: what reaches the front
 * leaves through the sender's back socket, and an answer arriving there returns from the front.
 * Only that thread touches the maps and generator until the destructor joins it, so they need no
 * lock.
 */
#include "lossy_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace kw::itest {
namespace {

int boundSocket(int& port) {
    // Port 0 lets the kernel pick a free port, which getsockname reads back.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

std::uint64_t keyOf(const sockaddr_in& a) {
    // The address sits above the 16 port bits, so different clients never share a key.
    return (std::uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port;
}

} // namespace

LossyRelay::LossyRelay(int serverPort, unsigned dropPercent, std::uint32_t seed)
    : m_dropPercent(dropPercent), m_random(seed) {
    m_front = boundSocket(m_port);
    m_server.sin_family = AF_INET;
    m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_server.sin_port = htons(static_cast<std::uint16_t>(serverPort));
    // Started last, since run() uses the front socket and server address.
    m_thread = std::thread([this] { run(); });
}

LossyRelay::~LossyRelay() {
    m_stop.store(true);
    // Joined before the closes because run() still uses these descriptors.
    m_thread.join();
    for (auto& [fd, client] : m_clients) ::close(fd);
    ::close(m_front);
}

bool LossyRelay::lose() {
    // Draws 0 to 99: at 20 percent, 0 to 19 drop and 20 to 99 pass.
    if (std::uniform_int_distribution<unsigned>(0, 99)(m_random) < m_dropPercent) {
        ++m_dropped;
        return true;
    }
    ++m_forwarded;
    return false;
}

void LossyRelay::run() {
    std::vector<unsigned char> buffer(65536);
    while (!m_stop.load()) {
        // Rebuilt each pass to include back sockets opened during the previous one.
        std::vector<pollfd> fds{{m_front, POLLIN, 0}};
        for (auto& [fd, client] : m_clients) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (const pollfd& p : fds) {
            if (!(p.revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(p.fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            if (p.fd == m_front) {
                auto it = m_backs.find(keyOf(from));
                if (it == m_backs.end()) {
                    int port = 0;
                    // A separate source port lets the server tell clients apart.
                    int back = boundSocket(port);
                    it = m_backs.emplace(keyOf(from), back).first;
                    m_clients[back] = from;
                }
                if (lose()) continue;
                ::sendto(it->second, buffer.data(), static_cast<std::size_t>(n), 0,
                         reinterpret_cast<const sockaddr*>(&m_server), sizeof m_server);
            } else {
                // Only the server's answers go back; nothing else reaches a node this way.
                if (from.sin_port != m_server.sin_port) continue;
                if (lose()) continue;
                const sockaddr_in& client = m_clients[p.fd];
                ::sendto(m_front, buffer.data(), static_cast<std::size_t>(n), 0,
                         reinterpret_cast<const sockaddr*>(&client), sizeof client);
            }
        }
    }
}

} // namespace kw::itest
