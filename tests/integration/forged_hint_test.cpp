// An attacker on the path between a node and a real kwserver forges the clear SessionUnknown
// hint for the node's session, over and over. The node checks each claim on the encrypted
// session, the real server answers, and the session stays: no new handshake, no login again,
// nothing for the application.
#include "harness.h"
#include "proto/packet.h"
#include "tests/support/kwserver_process.h"
#include "udp_forwarder.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace kw::itest;
using kw::test::KwServerProcess;

// On the path between one node and the server, as a router would be: it forwards, reads the
// node's packets, and can send the node datagrams of its own from the server's address as the
// node sees it.
class OnPathForger {
public:
    explicit OnPathForger(int serverPort)
        : m_forwarder(serverPort, [this](Toward toward, kw::proto::Bytes& datagram) {
              if (toward != Toward::Server) return true;
              const auto type = kw::proto::packetType(datagram);
              if (type == kw::proto::PacketType::ServerInit) ++m_handshakes;
              if (type == kw::proto::PacketType::Data)
                  m_index = kw::proto::receiverIndex(datagram).value_or(0);
              return true;
          }) {}

    std::string address() const { return m_forwarder.address(); }
    // The server's index of the node's session, read from the node's Data packets; 0 until one
    // has passed.
    std::uint32_t sessionIndex() const { return m_index.load(); }
    int handshakesFromNode() const { return m_handshakes.load(); }
    bool forgeSessionUnknown() {
        return m_forwarder.sendToNode(kw::proto::buildSessionUnknown(m_index.load()));
    }

private:
    std::atomic<std::uint32_t> m_index{0};
    std::atomic<int> m_handshakes{0};
    UdpForwarder m_forwarder; // last: its thread stops before the members it writes go away
};

TEST(ForgedHint, SessionUnknownFromThePathDoesNotEndTheSession) {
    kw::test::TempDir dir;
    const std::string control = dir.file("control");
    KwServerProcess server({"--control", control});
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
        ASSERT_TRUE(path.forgeSessionUnknown());
        std::this_thread::sleep_for(100ms);
    }
    // Each check the node made was answered by the real server on the session.
    EXPECT_TRUE(kw::test::waitFor([] { return countLogLines("the session is kept") >= 1; }, 5s))
        << capturedLog();
    // At most one check a second: after a hint proves false, the node ignores hints for 1 s.
    EXPECT_LE(countLogLines("asking it on the encrypted session"), 4) << capturedLog();
    EXPECT_EQ(path.handshakesFromNode(), handshakes) << "the node started a new handshake";
    EXPECT_EQ(alice.recorder().size(), calls);
    // The server answered one login, the first: alice never logged in again, nor resumed.
    const std::string report = statusReport(control);
    EXPECT_EQ(loginsCounted(report, 0), 1u) << report;
    EXPECT_TRUE(listedOnline(report, "alice")) << report;
}

} // namespace
