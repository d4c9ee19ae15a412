// Presence and introductions against a real kwserver: Connect before and after the peer logs
// in, Intro contents, replacement of a session by a second login, a node's login again that
// resumes its session, logout.
#include "server_fixture.h"

#include "server/relay_grants.h"
#include "server/turn.h"

#include <fstream>

namespace kw::test {
namespace {

using proto::MessageType;

// The next Intro, acknowledged as a node does, so that the server stops resending it.
std::optional<proto::Intro> nextIntro(RawSession& s) {
    auto payload = s.receiveType(MessageType::Intro);
    if (!payload) return std::nullopt;
    proto::Intro intro;
    if (!proto::decode(*payload, intro)) return std::nullopt;
    s.send(proto::encode(proto::IntroAck{intro.introId}));
    return intro;
}

// True when nothing but the answer to a keepalive arrives: whatever the session was sent
// before that keepalive's answer has been seen.
bool quietUntilKeepalive(RawSession& s) {
    s.send(proto::encodeEmpty(MessageType::Keepalive));
    auto next = s.receive();
    return next && proto::messageType(*next) == MessageType::KeepaliveAck;
}

// Sends Connect and takes its acknowledgement, which comes before anything it causes.
void connect(RawSession& s, const std::string& user, bool introduce = true) {
    s.send(proto::encode(proto::Connect{user, introduce}));
    auto ack = s.receive();
    proto::ConnectAck decoded;
    ASSERT_TRUE(ack && proto::decode(*ack, decoded)) << "Connect was not acknowledged first";
    EXPECT_EQ(decoded.user, user);
}

// Connect for a user who is not online: the acknowledgement, then PeerOffline at once, so that
// the node can tell "not online" from "no path".
void connectToOffline(RawSession& s, const std::string& user) {
    connect(s, user);
    auto next = s.receive();
    proto::PeerOffline offline;
    ASSERT_TRUE(next && proto::decode(*next, offline)) << "PeerOffline after the ConnectAck";
    EXPECT_EQ(offline.user, user);
}

void expectPair(const proto::Intro& a, const proto::Intro& b) {
    EXPECT_EQ(a.introId, b.introId);
    EXPECT_EQ(a.pairKey, b.pairKey);
    EXPECT_NE(a.pairKey, proto::Digest{});
    EXPECT_EQ(a.role, proto::IntroRole::Initiator);
    EXPECT_EQ(b.role, proto::IntroRole::Responder);
}

struct IntroCase {
    const char* name;
    bool connectFirst; // alice asks before bob has logged in
};

void PrintTo(const IntroCase& c, std::ostream* os) { *os << c.name; }

class Introductions : public ::testing::TestWithParam<IntroCase> {};

TEST_P(Introductions, BothSidesGetOneIntroduction) {
    KwServerProcess server;
    UdpSocket aliceSocket, bobSocket;
    // alice lists her own observed address among her candidates: it appears once.
    auto alice = loggedIn(aliceSocket, server.port(), "alice",
                          {"10.9.8.7:1234", aliceSocket.localText(), "not an address"});
    std::unique_ptr<RawSession> bob;
    if (GetParam().connectFirst) {
        connectToOffline(*alice, "bob");
        ASSERT_TRUE(quietUntilKeepalive(*alice)); // bob is not online: nothing more yet
        bob = loggedIn(bobSocket, server.port(), "bob", {"192.168.1.2:5555"});
    } else {
        bob = loggedIn(bobSocket, server.port(), "bob", {"192.168.1.2:5555"});
        connect(*alice, "bob");
    }
    auto toAlice = nextIntro(*alice);
    auto toBob = nextIntro(*bob);
    ASSERT_TRUE(toAlice && toBob);
    expectPair(*toAlice, *toBob);
    EXPECT_EQ(toAlice->user, "bob");
    EXPECT_EQ(toBob->user, "alice");
    EXPECT_EQ(toAlice->endpoints,
              (std::vector<std::string>{bobSocket.localText(), "192.168.1.2:5555"}));
    EXPECT_EQ(toBob->endpoints,
              (std::vector<std::string>{aliceSocket.localText(), "10.9.8.7:1234"}));
    EXPECT_TRUE(toAlice->turnUser.empty() && toAlice->turnPass.empty());
    EXPECT_TRUE(server.waitForLog("introduction alice -> bob"));

    // The pair was just introduced: asking again at once gives no second introduction.
    connect(*alice, "bob");
    EXPECT_TRUE(quietUntilKeepalive(*alice));
    EXPECT_TRUE(quietUntilKeepalive(*bob));
}

// Whom the Intros that arrive on a socket shared by several sessions are for, in arrival
// order, each acknowledged as it comes; stops after `count` of them or at the deadline. The
// server sends from one socket and loopback keeps the order, so this is the order of sending.
std::vector<std::string> introRecipients(UdpSocket& shared,
                                         const std::vector<std::pair<RawSession*, std::string>>& to,
                                         std::size_t count) {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        auto datagram = shared.receive(left);
        if (!datagram) break;
        if (proto::packetType(*datagram) != proto::PacketType::Data) continue;
        for (const auto& [session, name] : to) {
            Bytes payload;
            if (proto::receiverIndex(*datagram) != session->localIndex() ||
                !session->transport().open(*datagram, payload))
                continue;
            proto::Intro intro;
            if (proto::messageType(payload) == MessageType::Intro &&
                proto::decode(payload, intro)) {
                out.push_back(name);
                session->send(proto::encode(proto::IntroAck{intro.introId}));
            }
        }
    }
    return out;
}

// The initiator sends PeerInit as soon as its Intro arrives, and the responder can answer only
// once it has its own: the server sends the responder's first, whether the initiator asked
// while the responder was online or the responder's login made the introduction.
TEST_P(Introductions, ResponderIntroIsSentBeforeInitiators) {
    KwServerProcess server;
    UdpSocket shared; // both nodes on one socket: one queue shows the server's order
    auto alice = loggedIn(shared, server.port(), "alice");
    std::unique_ptr<RawSession> bob;
    if (GetParam().connectFirst) {
        connectToOffline(*alice, "bob");
        ASSERT_TRUE(quietUntilKeepalive(*alice));
        bob = loggedIn(shared, server.port(), "bob"); // takes its LoginResult, sent before both
    } else {
        bob = loggedIn(shared, server.port(), "bob");
        alice->send(proto::encode(proto::Connect{"bob", true}));
    }
    EXPECT_EQ(introRecipients(shared, {{alice.get(), "alice"}, {bob.get(), "bob"}}, 2),
              (std::vector<std::string>{"bob", "alice"}))
        << "the responder's Intro first, then the initiator's";
}

INSTANTIATE_TEST_SUITE_P(Table, Introductions,
                         ::testing::Values(IntroCase{"ConnectBeforeLogin", true},
                                           IntroCase{"ConnectAfterLogin", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server where bob has an account: only a login that proves to be bob may replace bob's
// session from another node (an anonymous one may not, see attack_test.cpp).
struct WithBobAccount {
    TempDir dir;
    KwServerProcess server{{"--db", dir.file("accounts.db")}};
    WithBobAccount() { addUser(dir.file("accounts.db"), "bob", "bob's password"); }
    std::unique_ptr<RawSession> bob(UdpSocket& socket, std::uint64_t nodeId = 0) {
        return loggedInWithPassword(socket, server.port(), "bob", "bob's password", nodeId);
    }
};

TEST(KwServerPresence, WatchOnlyConnectWaitsForTheNextLogin) {
    WithBobAccount accounts;
    KwServerProcess& server = accounts.server;
    UdpSocket a, b, b2;
    auto alice = loggedIn(a, server.port(), "alice");
    auto bob = accounts.bob(b);
    connect(*alice, "bob", false); // a path is already up: watch only
    EXPECT_TRUE(quietUntilKeepalive(*alice));
    EXPECT_TRUE(quietUntilKeepalive(*bob));
    auto bobAgain = accounts.bob(b2);
    auto offline = alice->receiveType(MessageType::PeerOffline);
    ASSERT_TRUE(offline);
    auto intro = nextIntro(*alice);
    ASSERT_TRUE(intro);
    EXPECT_EQ(intro->endpoints.front(), b2.localText());
}

TEST(KwServerPresence, SecondLoginReplacesTheFirst) {
    WithBobAccount accounts;
    KwServerProcess& server = accounts.server;
    UdpSocket a, b1, b2;
    auto alice = loggedIn(a, server.port(), "alice");
    auto bob1 = accounts.bob(b1);
    connect(*alice, "bob");
    auto first = nextIntro(*alice);
    ASSERT_TRUE(first && nextIntro(*bob1));

    auto bob2 = accounts.bob(b2);
    EXPECT_TRUE(bob1->receiveType(MessageType::Replaced));
    // alice hears that the old bob is gone, then meets the new one.
    auto offlinePayload = alice->receive();
    ASSERT_TRUE(offlinePayload);
    proto::PeerOffline offline;
    ASSERT_TRUE(proto::decode(*offlinePayload, offline));
    EXPECT_EQ(offline.user, "bob");
    auto second = nextIntro(*alice);
    auto toBob2 = nextIntro(*bob2);
    ASSERT_TRUE(second && toBob2);
    expectPair(*second, *toBob2);
    EXPECT_NE(second->introId, first->introId);
    EXPECT_NE(second->pairKey, first->pairKey);
    EXPECT_EQ(second->endpoints.front(), b2.localText());
    EXPECT_TRUE(server.waitForLog("replaced bob"));

    // The old session is gone: its packets only earn a SessionUnknown hint.
    bob1->send(proto::encodeEmpty(MessageType::Keepalive));
    auto hint = b1.receive(3s);
    ASSERT_TRUE(hint);
    EXPECT_EQ(*hint, proto::buildSessionUnknown(bob1->serverIndex()));
}

std::optional<std::string> offlineUser(RawSession& s) {
    auto payload = s.receiveType(MessageType::PeerOffline);
    proto::PeerOffline offline;
    if (!payload || !proto::decode(*payload, offline)) return std::nullopt;
    return offline.user;
}

// bob1 is watched by alice, has asked for carol (who does not watch him) and watches dave, who
// is not online yet. Then bob logs in again on a second socket, with his password.
struct BobAgain {
    WithBobAccount accounts;
    KwServerProcess& server = accounts.server;
    UdpSocket a, b1, b2, c;
    std::unique_ptr<RawSession> alice, bob1, carol, bob2;

    void setUp(std::uint64_t firstId, std::uint64_t secondId) {
        alice = loggedIn(a, server.port(), "alice");
        carol = loggedIn(c, server.port(), "carol");
        bob1 = accounts.bob(b1, firstId);
        connect(*alice, "bob");
        ASSERT_TRUE(nextIntro(*alice) && nextIntro(*bob1));
        connect(*bob1, "carol");
        ASSERT_TRUE(nextIntro(*bob1) && nextIntro(*carol));
        connectToOffline(*bob1, "dave");
        ASSERT_TRUE(quietUntilKeepalive(*bob1));
        bob2 = accounts.bob(b2, secondId);
    }
    // The old session is gone: the first thing its keepalive earns is a SessionUnknown hint,
    // so nothing (no Replaced) was sent to it before.
    bool oldSessionSilentlyGone() {
        bob1->send(proto::encodeEmpty(MessageType::Keepalive));
        auto first = b1.receive(3s);
        return first && *first == proto::buildSessionUnknown(bob1->serverIndex());
    }
};

struct LoginAgainCase {
    const char* name;
    std::uint64_t firstId, secondId;
    bool resumes;
};

void PrintTo(const LoginAgainCase& c, std::ostream* os) { *os << c.name; }

class LoginAgain : public ::testing::TestWithParam<LoginAgainCase> {};

TEST_P(LoginAgain, ResumesOnlyTheSameNodesSession) {
    const auto& param = GetParam();
    BobAgain t;
    ASSERT_NO_FATAL_FAILURE(t.setUp(param.firstId, param.secondId));
    if (param.resumes) {
        EXPECT_TRUE(t.oldSessionSilentlyGone());
        // Neither a PeerOffline nor a second introduction: the pairs keep their paths.
        EXPECT_TRUE(quietUntilKeepalive(*t.alice));
        EXPECT_TRUE(quietUntilKeepalive(*t.carol));
        EXPECT_TRUE(quietUntilKeepalive(*t.bob2));
        EXPECT_TRUE(t.server.waitForLog("resumed bob"));
        EXPECT_EQ(t.server.log().find("replaced bob"), std::string::npos);
    } else {
        EXPECT_TRUE(t.bob1->receiveType(MessageType::Replaced));
        EXPECT_EQ(offlineUser(*t.alice), "bob");
        EXPECT_EQ(offlineUser(*t.carol), "bob");
        auto toAlice = nextIntro(*t.alice); // alice watches bob: she meets the new session
        auto toBob2 = nextIntro(*t.bob2);
        ASSERT_TRUE(toAlice && toBob2);
        expectPair(*toAlice, *toBob2);
        EXPECT_TRUE(t.server.waitForLog("replaced bob"));
        EXPECT_EQ(t.server.log().find("resumed bob"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LoginAgain,
                         ::testing::Values(LoginAgainCase{"SameNodeResumes", 0x1111, 0x1111, true},
                                           LoginAgainCase{"OtherNodeReplaces", 0x1111, 0x2222,
                                                          false},
                                           LoginAgainCase{"NoNodeIdNeverResumes", 0, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KwServerPresence, ResumedSessionKeepsWatchesAndIntroductions) {
    BobAgain t;
    ASSERT_NO_FATAL_FAILURE(t.setUp(0x1111, 0x1111));
    ASSERT_TRUE(t.server.waitForLog("resumed bob"));

    // bob's watch of dave moved to the new session.
    UdpSocket d;
    auto dave = loggedIn(d, t.server.port(), "dave");
    auto toBob = nextIntro(*t.bob2);
    auto toDave = nextIntro(*dave);
    ASSERT_TRUE(toBob && toDave);
    expectPair(*toBob, *toDave);
    EXPECT_EQ(toBob->user, "dave");
    EXPECT_EQ(toDave->endpoints.front(), t.b2.localText());

    // alice's record of having met bob names the new session (bob does not watch her).
    t.alice->send(proto::encodeEmpty(MessageType::Logout));
    EXPECT_EQ(offlineUser(*t.bob2), "alice");
    // The new session knows carol was introduced to it (carol does not watch bob).
    t.bob2->send(proto::encodeEmpty(MessageType::Logout));
    EXPECT_EQ(offlineUser(*t.carol), "bob");
    EXPECT_EQ(offlineUser(*dave), "bob");
    EXPECT_TRUE(t.server.waitForLog("logout bob"));
}

TEST(KwServerPresence, LogoutTellsWatchersAndIntroducedPeers) {
    KwServerProcess server;
    UdpSocket a, b, c;
    auto alice = loggedIn(a, server.port(), "alice");
    auto bob = loggedIn(b, server.port(), "bob");
    auto carol = loggedIn(c, server.port(), "carol");
    connect(*alice, "bob"); // alice watches bob
    ASSERT_TRUE(nextIntro(*alice) && nextIntro(*bob));
    connect(*bob, "carol"); // carol is introduced to bob without watching him
    ASSERT_TRUE(nextIntro(*bob) && nextIntro(*carol));

    bob->send(proto::encodeEmpty(MessageType::Logout));
    for (RawSession* s : {alice.get(), carol.get()}) {
        auto payload = s->receiveType(MessageType::PeerOffline);
        ASSERT_TRUE(payload);
        proto::PeerOffline offline;
        ASSERT_TRUE(proto::decode(*payload, offline));
        EXPECT_EQ(offline.user, "bob");
    }
    EXPECT_TRUE(server.waitForLog("logout bob"));
}

TEST(KwServerPresence, DisconnectEndsTheWatch) {
    KwServerProcess server;
    UdpSocket a, b1;
    auto alice = loggedIn(a, server.port(), "alice");
    connectToOffline(*alice, "bob");
    alice->send(proto::encode(proto::Disconnect{"bob"}));
    EXPECT_TRUE(quietUntilKeepalive(*alice));
    auto bob = loggedIn(b1, server.port(), "bob");
    EXPECT_TRUE(quietUntilKeepalive(*alice)); // no introduction: alice no longer asks
    EXPECT_TRUE(quietUntilKeepalive(*bob));
}

// A peer dropped and asked for again at once (the console client's Ctrl+C switching back to
// the same called party) is introduced again without waiting out the pair's rate limit, while
// a repeated Connect without the Disconnect is not.
TEST(KwServerPresence, ConnectAfterDisconnectIntroducesAgainAtOnce) {
    KwServerProcess server;
    UdpSocket a, b1;
    auto alice = loggedIn(a, server.port(), "alice");
    auto bob = loggedIn(b1, server.port(), "bob");
    connect(*alice, "bob");
    auto first = nextIntro(*alice);
    ASSERT_TRUE(first && nextIntro(*bob));
    connect(*alice, "bob");
    EXPECT_TRUE(quietUntilKeepalive(*alice)) << "a repeated Connect within the limit";
    alice->send(proto::encode(proto::Disconnect{"bob"}));
    connect(*alice, "bob");
    auto again = nextIntro(*alice);
    ASSERT_TRUE(again);
    EXPECT_NE(again->introId, first->introId);
    EXPECT_TRUE(nextIntro(*bob));
}

TEST(KwServerPresence, ConnectToSelfIsIgnored) {
    KwServerProcess server;
    UdpSocket a;
    auto alice = loggedIn(a, server.port(), "alice");
    connect(*alice, "alice");
    EXPECT_TRUE(quietUntilKeepalive(*alice));
}

TEST(KwServerPresence, IntroCarriesTurnRestCredentials) {
    TempDir dir;
    const std::string secretFile = dir.file("turn-secret");
    std::ofstream(secretFile) << "coturn-shared-secret\n";
    KwServerProcess server({"--turn-secret-file", secretFile});
    UdpSocket a, b;
    auto alice = loggedIn(a, server.port(), "alice");
    auto bob = loggedIn(b, server.port(), "bob");
    connect(*alice, "bob");
    auto toAlice = nextIntro(*alice);
    auto toBob = nextIntro(*bob);
    ASSERT_TRUE(toAlice && toBob);
    // Anonymous logins: the pair names their source, which their name does not prove.
    for (const proto::Intro* intro : {&*toAlice, &*toBob}) {
        const auto colon = intro->turnUser.find(':');
        ASSERT_NE(colon, std::string::npos) << intro->turnUser;
        EXPECT_EQ(intro->turnUser.substr(colon + 1), server::anonymousRelayName("127.0.0.1"));
        const long long expiry = std::stoll(intro->turnUser.substr(0, colon));
        const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        EXPECT_GT(expiry, now + 10 * 60);
        EXPECT_LE(expiry, now + 30 * 60);
        EXPECT_EQ(intro->turnPass, server::hmacSha1Base64("coturn-shared-secret", intro->turnUser));
    }
    EXPECT_EQ(server.log().find("coturn-shared-secret"), std::string::npos);
}

TEST(KwServerPresence, AnUnacknowledgedIntroIsResentUntilAcknowledged) {
    KwServerProcess server;
    UdpSocket a, b;
    auto alice = loggedIn(a, server.port(), "alice");
    auto bob = loggedIn(b, server.port(), "bob");
    connect(*alice, "bob");
    ASSERT_TRUE(nextIntro(*alice));
    // bob does not acknowledge: the same Intro comes again, then again.
    proto::Intro first, second, third;
    auto p1 = bob->receiveType(MessageType::Intro);
    auto p2 = bob->receiveType(MessageType::Intro);
    auto p3 = bob->receiveType(MessageType::Intro);
    ASSERT_TRUE(p1 && p2 && p3);
    ASSERT_TRUE(proto::decode(*p1, first) && proto::decode(*p2, second) &&
                proto::decode(*p3, third));
    EXPECT_EQ(first.introId, second.introId);
    EXPECT_EQ(first.introId, third.introId);
    EXPECT_EQ(first.pairKey, third.pairKey);
    bob->send(proto::encode(proto::IntroAck{first.introId}));
    // What was on its way before the ack may still arrive; after that, quiet.
    while (auto more = bob->receive(1s)) {
        if (proto::messageType(*more) == MessageType::KeepaliveAck) break;
        ASSERT_EQ(proto::messageType(*more), MessageType::Intro);
    }
    EXPECT_TRUE(quietUntilKeepalive(*bob));
    EXPECT_TRUE(quietUntilKeepalive(*alice)) << "alice acknowledged hers at once";
}

TEST(KwServerPresence, CandidatesGoOnlyBetweenIntroducedSessions) {
    KwServerProcess server;
    UdpSocket a, b, c;
    auto alice = loggedIn(a, server.port(), "alice");
    auto bob = loggedIn(b, server.port(), "bob");
    auto carol = loggedIn(c, server.port(), "carol");
    connect(*alice, "bob");
    auto intro = nextIntro(*alice);
    ASSERT_TRUE(intro && nextIntro(*bob));

    alice->send(proto::encode(proto::CandidateOffer{intro->introId, "bob", {"10.77.0.1:50000"}}));
    auto got = bob->receiveType(MessageType::PeerCandidates);
    ASSERT_TRUE(got);
    proto::PeerCandidates pc;
    ASSERT_TRUE(proto::decode(*got, pc));
    EXPECT_EQ(pc.user, "alice") << "named by the server, not by the sender";
    EXPECT_EQ(pc.introId, intro->introId);
    EXPECT_EQ(pc.endpoints, std::vector<std::string>{"10.77.0.1:50000"});
    bob->send(proto::encode(proto::CandidateAck{pc.introId, "alice"}));
    auto ack = alice->receiveType(MessageType::CandidateAck);
    ASSERT_TRUE(ack);
    proto::CandidateAck decoded;
    ASSERT_TRUE(proto::decode(*ack, decoded));
    EXPECT_EQ(decoded.user, "bob");

    // carol was never introduced to bob: her candidates and acks go nowhere.
    carol->send(proto::encode(proto::CandidateOffer{intro->introId, "bob", {"10.0.0.9:1"}}));
    carol->send(proto::encode(proto::CandidateAck{intro->introId, "alice"}));
    EXPECT_TRUE(quietUntilKeepalive(*bob));
    EXPECT_TRUE(quietUntilKeepalive(*alice));
}

// Each side hears the other's NAT report just before its Intro (Unknown when none came), and
// again when the report changes; the same report twice is not passed on.
TEST(KwServerPresence, PeerNatComesJustBeforeEachIntroAndWhenAReportChanges) {
    KwServerProcess server;
    UdpSocket a, b;
    auto alice = loggedIn(a, server.port(), "alice");
    auto bob = loggedIn(b, server.port(), "bob");
    const proto::NatBehaviour symmetric{proto::NatMapping::EndpointDependent,
                                        proto::NatFiltering::AddressAndPortDependent};
    const proto::NatBehaviour cone{proto::NatMapping::EndpointIndependent,
                                   proto::NatFiltering::AddressAndPortDependent};
    bob->send(proto::encode(proto::NatReport{symmetric}));
    ASSERT_TRUE(quietUntilKeepalive(*bob)) << "nobody to tell yet";
    connect(*alice, "bob");
    const auto peerNatThenIntro = [](RawSession& s) -> std::optional<proto::PeerNat> {
        auto first = s.receive();
        proto::PeerNat nat;
        if (!first || !proto::decode(*first, nat)) return std::nullopt;
        auto second = s.receive();
        proto::Intro intro;
        if (!second || !proto::decode(*second, intro) || intro.introId != nat.introId)
            return std::nullopt;
        s.send(proto::encode(proto::IntroAck{intro.introId}));
        return nat;
    };
    auto toBob = peerNatThenIntro(*bob);
    auto toAlice = peerNatThenIntro(*alice);
    ASSERT_TRUE(toBob && toAlice) << "a PeerNat of the same introduction just before each Intro";
    EXPECT_EQ(toAlice->user, "bob");
    EXPECT_EQ(toAlice->nat, symmetric);
    EXPECT_EQ(toBob->user, "alice");
    EXPECT_EQ(toBob->nat, proto::NatBehaviour{}) << "alice has reported nothing";

    alice->send(proto::encode(proto::NatReport{cone}));
    auto later = bob->receiveType(MessageType::PeerNat);
    ASSERT_TRUE(later);
    proto::PeerNat changed;
    ASSERT_TRUE(proto::decode(*later, changed));
    EXPECT_EQ(changed.user, "alice");
    EXPECT_EQ(changed.introId, toBob->introId);
    EXPECT_EQ(changed.nat, cone);
    alice->send(proto::encode(proto::NatReport{cone}));
    EXPECT_TRUE(quietUntilKeepalive(*bob)) << "the same report again is not passed on";
}

} // namespace
} // namespace kw::test
