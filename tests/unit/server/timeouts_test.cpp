// The server's own timers: half-open sessions go 10 s after their handshake, online sessions
// after 30 s of silence. These tests wait for those times, so they take about 45 s in all.
#include "server_fixture.h"

namespace kw::test {
namespace {

using proto::MessageType;

// Keepalives are answered, but they do not keep a session that never logged in: 10 s after its
// handshake its packets earn a SessionUnknown hint instead.
TEST(KwServerTimeouts, HalfOpenSessionGoesAfterTenSeconds) {
    KwServerProcess server;
    UdpSocket socket;
    RawSession session(socket, server.port());
    ASSERT_TRUE(session.handshake());
    const auto start = std::chrono::steady_clock::now();
    bool acked = false, gone = false;
    auto nextSend = start;
    while (!gone && std::chrono::steady_clock::now() - start < 20s) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextSend) {
            session.send(proto::encodeEmpty(MessageType::Keepalive)); // one every 500 ms
            nextSend = now + 500ms;
        }
        auto datagram = socket.receive(
            std::chrono::duration_cast<std::chrono::milliseconds>(nextSend - now));
        if (!datagram) continue;
        Bytes payload;
        if (*datagram == proto::buildSessionUnknown(session.serverIndex()))
            gone = true;
        else if (session.transport().open(*datagram, payload))
            acked = acked || proto::messageType(payload) == MessageType::KeepaliveAck;
    }
    EXPECT_TRUE(acked);
    EXPECT_TRUE(gone);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
}

// A silent online session is dropped after 30 s, and its watchers hear of it.
TEST(KwServerTimeouts, SilentSessionGoesAfterThirtySeconds) {
    KwServerProcess server;
    UdpSocket a, b;
    auto alice = loggedIn(a, server.port(), "alice");
    auto bob = loggedIn(b, server.port(), "bob");
    alice->send(proto::encode(proto::Connect{"bob", true}));
    ASSERT_TRUE(alice->receiveType(MessageType::Intro));
    const auto start = std::chrono::steady_clock::now();
    std::optional<Bytes> offline;
    while (!offline && std::chrono::steady_clock::now() - start < 45s) {
        alice->send(proto::encodeEmpty(MessageType::Keepalive)); // alice stays, bob is silent
        offline = alice->receiveType(MessageType::PeerOffline, 2s);
    }
    ASSERT_TRUE(offline);
    proto::PeerOffline message;
    ASSERT_TRUE(proto::decode(*offline, message));
    EXPECT_EQ(message.user, "bob");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
    EXPECT_TRUE(server.waitForLog("timeout bob"));
    // alice, who kept talking, is still there.
    alice->send(proto::encodeEmpty(MessageType::Keepalive));
    EXPECT_TRUE(alice->receiveType(MessageType::KeepaliveAck));
}

} // namespace
} // namespace kw::test
