// The datagram layer of a real kwserver: cookies, the amplification bound, hostile packets,
// the half-open cap, SessionUnknown hints and NAT rebinding.
#include "server_fixture.h"

#include <functional>
#include <random>

namespace kw::test {
namespace {

using proto::MessageType;
using proto::PacketType;

Bytes keepalive() { return proto::encodeEmpty(MessageType::Keepalive); }

proto::EcPublic freshEphemeral() {
    proto::EcKeyPair e;
    EXPECT_TRUE(proto::ecGenerate(e));
    return e.pub;
}

Bytes dataHeader(std::uint32_t index, std::size_t total, std::uint8_t fill = 0xa5) {
    Bytes out(total, fill);
    out[0] = static_cast<std::uint8_t>(PacketType::Data);
    out[1] = out[2] = out[3] = 0;
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
    return out;
}

TEST(KwServerPackets, CookieRoundThenResponse) {
    KwServerProcess server({"--always-cookie"});
    UdpSocket socket;
    proto::ServerHandshakeInitiator hs;
    Bytes init;
    ASSERT_TRUE(hs.start(0x01020304, init));
    ASSERT_EQ(init.size(), proto::kServerInitSize);
    socket.sendTo(server.port(), init);
    auto reply = socket.receive(3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), proto::kCookieReplySize);
    EXPECT_EQ(proto::packetType(*reply), PacketType::CookieReply);
    auto cookie = proto::ServerHandshakeInitiator::parseCookieReply(*reply, 0x01020304);
    ASSERT_TRUE(cookie);
    EXPECT_NE(*cookie, proto::Cookie{});

    ASSERT_TRUE(hs.withCookie(*cookie, init));
    socket.sendTo(server.port(), init);
    auto response = socket.receive(3s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->size(), proto::kServerResponseSize);
    proto::EcPublic serverStatic{};
    auto result = hs.finish(*response, serverStatic);
    ASSERT_TRUE(result);
    EXPECT_EQ(proto::toHex(proto::sha256(serverStatic)), fingerprintFromLog(server));

    // A retransmitted init (its response was "lost") gets the same response, not a second
    // session.
    socket.sendTo(server.port(), init);
    auto again = socket.receive(3s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *response);

    // A cookie is bound to the source address: another socket's use of it is refused.
    UdpSocket other;
    other.sendTo(server.port(), init);
    auto otherReply = other.receive(3s);
    ASSERT_TRUE(otherReply);
    EXPECT_EQ(proto::packetType(*otherReply), PacketType::CookieReply);
}

// The cookie round trip only under load: a server that holds few half-open handshakes answers
// a ServerInit at once; once they reach an eighth of their share of the table (16 with
// --max-sessions 160: so 2), every source must prove itself with a cookie first, and
// --always-cookie asks for it from the first handshake on.
TEST(KwServerPackets, CookieOnlyUnderLoad) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<PacketType> answers; // to one ServerInit each from a new socket
    };
    const Case cases[] = {
        {"under load from the third half-open handshake",
         {"--max-sessions", "160"},
         {PacketType::ServerResponse, PacketType::ServerResponse, PacketType::CookieReply,
          PacketType::CookieReply}},
        {"always", {"--max-sessions", "160", "--always-cookie"}, {PacketType::CookieReply}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KwServerProcess server(c.args);
        std::vector<std::unique_ptr<UdpSocket>> sockets; // each handshake stays half-open
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            sockets.push_back(std::make_unique<UdpSocket>());
            sockets.back()->sendTo(server.port(), serverInit(static_cast<std::uint32_t>(i + 1),
                                                             freshEphemeral(), proto::Cookie{}));
            auto reply = sockets.back()->receive(3s);
            ASSERT_TRUE(reply) << "handshake " << i;
            EXPECT_EQ(proto::packetType(*reply), c.answers[i]) << "handshake " << i;
        }
    }
}

