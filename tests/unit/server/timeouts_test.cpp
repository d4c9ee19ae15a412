// The server's own timers on a clock the test moves: half-open sessions go 10 s after their
// handshake, online sessions after 30 s of silence, to the millisecond.
#include "clocked_server.h"
#include "server_fixture.h"

namespace kw::test {
namespace {

using namespace std::chrono_literals;
using proto::MessageType;

enum class Answer { Ack, SessionUnknown, Nothing };

// The answer to a keepalive; other messages of the session before it are skipped.
Answer keepaliveAnswer(UdpSocket& socket, RawSession& session) {
    session.send(proto::encodeEmpty(MessageType::Keepalive));
    for (;;) {
        auto datagram = socket.receive(3s);
        if (!datagram) return Answer::Nothing;
        if (*datagram == proto::buildSessionUnknown(session.serverIndex()))
            return Answer::SessionUnknown;
        Bytes payload;
        if (session.transport().open(*datagram, payload) &&
            proto::messageType(payload) == MessageType::KeepaliveAck)
            return Answer::Ack;
    }
}

// Keepalives are answered, but they do not keep a session that never logged in: 10 s after its
// handshake its packets earn a SessionUnknown hint instead.
TEST(KwServerTimeouts, HalfOpenSessionGoesAfterTenSeconds) {
    ClockedServer server;
    UdpSocket socket;
    RawSession session(socket, server.port());
    ASSERT_TRUE(session.handshake());
    EXPECT_EQ(keepaliveAnswer(socket, session), Answer::Ack);
    server.advance(9999ms);
    EXPECT_EQ(keepaliveAnswer(socket, session), Answer::Ack);
    server.advance(1ms);
    EXPECT_EQ(keepaliveAnswer(socket, session), Answer::SessionUnknown);
}

// A silent online session is dropped after 30 s, and its watchers hear of it; a session that
// spoke 29.999 s after the last time is still there.
TEST(KwServerTimeouts, SilentSessionGoesAfterThirtySeconds) {
    ClockedServer server;
    UdpSocket a, b;
    auto alice = loggedIn(a, server.port(), "alice");
    auto bob = loggedIn(b, server.port(), "bob");
    alice->send(proto::encode(proto::Connect{"bob", true}));
    ASSERT_TRUE(alice->receiveType(MessageType::Intro));
    ASSERT_TRUE(bob->receiveType(MessageType::Intro));

    server.advance(29999ms);
    EXPECT_EQ(keepaliveAnswer(b, *bob), Answer::Ack);
    EXPECT_EQ(keepaliveAnswer(a, *alice), Answer::Ack);
    server.advance(30000ms); // bob said nothing since; alice spoke 30 s ago too
    EXPECT_EQ(keepaliveAnswer(b, *bob), Answer::SessionUnknown);
    EXPECT_EQ(keepaliveAnswer(a, *alice), Answer::SessionUnknown);
}

// The sweep ends silent sessions without any packet of theirs: alice keeps talking, bob does
// not, and alice is told that bob is gone.
TEST(KwServerTimeouts, SweepTellsWatchersOfASilentSession) {
    ClockedServer server;
    UdpSocket a, b;
    auto alice = loggedIn(a, server.port(), "alice");
    auto bob = loggedIn(b, server.port(), "bob");
    alice->send(proto::encode(proto::Connect{"bob", true}));
    ASSERT_TRUE(alice->receiveType(MessageType::Intro));
    server.advance(20s);
    EXPECT_EQ(keepaliveAnswer(a, *alice), Answer::Ack);
    server.advance(10s);
    auto offline = alice->receiveType(MessageType::PeerOffline, 5s); // the next sweep, within 1 s
    ASSERT_TRUE(offline);
    proto::PeerOffline message;
    ASSERT_TRUE(proto::decode(*offline, message));
    EXPECT_EQ(message.user, "bob");
    EXPECT_EQ(keepaliveAnswer(a, *alice), Answer::Ack);
}

} // namespace
} // namespace kw::test
