// A node that loses its server for longer than its own silence limit (15 s) but shorter than
// the server's (30 s) logs in again while the server still holds its old session. That login
// resumes the session: nobody is told the node went away, and the direct peer path, which
// never depended on the server, carries pings all the while.
#include "proto/packet.h"
#include "two_peers.h"
#include "udp_forwarder.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace kw::itest;
using kw::test::KwServerProcess;

// Alice's uplink to the server, through a forwarder that lets no peer in: setDropping(true)
// cuts both directions, as a dead uplink would.
class Uplink {
public:
    explicit Uplink(int serverPort)
        : m_forwarder(serverPort, [this](Toward toward, kw::proto::Bytes& datagram) {
              if (!m_dropping) return true;
              if (toward == Toward::Server &&
                  kw::proto::packetType(datagram) == kw::proto::PacketType::ServerInit)
                  ++m_handshakesDropped;
              return false;
          }) {}
    std::string address() const { return m_forwarder.address(); }
    void setDropping(bool drop) { m_dropping = drop; }
    // ServerInit packets (a new handshake) that the node sent while traffic was dropped.
    int handshakesDropped() const { return m_handshakesDropped.load(); }

private:
    std::atomic<bool> m_dropping{false};
    std::atomic<int> m_handshakesDropped{0};
    UdpForwarder m_forwarder; // last: its thread stops before the members it reads go away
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
    kw::test::TempDir dir;
    const std::string control = dir.file("control");
    KwServerProcess server({"--control", control});
    ASSERT_TRUE(server.running());
    Uplink uplink(server.port());
    Recorder aliceRec, bobRec;
    PingChain aliceChain, bobChain;
    aliceChain.attach(aliceRec, "bob");
    bobChain.attach(bobRec, "alice");
    TestNode alice({uplink.address()}, &aliceRec);
    TestNode bob({server.address()}, &bobRec);
    aliceChain.node = &alice;
    bobChain.node = &bob;
    ASSERT_TRUE(connectPair(alice, bob, {.bobAsksForAlice = true}));
    // The server sees alice at the forwarder, which lets no peer in: bob reaches her only through
    // her local candidate.
    ASSERT_TRUE(
        kw::test::waitFor([&] { return aliceChain.good.load() >= 3 && bobChain.good.load() >= 3; },
                          15s))
        << "the direct path never carried pings both ways";

    uplink.setDropping(true);
    const int aliceBefore = aliceChain.good.load(), bobBefore = bobChain.good.load();
    // Longer than the node's 15 s silence limit, shorter than the server's 30 s: a fixed
    // outage is the fault under test, not a wait for a condition.
    std::this_thread::sleep_for(17s);
    const bool pingsDuringOutage = aliceChain.good.load() >= aliceBefore + 10 &&
                                   bobChain.good.load() >= bobBefore + 10;
    const int handshakesDropped = uplink.handshakesDropped();
    uplink.setDropping(false);

    // Logins the server answered with success: alice's, bob's, and alice's login again.
    std::string report;
    const bool again = waitForStatus(
        control, [](const std::string& r) { return loginsCounted(r, 0) >= 3; }, 15s, report);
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
    EXPECT_TRUE(again) << "alice did not log in again by herself\n" << report;
    EXPECT_TRUE(resumed) << server.log();
    EXPECT_EQ(server.log().find("replaced alice"), std::string::npos) << server.log();
    EXPECT_TRUE(goingOn) << "pings stopped after the login again";
    EXPECT_EQ(aliceChain.bad.load(), 0);
    EXPECT_EQ(bobChain.bad.load(), 0);
    EXPECT_EQ(downReports(aliceRec), 0) << "alice reported the path to bob down";
    EXPECT_EQ(downReports(bobRec), 0) << "bob reported the path to alice down";
    EXPECT_FALSE(alice.recorder().waitForAction("kwConnectSvr", "0", 0ms))
        << "alice's application was told that her login ended";

    // The resumed session is alice's: the server still introduces her through it.
    TestNode carol({server.address()});
    ASSERT_EQ(carol.login("carol", "")->code, 0u);
    ASSERT_NE(alice.node()->AddObject("carol", "KW_CLASS_Peer", "", 0x10000), 0u);
    EXPECT_TRUE(alice.recorder().waitForAction("carol", "1", 10s));
}

} // namespace