// A source that has not echoed a cookie gets back at most three times the bytes it sent.
TEST(KwServerPackets, UnprovenSourceNeverGetsMoreThanThreeTimesItsBytes) {
    KwServerProcess server({"--always-cookie"});
    UdpSocket socket;
    std::mt19937 rng(7781);
    std::size_t sent = 0;
    auto send = [&](const Bytes& d) {
        sent += d.size();
        socket.sendTo(server.port(), d);
    };
    for (std::uint32_t i = 0; i < 30; ++i) {
        send(serverInit(i + 1, freshEphemeral(), proto::Cookie{})); // no cookie
        proto::Cookie forged{};
        forged.fill(static_cast<std::uint8_t>(i + 1));
        send(serverInit(i + 100, freshEphemeral(), forged)); // wrong cookie
        send(dataHeader(rng() | 1, 32 + rng() % 200));       // unknown index
        Bytes garbage(1 + rng() % 1400);
        for (auto& b : garbage) b = static_cast<std::uint8_t>(rng());
        send(garbage);
        send({});
    }
    sent += proto::kServerInitSize;
    sendMarker(socket, server.port(), kMarker);
    std::size_t received = 0;
    auto answers = answersBeforeMarker(socket, kMarker, &received);
    ASSERT_TRUE(answers);
    EXPECT_GE(answers->size(), 60u); // the cookie replies did come
    for (const auto& a : *answers) {
        const auto type = proto::packetType(a);
        EXPECT_TRUE(type == PacketType::CookieReply || type == PacketType::SessionUnknown);
    }
    EXPECT_LE(received, 3 * sent);
}

// ---- hostile datagrams ----------------------------------------------------------------------

enum class Expect { Nothing, CookieReply, SessionUnknown };

struct HostileContext {
    int port;
    RawSession& victim;    // a logged-in session on its own socket
    UdpSocket& attacker;   // where the hostile datagram comes from
    Bytes victimKeepalive; // a Data packet the server has already accepted
};

struct HostileCase {
    std::string name;
    std::function<Bytes(HostileContext&)> make;
    Expect expect;
};

std::vector<HostileCase> hostileCases() {
    std::vector<HostileCase> cases;
    cases.push_back({"empty", [](auto&) { return Bytes{}; }, Expect::Nothing});
    for (int type = 0; type <= 8; ++type)
        cases.push_back({"one byte of type " + std::to_string(type),
                         [type](auto&) { return Bytes{static_cast<std::uint8_t>(type)}; },
                         Expect::Nothing});
    struct Sized {
        PacketType type;
        std::size_t size;
    };
    const Sized sized[] = {
        {PacketType::ServerInit, proto::kServerInitSize},
        {PacketType::CookieReply, proto::kCookieReplySize},
        {PacketType::ServerResponse, proto::kServerResponseSize},
        {PacketType::PeerInit, proto::kPeerInitSize},
        {PacketType::PeerResponse, proto::kPeerResponseSize},
        {PacketType::SessionUnknown, proto::kSessionUnknownSize},
    };
    for (const auto& s : sized) {
        for (std::size_t size : {std::size_t{4}, s.size - 1, s.size + 1, s.size}) {
            if (s.type == PacketType::ServerInit && size == s.size) continue; // below
            cases.push_back({"type " + std::to_string(static_cast<int>(s.type)) + " with " +
                                 std::to_string(size) + " bytes",
                             [s, size](auto&) {
                                 Bytes d(size, 0x11);
                                 d[0] = static_cast<std::uint8_t>(s.type);
                                 d[1] = d[2] = d[3] = 0;
                                 return d;
                             },
                             Expect::Nothing});
        }
    }
    cases.push_back(
        {"data shorter than header and tag",
         [](auto& c) { return dataHeader(c.victim.serverIndex(), proto::kDataOverhead - 1); },
         Expect::Nothing});
    cases.push_back(
        {"data of header and tag only",
         [](auto& c) { return dataHeader(c.victim.serverIndex(), proto::kDataOverhead); },
         Expect::Nothing});
    cases.push_back({"data with reserved bytes set",
                     [](auto& c) {
                         Bytes d = c.victimKeepalive;
                         d[2] = 1;
                         return d;
                     },
                     Expect::Nothing});
    cases.push_back(
        {"data over the datagram limit",
         [](auto& c) { return dataHeader(c.victim.serverIndex(), proto::kMaxDatagram + 1); },
         Expect::Nothing});
    cases.push_back({"data of 60000 bytes",
                     [](auto& c) { return dataHeader(c.victim.serverIndex(), 60000); },
                     Expect::Nothing});
    cases.push_back(
        {"replayed data packet", [](auto& c) { return c.victimKeepalive; }, Expect::Nothing});
    cases.push_back({"data with a flipped tag bit",
                     [](auto& c) {
                         Bytes d = c.victimKeepalive;
                         d.back() ^= 0x01;
                         return d;
                     },
                     Expect::Nothing});
    cases.push_back({"data with a flipped counter bit",
                     [](auto& c) {
                         Bytes d = c.victimKeepalive;
                         d[15] ^= 0x40;
                         return d;
                     },
                     Expect::Nothing});
    cases.push_back({"data for an unknown index",
                     [](auto& c) { return dataHeader(c.victim.serverIndex() ^ 0x5a5a5a5a, 64); },
                     Expect::SessionUnknown});
    cases.push_back({"server init with a forged cookie",
                     [](auto&) {
                         proto::Cookie forged{};
                         forged.fill(0x42);
                         return serverInit(9, freshEphemeral(), forged);
                     },
                     Expect::CookieReply});
    cases.push_back({"server init whose key is not a point",
                     [](auto&) {
                         proto::EcPublic bad{};
                         bad.fill(0x33);
                         return serverInit(9, bad, proto::Cookie{});
                     },
                     Expect::Nothing});
    cases.push_back(
        {"server init with a valid cookie and a key off the curve",
         [](HostileContext& c) {
             c.attacker.sendTo(c.port, serverInit(10, freshEphemeral(), proto::Cookie{}));
             auto reply = c.attacker.receive(3s);
             EXPECT_TRUE(reply);
             auto cookie = reply ? proto::ServerHandshakeInitiator::parseCookieReply(*reply, 10)
                                 : std::nullopt;
             EXPECT_TRUE(cookie);
             proto::EcPublic offCurve{};
             offCurve[0] = 0x04;
             offCurve[64] = 0x01;
             return serverInit(10, offCurve, cookie.value_or(proto::Cookie{}));
         },
         Expect::Nothing});
    std::mt19937 rng(1234);
    for (int i = 0; i < 8; ++i) {
        Bytes random(2 + rng() % 1398);
        for (auto& b : random) b = static_cast<std::uint8_t>(rng());
        random[0] = static_cast<std::uint8_t>(8 + rng() % 248); // not a packet type
        cases.push_back({"random bytes " + std::to_string(i), [random](auto&) { return random; },
                         Expect::Nothing});
    }
    return cases;
}

