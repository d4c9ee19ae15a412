// kwserver with four event loops (--loops 4: the home loop and three with a socket each),
// against the real program: what crosses from one loop to another. A session's loop is the top
// two bits of its receiver index (1 to 3; server/loop.h),
// and which loop a socket's datagrams reach is the kernel's choice (a hash of the 4-tuple), so
// each case opens sockets until it has what it needs.
#include "server_fixture.h"

#include "proto/stream_frame.h"

#include <regex>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A TCP connection to the server's stream listener, one datagram a frame each way.
class StreamConnection {
public:
    explicit StreamConnection(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~StreamConnection() {
        if (m_fd >= 0) ::close(m_fd);
    }
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;
    bool connected() const { return m_fd >= 0; }

    void send(ByteView datagram) {
        Bytes frame;
        ASSERT_TRUE(proto::appendFrame(datagram, frame));
        ASSERT_EQ(::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
    }
    // The next message for the session over this connection of the given type, opened;
    // nullopt at the deadline.
    std::optional<Bytes> receive(RawSession& s, MessageType type) {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        for (;;) {
            while (m_at < m_in.size()) {
                ByteView rest(m_in.data() + m_at, m_in.size() - m_at);
                const std::size_t before = rest.size();
                const auto result = m_reader.next(rest);
                m_at += before - rest.size();
                if (result != proto::FrameReader::Result::Frame) break;
                Bytes payload;
                if (s.transport().open(m_reader.frame(), payload) &&
                    proto::messageType(payload) == type)
                    return payload;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            std::uint8_t buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            m_in.assign(buffer, buffer + n);
            m_at = 0;
        }
    }

private:
    int m_fd = -1;
    proto::FrameReader m_reader;
    Bytes m_in;
    std::size_t m_at = 0;
};

// A session that moves from UDP to a stream connection (docs/protocol.md 8.8) is answered
// over it, though the loop that owns it has only a UDP socket: its Keepalive, which that loop
// answers by itself on UDP, goes to the home loop, and what the session is sent reaches the
// connection. A loop that answered it itself would send the KeepaliveAck by UDP to the
// connection's peer, and none would come over the stream.
TEST(KwServerLoops, ASessionOnAStreamIsAnsweredOverIt) {
    KwServerProcess server({"--loops", std::to_string(kLoops), "--listen-stream", "127.0.0.1:0"});
    ASSERT_TRUE(server.waitForLog("listening for streams on tcp ")) << server.log();
    std::smatch m;
    const std::string log = server.log();
    ASSERT_TRUE(
        std::regex_search(log, m,
                          std::regex("listening for streams on tcp 127\\.0\\.0\\.1:(\\d+)")));
    UdpSocket udp;
    auto session = loggedIn(udp, server.port(), "streamer");
    ASSERT_TRUE(session);
    // The first message after the login frees its state: from then on its loop answers a
    // Keepalive on UDP by itself.
    session->send(keepalive());
    ASSERT_TRUE(session->receiveType(MessageType::KeepaliveAck));

    StreamConnection stream(std::stoi(m[1]));
    ASSERT_TRUE(stream.connected());
    Bytes datagram;
    ASSERT_TRUE(session->transport().seal(keepalive(), datagram));
    stream.send(datagram);
    auto challenge = stream.receive(*session, MessageType::PathChallenge);
    ASSERT_TRUE(challenge) << server.log();
    proto::PathChallenge c;
    ASSERT_TRUE(proto::decode(*challenge, c));
    ASSERT_TRUE(session->transport().seal(proto::encode(proto::PathResponse{c.token}), datagram));
    stream.send(datagram);
    ASSERT_TRUE(server.waitForLog("address of streamer moved from", 3s)) << server.log();

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("keepalive " + std::to_string(i));
        ASSERT_TRUE(session->transport().seal(keepalive(), datagram));
        stream.send(datagram);
        EXPECT_TRUE(stream.receive(*session, MessageType::KeepaliveAck)) << server.log();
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
