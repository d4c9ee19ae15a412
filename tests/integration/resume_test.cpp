// A node that loses its server for longer than its own silence limit (15 s) but shorter than
// the server's (30 s) logs in again while the server still holds its old session. That login
// resumes the session: nobody is told the node went away, and the direct peer path, which
// never depended on the server, carries pings all the while.
#include "two_peers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace {

using namespace kw::itest;
using kw::test::KwServerProcess;

// Stands between one node and the server like an address-restricted NAT: the node talks to
// `port()`, the server sees the relay's other socket, and only the server's datagrams come
// back through it. setDropping(true) cuts both directions, as a dead uplink would.
class UdpRelay {
public:
    explicit UdpRelay(int serverPort) {
        m_server.sin_family = AF_INET;
        m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_server.sin_port = htons(static_cast<std::uint16_t>(serverPort));
        m_nodeSide = bound();
        m_serverSide = bound();
        m_thread = std::thread([this] { run(); });
    }
    ~UdpRelay() {
        m_stop = true;
        m_thread.join();
        ::close(m_nodeSide);
        ::close(m_serverSide);
    }
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(portOf(m_nodeSide)); }
    void setDropping(bool drop) { m_dropping = drop; }
    // ServerInit packets (a new handshake) that the node sent while traffic was dropped.
    int handshakesDropped() const { return m_handshakesDropped.load(); }

private:
    static int bound() {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("cannot bind a relay socket on 127.0.0.1");
        return fd;
    }
    static int portOf(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    static bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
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
                if (n <= 0) continue;  // an ICMP error from an earlier send
                const bool fromNode = side == 0;
                if (fromNode) {
                    m_node = from;
                    m_haveNode = true;
                } else if (!sameAddress(from, m_server) || !m_haveNode) {
                    continue;  // e.g. a peer probing the observed address: filtered
                }
                if (m_dropping) {
                    if (fromNode && buf[0] == 1) ++m_handshakesDropped;
                    continue;
                }
                const sockaddr_in& to = fromNode ? m_server : m_node;
                ::sendto(fromNode ? m_serverSide : m_nodeSide, buf, static_cast<std::size_t>(n),
                         0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
        }
    }

    sockaddr_in m_server{};
    sockaddr_in m_node{};     // relay thread only
    bool m_haveNode = false;  // relay thread only
    int m_nodeSide = -1;
    int m_serverSide = -1;
    std::atomic<bool> m_dropping{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_handshakesDropped{0};
    std::thread m_thread;
};

// Pings `peer` back to back from inside the node's handler, counting the answers.
struct PingChain {
    std::atomic<bool> running{true};
    std::atomic<int> good{0}, bad{0};
    TestNode* node = nullptr;
    std::string peer;

    void attach(Recorder& recorder, const std::string& to) {
        peer = to;
        recorder.onCall = [this](const Call& c) {
            bool connected = !c.isReply && c.object == peer && c.data.rfind("(Action){1}", 0) == 0;
            bool pong = c.isReply && c.extra == "chain";
            if (pong) ++(c.code == 0 ? good : bad);
            if (pong) std::this_thread::sleep_for(100ms);
            if ((connected || pong) && running.load() && node) node->ping(peer, "chain", 1000);
        };
    }
};

int downReports(const Recorder& recorder) {
    int n = 0;
    for (const Call& c : recorder.calls()) n += !c.isReply && c.data.rfind("(Action){0}", 0) == 0;
    return n;
}

TEST(Resume, ServerSilenceLongerThanTheNodesLimitKeepsPeersUp) {
    KwServerProcess server;
    ASSERT_TRUE(server.running());
    UdpRelay relay(server.port());
    Recorder aliceRec, bobRec;
    PingChain aliceChain, bobChain;
    aliceChain.attach(aliceRec, "bob");
    bobChain.attach(bobRec, "alice");
    TestNode alice({relay.address()}, &aliceRec);
    TestNode bob({server.address()}, &bobRec);
    aliceChain.node = &alice;
    bobChain.node = &bob;
    ASSERT_TRUE(connectPair(alice, bob, {.bobAsksForAlice = true}));
    // The server sees alice at the relay, which lets no peer in: bob reaches her only through
    // her local candidate.
    ASSERT_TRUE(kw::test::waitFor(
        [&] { return aliceChain.good.load() >= 3 && bobChain.good.load() >= 3; }, 15s))
        << "the direct path never carried pings both ways";

    relay.setDropping(true);
    const int aliceBefore = aliceChain.good.load(), bobBefore = bobChain.good.load();
    // Longer than the node's 15 s silence limit, shorter than the server's 30 s: a fixed
    // outage is the fault under test, not a wait for a condition.
    std::this_thread::sleep_for(17s);
    const bool pingsDuringOutage =
        aliceChain.good.load() >= aliceBefore + 10 && bobChain.good.load() >= bobBefore + 10;
    const int handshakesDropped = relay.handshakesDropped();
    relay.setDropping(false);

    const bool again = kw::test::waitFor([] { return countLogLines("Logged in again") >= 1; }, 15s);
    const bool resumed = server.waitForLog("resumed alice", 5s);
    const int aliceAfter = aliceChain.good.load(), bobAfter = bobChain.good.load();
    const bool goingOn = kw::test::waitFor(
        [&] {
            return aliceChain.good.load() >= aliceAfter + 5 && bobChain.good.load() >= bobAfter + 5;
        },
        10s);
    aliceChain.running = false;
    bobChain.running = false;

    EXPECT_GE(handshakesDropped, 1) << "alice never noticed that the server went silent";
    EXPECT_TRUE(pingsDuringOutage) << "pings stopped while the server was cut off";
    EXPECT_TRUE(again) << "alice did not log in again by herself";
    EXPECT_TRUE(resumed) << server.log();
    EXPECT_EQ(server.log().find("replaced alice"), std::string::npos) << server.log();
    EXPECT_TRUE(goingOn) << "pings stopped after the login again";
    EXPECT_EQ(aliceChain.bad.load(), 0);
    EXPECT_EQ(bobChain.bad.load(), 0);
    EXPECT_EQ(downReports(aliceRec), 0) << "alice reported the path to bob down";
    EXPECT_EQ(downReports(bobRec), 0) << "bob reported the path to alice down";
    EXPECT_EQ(countLogLines("logged in elsewhere"), 0) << capturedLog();

    // The resumed session is alice's: the server still introduces her through it.
    TestNode carol({server.address()});
    ASSERT_EQ(carol.login("carol", "")->code, 0u);
    ASSERT_NE(alice.node()->AddObject("carol", "KW_CLASS_Peer", "", 0x10000), 0u);
    EXPECT_TRUE(alice.recorder().waitForAction("carol", "1", 10s));
}

} // namespace