TEST(KwServerPackets, HostileDatagramsAreDroppedAndTheServerGoesOn) {
    KwServerProcess server({"--always-cookie"});
    UdpSocket victimSocket;
    auto victim = loggedIn(victimSocket, server.port(), "victim");
    victim->send(keepalive());
    ASSERT_TRUE(victim->receiveType(MessageType::KeepaliveAck));
    const Bytes accepted = victim->lastDatagram();

    for (const auto& c : hostileCases()) {
        SCOPED_TRACE(c.name);
        UdpSocket attacker;
        HostileContext context{server.port(), *victim, attacker, accepted};
        attacker.sendTo(server.port(), c.make(context));
        sendMarker(attacker, server.port(), kMarker);
        auto answers = answersBeforeMarker(attacker, kMarker);
        ASSERT_TRUE(answers) << "the server stopped answering";
        switch (c.expect) {
        case Expect::Nothing: EXPECT_TRUE(answers->empty()); break;
        case Expect::CookieReply:
            ASSERT_EQ(answers->size(), 1u);
            EXPECT_EQ(proto::packetType(answers->front()), PacketType::CookieReply);
            break;
        case Expect::SessionUnknown:
            ASSERT_EQ(answers->size(), 1u);
            EXPECT_EQ(answers->front(),
                      proto::buildSessionUnknown(victim->serverIndex() ^ 0x5a5a5a5a));
            break;
        }
    }
    // The victim's session still answers at its own address (no packet above moved it) ...
    victim->send(keepalive());
    EXPECT_TRUE(victim->receiveType(MessageType::KeepaliveAck));
    // ... and a new node still logs in.
    UdpSocket fresh;
    loggedIn(fresh, server.port(), "latecomer");
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.log().find("dropped"), std::string::npos);
}

