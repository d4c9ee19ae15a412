// An attacker on the path between a node and a real kwserver forges the clear SessionUnknown
// hint for the node's session, over and over. The node checks each claim on the encrypted
// session, the real server answers, and the session stays: no new handshake, no login again,
// nothing for the application.
#include "harness.h"
#include "proto/packet.h"
#include "tests/support/kwserver_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace {

using namespace kw::itest;
using kw::test::KwServerProcess;

// Forwards between one node and the server, as a router on the path would, and can send the
// node datagrams of its own from the server's address as the node sees it.
class OnPathForger {
public:
    explicit OnPathForger(int serverPort) {
        m_server.sin_family = AF_INET;
        m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_server.sin_port = htons(static_cast<std::uint16_t>(serverPort));
        m_nodeSide = bound();
        m_serverSide = bound();
        m_thread = std::thread([this] { run(); });
    }
    ~OnPathForger() {
        m_stop = true;
        m_thread.join();
        ::close(m_nodeSide);
        ::close(m_serverSide);
    }
    OnPathForger(const OnPathForger&) = delete;
    OnPathForger& operator=(const OnPathForger&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(portOf(m_nodeSide)); }
    // The server's index of the node's session, read from the node's Data packets; 0 until one
    // has passed.
    std::uint32_t sessionIndex() const { return m_index.load(); }
    int handshakesFromNode() const { return m_handshakes.load(); }
    void forgeSessionUnknown() {
        const kw::proto::Bytes hint = kw::proto::buildSessionUnknown(m_index.load());
        std::lock_guard<std::mutex> lock(m_mutex);
        ::sendto(m_nodeSide, hint.data(), hint.size(), 0, reinterpret_cast<sockaddr*>(&m_node),
                 sizeof m_node);
    }

private:
    static int bound() {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("cannot bind a forwarding socket on 127.0.0.1");
        return fd;
    }
    static int portOf(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    void run() {
        std::uint8_t buf[2048];
        pollfd fds[2] = {{m_nodeSide, POLLIN, 0}, {m_serverSide, POLLIN, 0}};
        while (!m_stop) {
            if (::poll(fds, 2, 50) <= 0) continue;
            for (int side = 0; side < 2; ++side) {
                if (!(fds[side].revents & POLLIN)) continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(fds[side].fd, buf, sizeof buf, 0,
                                       reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                const kw::proto::ByteView datagram(buf, static_cast<std::size_t>(n));
                std::lock_guard<std::mutex> lock(m_mutex);
                if (side == 0) {
                    m_node = from;
                    m_haveNode = true;
                    const auto type = kw::proto::packetType(datagram);
                    if (type == kw::proto::PacketType::ServerInit) ++m_handshakes;
                    if (type == kw::proto::PacketType::Data)
                        m_index = kw::proto::receiverIndex(datagram).value_or(0);
                    ::sendto(m_serverSide, buf, datagram.size(), 0,
                             reinterpret_cast<const sockaddr*>(&m_server), sizeof m_server);
                } else if (m_haveNode) {
                    ::sendto(m_nodeSide, buf, datagram.size(), 0,
                             reinterpret_cast<const sockaddr*>(&m_node), sizeof m_node);
                }
            }
        }
    }

    sockaddr_in m_server{};
    std::mutex m_mutex;         // m_node, m_haveNode and the node-side socket's sends
    sockaddr_in m_node{};
    bool m_haveNode = false;
    int m_nodeSide = -1;
    int m_serverSide = -1;
    std::atomic<std::uint32_t> m_index{0};
    std::atomic<int> m_handshakes{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(ForgedHint, SessionUnknownFromThePathDoesNotEndTheSession) {
    KwServerProcess server;
    ASSERT_TRUE(server.running());
    OnPathForger path(server.port());
    resetLog();
    TestNode alice({path.address()});
    ASSERT_TRUE(alice.started());
    ASSERT_EQ(alice.login("alice", "")->code, 0u);
    ASSERT_TRUE(kw::test::waitFor([&] { return path.sessionIndex() != 0; }, 10s))
        << "no Data packet of the node passed";
    const std::size_t calls = alice.recorder().size();
    const int handshakes = path.handshakesFromNode();

    // The attack: a forged hint every 100 ms for 3 s, each the one that used to work.
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
        path.forgeSessionUnknown();
        std::this_thread::sleep_for(100ms);
    }
    // Each check the node made was answered by the real server on the session.
    EXPECT_TRUE(kw::test::waitFor([] { return countLogLines("the session is kept") >= 1; }, 5s))
        << capturedLog();
    // At most one check a second: after a hint proves false, the node ignores hints for 1 s.
    EXPECT_LE(countLogLines("asking it on the encrypted session"), 4) << capturedLog();
    EXPECT_EQ(countLogLines("Logged in again"), 0) << capturedLog();
    EXPECT_EQ(path.handshakesFromNode(), handshakes) << "the node started a new handshake";
    EXPECT_EQ(alice.recorder().size(), calls);
    EXPECT_EQ(server.log().find("resumed alice"), std::string::npos) << server.log();
}

} // namespace
