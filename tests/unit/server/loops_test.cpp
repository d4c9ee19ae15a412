// kwserver with four event loops (--loops 4: the home loop and three with a socket each),
// against the real program: what crosses from one loop to another. A session's loop is the top
// two bits of its receiver index (1 to 3; server/loop.h),
// and which loop a socket's datagrams reach is the kernel's choice (a hash of the 4-tuple), so
// each case opens sockets until it has what it needs.
#include "server_fixture.h"

#include <set>

namespace kw::test {
namespace {

using proto::MessageType;

constexpr std::size_t kLoops = 4;
const std::vector<std::string> kArgs = {"--loops", std::to_string(kLoops)};

std::size_t loopOf(const RawSession& s) { return s.serverIndex() >> 30; }

Bytes keepalive() { return proto::encodeEmpty(MessageType::Keepalive); }

// The next message for the session that arrives at this socket, opened; nullopt at the
// deadline.
std::optional<Bytes> receiveAt(UdpSocket& socket, RawSession& s, MessageType type) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto datagram = socket.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!datagram) break;
        Bytes payload;
        if (s.transport().open(*datagram, payload) && proto::messageType(payload) == type)
            return payload;
    }
    return std::nullopt;
}

// A node whose NAT gives it a new port eight times: each time its datagrams may reach another
// loop's socket, which hands them to the session's loop, and the session follows it after
// the path check. With three sockets, eight moves all landing on the session's own loop would
// happen once in 6,561 runs.
TEST(KwServerLoops, ASessionFollowsItsNodeFromPortToPort) {
    KwServerProcess server(kArgs);
    UdpSocket first;
    auto session = loggedIn(first, server.port(), "roamer");
    ASSERT_TRUE(session);
    std::vector<std::unique_ptr<UdpSocket>> ports;
    for (int move = 0; move < 8; ++move) {
        SCOPED_TRACE("move " + std::to_string(move));
        ports.push_back(std::make_unique<UdpSocket>());
        UdpSocket& rebound = *ports.back();
        Bytes datagram;
        ASSERT_TRUE(session->transport().seal(keepalive(), datagram));
        rebound.sendTo(server.port(), datagram);
        auto challenge = receiveAt(rebound, *session, MessageType::PathChallenge);
        ASSERT_TRUE(challenge) << server.log();
        proto::PathChallenge c;
        ASSERT_TRUE(proto::decode(*challenge, c));
        ASSERT_TRUE(
            session->transport().seal(proto::encode(proto::PathResponse{c.token}), datagram));
        rebound.sendTo(server.port(), datagram);
        // Moved: a keepalive from the new port is answered there (the first ones may still be
        // answered at the old address until the move is through).
        bool answered = false;
        for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
            ASSERT_TRUE(session->transport().seal(keepalive(), datagram));
            rebound.sendTo(server.port(), datagram);
            answered = receiveAt(rebound, *session, MessageType::KeepaliveAck).has_value();
        }
        EXPECT_TRUE(answered) << server.log();
    }
}

// Logs users in, each from a socket of its own, until two of them have sessions on different
// loops.
struct Pair {
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::unique_ptr<RawSession> a, b;
};
Pair onTwoLoops(int port, const std::string& a, const std::string& b) {
    Pair pair;
    pair.sockets.push_back(std::make_unique<UdpSocket>());
    pair.a = loggedIn(*pair.sockets.back(), port, a);
    for (int i = 0; i < 32 && pair.a; ++i) {
        pair.sockets.push_back(std::make_unique<UdpSocket>());
        auto s = std::make_unique<RawSession>(*pair.sockets.back(), port);
        if (!s->handshake()) break;
        if (loopOf(*s) == loopOf(*pair.a)) continue; // logged in never: it expires
        auto login = s->login(b, "");
        if (login.result && login.result->code == 0) pair.b = std::move(s);
        break;
    }
    return pair;
}