// Authenticated payloads that make no sense in their session are ignored.
TEST(KwServerPackets, HostileMessagesInASessionAreIgnored) {
    KwServerProcess server;
    UdpSocket socket;
    RawSession session(socket, server.port());
    ASSERT_TRUE(session.handshake());
    struct Case {
        const char* name;
        Bytes payload;
    };
    proto::LoginResult fake;
    const Bytes loginStart = proto::encode(proto::LoginStart{"kwConnectSvr", true, "", "x", {}});
    const Case cases[] = {
        {"empty payload", {}},
        {"unknown message type", {99, 1, 2, 3}},
        {"keepalive with trailing bytes", {1, 0}},
        {"truncated login start", Bytes(loginStart.begin(), loginStart.end() - 1)},
        {"login start with a trailing byte",
         [&] {
             Bytes b = loginStart;
             b.push_back(0);
             return b;
         }()},
        {"login proof before any login start",
         proto::encode(proto::LoginProof{"c=biws,r=x,p=AA=="})},
        {"connect before login", proto::encode(proto::Connect{"someone", true})},
        {"disconnect before login", proto::encode(proto::Disconnect{"someone"})},
        {"a server-to-node message", proto::encode(fake)},
        {"a peer message", proto::encode(proto::Ping{1, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session.send(c.payload);
        session.send(keepalive());
        auto answer = session.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(proto::messageType(*answer), MessageType::KeepaliveAck);
    }
    // The session can still log in after all that.
    auto login = session.login("patient", "");
    ASSERT_TRUE(login.result);
    EXPECT_EQ(login.result->code, 0);
}

// The cap counts the source address, not its ports: one host with many ports is one source.
TEST(KwServerPackets, AtMostSixteenHalfOpenSessionsPerSourceAddress) {
    KwServerProcess server;
    std::vector<std::unique_ptr<UdpSocket>> ports;
    std::vector<std::unique_ptr<RawSession>> sessions;
    for (int i = 0; i < 16; ++i) {
        ports.push_back(std::make_unique<UdpSocket>());
        sessions.push_back(std::make_unique<RawSession>(*ports.back(), server.port()));
        ASSERT_TRUE(sessions.back()->handshake()) << "session " << i;
    }
    UdpSocket freshPort;
    RawSession seventeenth(freshPort, server.port());
    EXPECT_FALSE(seventeenth.handshake());
    // Another source address is not affected, and a logged-in session frees its slot.
    UdpSocket other("127.0.0.2");
    RawSession elsewhere(other, server.port());
    EXPECT_TRUE(elsewhere.handshake());
    auto login = sessions[0]->login("first", "");
    ASSERT_TRUE(login.result);
    EXPECT_EQ(login.result->code, 0);
    RawSession next(freshPort, server.port());
    EXPECT_TRUE(next.handshake());
}

// At most one SessionUnknown per second per source, however many stray packets arrive.
TEST(KwServerPackets, SessionUnknownHintIsRateLimited) {
    KwServerProcess server({"--always-cookie"});
    UdpSocket socket;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) socket.sendTo(server.port(), dataHeader(0xdead0000 + i, 48));
    sendMarker(socket, server.port(), kMarker);
    auto answers = answersBeforeMarker(socket, kMarker);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    ASSERT_TRUE(answers);
    ASSERT_GE(answers->size(), 1u);
    EXPECT_LE(answers->size(), static_cast<std::size_t>(seconds + 1));
    EXPECT_EQ(answers->front(), proto::buildSessionUnknown(0xdead0000));
}

// Only an authenticated packet from a new address starts a move, and the session moves only
// when the node answers the PathChallenge from there (a NAT rebinding, RFC 9000 section 8.2).
TEST(KwServerPackets, SessionFollowsAValidatedPathOnly) {
    KwServerProcess server;
    UdpSocket original;
    auto session = loggedIn(original, server.port(), "roamer");

    // A forged packet from elsewhere moves nothing: the answer still goes to the original.
    UdpSocket spoofer;
    Bytes forged = dataHeader(session->serverIndex(), 48);
    spoofer.sendTo(server.port(), forged);
    session->send(keepalive());
    EXPECT_TRUE(session->receiveType(MessageType::KeepaliveAck));

    // A genuine packet from a new port: its answer still goes to the validated address, the
    // new one gets a challenge.
    UdpSocket rebound;
    Bytes genuine;
    ASSERT_TRUE(session->transport().seal(keepalive(), genuine));
    rebound.sendTo(server.port(), genuine);
    EXPECT_TRUE(session->receiveType(MessageType::KeepaliveAck));
    auto challengeDatagram = rebound.receive(3s);
    ASSERT_TRUE(challengeDatagram);
    Bytes payload;
    ASSERT_TRUE(session->transport().open(*challengeDatagram, payload));
    proto::PathChallenge challenge;
    ASSERT_TRUE(proto::decode(payload, challenge));

    // The answer from the new port moves the session there.
    Bytes answer;
    ASSERT_TRUE(
        session->transport().seal(proto::encode(proto::PathResponse{challenge.token}), answer));
    rebound.sendTo(server.port(), answer);
    ASSERT_TRUE(server.waitForLog("address of roamer moved"));
    ASSERT_TRUE(session->transport().seal(keepalive(), genuine));
    rebound.sendTo(server.port(), genuine);
    auto ack = rebound.receive(3s);
    ASSERT_TRUE(ack);
    ASSERT_TRUE(session->transport().open(*ack, payload));
    EXPECT_EQ(proto::messageType(payload), MessageType::KeepaliveAck);
}

} // namespace
} // namespace kw::test
