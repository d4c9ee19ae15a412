// The relay end to end: a real kwserver that issues TURN REST credentials, a real coturn on
// 127.0.0.1, and two nodes whose direct pairs cannot work (each reaches the server through a
// forwarder that passes only the server's answers, and offers no host address), so that the
// path must go through the relay after P2PTryTime. And the honest verdict when no relay helps.
#include "coturn_process.h"
#include "two_peers.h"
#include "udp_forwarder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace kw::itest;
using kw::test::CoturnProcess;
using kw::test::KwServerProcess;
using kw::test::TempDir;

std::string relayCfg(int port) {
    return "(Relay0){(Type){0}(Load){0}(Addr){127.0.0.1:" + std::to_string(port) + "}}";
}

// A node that the server sees only through a forwarder: its observed address drops everything
// but the server's answers, and it lists no address of its own.
NodeOptions hiddenNode(const UdpForwarder& forwarder, const std::string& relay) {
    NodeOptions o;
    o.serverAddr = forwarder.address();
    o.local = "Addr=0:0:0:0.0.0.0:0:0";
    o.relay = relay;
    return o;
}

std::string writeSecret(const TempDir& dir, const std::string& secret) {
    const std::string file = dir.file("turn-secret");
    std::ofstream(file) << secret << "\n";
    return file;
}

TEST(Relay, PeersWithoutADirectPairMeetThroughCoturn) {
    if (!CoturnProcess::installed())
        GTEST_SKIP() << "needs turnserver from Debian's coturn package";
    CoturnProcess coturn;
    ASSERT_TRUE(coturn.running()) << coturn.log();
    TempDir dir;
    KwServerProcess server({"--turn-secret-file", writeSecret(dir, coturn.secret())});
    ASSERT_TRUE(server.running());
    UdpForwarder toServerA(server.port()), toServerB(server.port());
    TestNode alice(hiddenNode(toServerA, relayCfg(coturn.port())));
    TestNode bob(hiddenNode(toServerB, relayCfg(coturn.port())));
    PairUp up;
    ASSERT_TRUE(connectPair(alice, bob, {}, &up)) << coturn.log();
    EXPECT_EQ(up.aliceSawBob.data.rfind("(Action){1}(Path){relay}(Addr){127.0.0.1:", 0), 0u)
        << up.aliceSawBob.data;
    EXPECT_NE(up.bobSawAlice.data.find("(Path){relay}"), std::string::npos) << up.bobSawAlice.data;
    for (int i = 0; i < 3; ++i) {
        const std::string param = "r" + std::to_string(i);
        ASSERT_EQ(alice.ping("bob", param, 2000), 0);
        auto reply = alice.recorder().waitForReply(param, 5s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->code, 0u) << reply->data;
        EXPECT_NE(reply->data.find("(Path){relay}"), std::string::npos) << reply->data;
    }
    EXPECT_GT(countLogLines("Relayed path to bob is up between"), 0) << capturedLog();
    EXPECT_EQ(capturedLog().find(coturn.secret()), std::string::npos) << "no secret in a log line";
}

struct NoPathCase {
    const char* name;
    bool relayConfigured; // RelayCfg names a port where no TURN server runs
    const char* reasonPiece;
};

void PrintTo(const NoPathCase& c, std::ostream* os) { *os << c.name; }

class NoPath : public ::testing::TestWithParam<NoPathCase> {};

TEST_P(NoPath, TheApplicationIsToldWhyAndPingsFail) {
    const auto& c = GetParam();
    TempDir dir;
    KwServerProcess server({"--turn-secret-file", writeSecret(dir, "unused-secret")});
    ASSERT_TRUE(server.running());
    UdpForwarder toServerA(server.port()), toServerB(server.port());
    // A relay address that nothing binds, so that the relay's failure is the port unreachable.
    const int deadPort = freeUdpPort();
    const std::string relay = c.relayConfigured ? relayCfg(deadPort) : "";
    TestNode alice(hiddenNode(toServerA, relay));
    TestNode bob(hiddenNode(toServerB, relay));
    ASSERT_EQ(bob.login("bob", "")->code, 0u);
    ASSERT_EQ(alice.login("alice", "")->code, 0u);
    ASSERT_NE(alice.node()->AddObject("bob", "KW_CLASS_Peer", "", 0x10000), 0u);

    auto down = alice.recorder().waitForAction("bob", "0", 15s);
    ASSERT_TRUE(down.has_value()) << capturedLog();
    EXPECT_EQ(down->data.rfind("(Action){0}(Reason){no reply from any of bob's 1 direct "
                               "candidates within 1 s, and ",
                               0),
              0u)
        << down->data;
    std::string piece = c.reasonPiece;
    if (c.relayConfigured)
        piece += "127.0.0.1:" + std::to_string(deadPort) +
                 " is unreachable: the network reports that nothing listens there";
    EXPECT_NE(down->data.find(piece), std::string::npos) << down->data;
    EXPECT_GT(countLogLines("No path to bob: no reply from any of bob's"), 0);
    ASSERT_EQ(alice.ping("bob", "nopath", 1000), 0);
    auto reply = alice.recorder().waitForReply("nopath", 5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, 11u) << "no path: Network";
}

INSTANTIATE_TEST_SUITE_P(Table, NoPath,
                         ::testing::Values(NoPathCase{"NoRelayConfigured", false,
                                                      "no TURN relay is configured"},
                                           NoPathCase{"RelayNotRunning", true, "relay "}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
