/*
 * Relays bytes between clients of a loopback port and one local target port, on a single thread
 * that also opens and closes the connections. The constructor listens before it starts the thread,
 * so the port is known once it returns. From then on other threads steer the loop only through two
 * atomic flags, read again on each pass; an idle pass lasts about 20 ms. The list of connections
 * belongs to that thread until the destructor has joined it.
 */
#include "tests/cluster/tcp_cut.h"

#include <cstdint>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kw::test {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool writeAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

TcpCut::TcpCut(int targetPort) : m_target(targetPort) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_listen, 16) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("the proxy cannot listen");
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
}

TcpCut::~TcpCut() {
    m_stop = true;
    m_thread.join();
    closeAll();
    ::close(m_listen);
}

void TcpCut::closeAll() {
    for (auto [client, server] : m_pairs) {
        ::close(client);
        ::close(server);
    }
    m_pairs.clear();
}

void TcpCut::accept() {
    const int client = ::accept(m_listen, nullptr, nullptr);
    if (client < 0) return;
    // The kernel completes the handshake on a listening socket by itself, so a client is turned
    // away by taking its connection and closing it at once.
    if (m_cut) {
        ::close(client);
        return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = loopback(m_target);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to)) {
        ::close(client);
        if (server >= 0) ::close(server);
        return;
    }
    m_pairs.emplace_back(client, server);
}

void TcpCut::run() {
    char buffer[65536];
    while (!m_stop) {
        if (m_cut) closeAll();
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
        for (auto [client, server] : m_pairs) {
            fds.push_back({client, POLLIN, 0});
            fds.push_back({server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        std::vector<std::size_t> broken;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // fds[0] is the listener, so pair k sits at 2k + 1 and 2k + 2: entries 3 and 4 both
            // give pair 1. Broken pairs are only noted here, as erasing one now would shift this
            // mapping.
            const auto& pair = m_pairs[(i - 1) / 2];
            const int to = fds[i].fd == pair.first ? pair.second : pair.first;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !writeAll(to, buffer, n)) broken.push_back((i - 1) / 2);
        }
        // Going from the highest index down keeps the lower ones valid while erasing. A pair is
        // noted twice when both its ends fail: 0, 0, 2 is walked as 2, 0, 0 and the second 0 is
        // skipped.
        for (auto it = broken.rbegin(); it != broken.rend(); ++it) {
            if (it != broken.rbegin() && *it == *(it - 1)) continue;
            ::close(m_pairs[*it].first);
            ::close(m_pairs[*it].second);
            m_pairs.erase(m_pairs.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        if (fds[0].revents & POLLIN) accept();
    }
}

} // namespace kw::test