TEST(KwServerLoops, UsersOnDifferentLoopsAreIntroduced) {
    KwServerProcess server(kArgs);
    auto pair = onTwoLoops(server.port(), "alice", "bob");
    ASSERT_TRUE(pair.a && pair.b) << server.log();
    ASSERT_NE(loopOf(*pair.a), loopOf(*pair.b));
    pair.a->send(proto::encode(proto::Connect{"bob", true}));
    auto toAlice = pair.a->receiveType(MessageType::Intro);
    auto toBob = pair.b->receiveType(MessageType::Intro);
    ASSERT_TRUE(toAlice && toBob) << server.log();
    proto::Intro ia, ib;
    ASSERT_TRUE(proto::decode(*toAlice, ia) && proto::decode(*toBob, ib));
    EXPECT_EQ(ia.introId, ib.introId);
    EXPECT_EQ(ia.user, "bob");
    EXPECT_EQ(ib.user, "alice");
    EXPECT_EQ(ia.pairKey, ib.pairKey);
    // And back: bob's going offline reaches alice on her loop.
    pair.b->send(proto::encodeEmpty(MessageType::Logout));
    auto offline = pair.a->receiveType(MessageType::PeerOffline);
    ASSERT_TRUE(offline) << server.log();
}

// Two logins of one user on two loops: the later one wins and the earlier one is told it was
// Replaced; at once (both LoginStarts sent back to back), exactly one of the two is left.
TEST(KwServerLoops, OneLiveSessionPerUserAcrossLoops) {
    KwServerProcess server(kArgs);
    for (const bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "at once" : "one after the other");
        const std::string user = atOnce ? "twice" : "again";
        std::vector<std::unique_ptr<UdpSocket>> sockets;
        std::vector<std::unique_ptr<RawSession>> sessions;
        std::set<std::size_t> loops;
        for (int i = 0; i < 32 && sessions.size() < 2; ++i) {
            sockets.push_back(std::make_unique<UdpSocket>());
            auto s = std::make_unique<RawSession>(*sockets.back(), server.port());
            ASSERT_TRUE(s->handshake());
            if (!loops.insert(loopOf(*s)).second) continue;
            sessions.push_back(std::move(s));
        }
        ASSERT_EQ(sessions.size(), 2u);
        if (atOnce) {
            proto::LoginStart request;
            request.object = "kwConnectSvr";
            request.anonymous = true;
            request.user = user;
            const Bytes start = proto::encode(request);
            for (auto& s : sessions) s->send(start);
            for (auto& s : sessions) {
                auto result = s->receiveType(MessageType::LoginResult);
                proto::LoginResult r;
                ASSERT_TRUE(result && proto::decode(*result, r));
                EXPECT_EQ(r.code, 0);
            }
        } else {
            for (auto& s : sessions) ASSERT_EQ(s->login(user, "").result->code, 0);
        }
        // Each session asks whether it lives: a replaced one has its Replaced before the
        // answer (or gets no answer: its session is gone), the other its KeepaliveAck.
        int replaced = 0, alive = 0;
        for (auto& s : sessions) {
            s->send(keepalive());
            for (;;) {
                auto payload = s->receive(3s);
                if (!payload) break;
                const auto type = proto::messageType(*payload);
                if (type == MessageType::Replaced) {
                    ++replaced; // its keepalive gets a SessionUnknown hint, not Data
                    break;
                }
                if (type == MessageType::KeepaliveAck) {
                    ++alive;
                    break;
                }
            }
        }
        EXPECT_EQ(replaced, 1) << server.log();
        EXPECT_EQ(alive, 1) << server.log();
        if (!atOnce) {
            // One after the other: the first is the one replaced.
            sessions.back()->send(keepalive());
            EXPECT_TRUE(sessions.back()->receiveType(MessageType::KeepaliveAck));
        }
    }
}

// Datagrams dropped on every loop are counted once each in what the operator sees: eight
// sockets (their datagrams spread over the loops), one malformed datagram from each.
TEST(KwServerLoops, TheStatusCountsTheDropsOfEveryLoop) {
    TempDir dir;
    const std::string control = dir.file("control");
    KwServerProcess server(
        {"--loops", std::to_string(kLoops), "--control", control, "--always-cookie"});
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    for (int i = 0; i < 8; ++i) {
        sockets.push_back(std::make_unique<UdpSocket>());
        sockets.back()->sendTo(server.port(), Bytes{0xff, 0xff});
        // Answered after the garbage on the same loop: it has been counted.
        sendMarker(*sockets.back(), server.port(), kMarker);
        ASSERT_TRUE(answersBeforeMarker(*sockets.back(), kMarker));
    }
    std::string output;
    ASSERT_EQ(runKwserver({"status", "--control", control}, "", output), 0) << output;
    EXPECT_NE(output.find("malformed=8"), std::string::npos) << output;
}

} // namespace
} // namespace kw::test
