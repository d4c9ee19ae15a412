/*
 * Runs both key agreements and the cookie jar in memory, passing datagrams between the two ends as
 * byte buffers. An initiator's start() writes the init, a respond function turns it into a
 * response plus the responder's result, and finish() gives the initiator its own result to
 * compare. The initiator objects hold the state between start() and finish(), and a refused
 * finish() may be tried again. Cookie times are plain numbers passed in by the tests, so no clock
 * is involved.
 */
#include "proto/handshake.h"
#include "proto/packet.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

namespace kw::proto {
namespace {

using test::bytesOf;

// Each result names its keys from its holder's point of view, so one end's send key has to be the
// other's receive key. The inequality is needed because a handshake using a single key for both
// directions would satisfy the two checks before it.
void expectCrosswise(const HandshakeResult& initiator, const HandshakeResult& responder) {
    EXPECT_EQ(initiator.sendKey, responder.recvKey);
    EXPECT_EQ(initiator.recvKey, responder.sendKey);
    EXPECT_NE(initiator.sendKey, initiator.recvKey) << "each direction has its own key";
    EXPECT_EQ(initiator.hash, responder.hash);
}

// Keys that agree must also carry traffic: a Transport built from each end opens the other's.
void expectTraffic(const HandshakeResult& initiator, std::uint32_t initiatorIndex,
                   const HandshakeResult& responder, std::uint32_t responderIndex) {
    // The third argument is the index the other end chose, learned during the handshake. seal()
    // writes it into the packet, which is why receiverIndex(d) below must give the responder's
    // number.
    Transport a(initiator.sendKey, initiator.recvKey, initiator.remoteIndex);
    Transport b(responder.sendKey, responder.recvKey, responder.remoteIndex);
    EXPECT_EQ(initiator.remoteIndex, responderIndex);
    EXPECT_EQ(responder.remoteIndex, initiatorIndex);
    Bytes d, out;
    ASSERT_TRUE(a.seal(bytesOf("ping"), d));
    EXPECT_EQ(receiverIndex(d), responderIndex);
    ASSERT_TRUE(b.open(d, out));
    EXPECT_EQ(out, bytesOf("ping"));
    ASSERT_TRUE(b.seal(bytesOf("pong"), d));
    ASSERT_TRUE(a.open(d, out));
    EXPECT_EQ(out, bytesOf("pong"));
}

struct ServerSide {
    EcKeyPair key;
    // A constructor cannot hold an ASSERT, because that macro returns from the function. A failed
    // key generation is therefore recorded here and the test body still runs on.
    ServerSide() { EXPECT_TRUE(ecGenerate(key)); }
};

// ---- node <-> server (NX) --------------------------------------------------------------------

TEST(ServerHandshake, CompletesWithCookieAndProvesTheServerKey) {
    ServerSide server;
    ServerHandshakeInitiator node;
    Bytes init;
    ASSERT_TRUE(node.start(0x0a0b0c0d, init));
    ASSERT_EQ(init.size(), kServerInitSize);
    auto info = parseServerInit(init);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->senderIndex, 0x0a0b0c0du);
    EXPECT_EQ(info->cookie, Cookie{}) << "the first ServerInit carries no cookie";

    // Cookie round: the retransmitted init keeps the ephemeral key and carries the cookie.
    CookieJar jar;
    const Cookie cookie = jar.make("127.0.0.1:5000", 1000);
    const Bytes reply = buildCookieReply(info->senderIndex, cookie);
    ASSERT_EQ(reply.size(), kCookieReplySize);
    // The index is one too high (0e against 0d at the end), so the reply belongs to another
    // handshake. The next call differs in the index alone and succeeds.
    EXPECT_FALSE(ServerHandshakeInitiator::parseCookieReply(reply, 0x0a0b0c0e));
    const auto got = ServerHandshakeInitiator::parseCookieReply(reply, 0x0a0b0c0d);
    ASSERT_TRUE(got);
    Bytes again;
    ASSERT_TRUE(node.withCookie(*got, again));
    auto info2 = parseServerInit(again);
    ASSERT_TRUE(info2);
    EXPECT_EQ(info2->ephemeral, info->ephemeral);
    EXPECT_TRUE(jar.check("127.0.0.1:5000", info2->cookie, 1001));

    Bytes response;
    // Checking the cookie is a separate step for the caller: other server tests hand this function
    // a first init without a cookie and still get a response.
    auto serverResult = respondServerInit(server.key, *info2, 0x77, response);
    ASSERT_TRUE(serverResult);
    ASSERT_EQ(response.size(), kServerResponseSize);
    // start() was given no server key, so finish() cannot know which one to expect. It reports the
    // key the server proved, and the caller has to compare it with the wanted one.
    EcPublic proved{};
    auto nodeResult = node.finish(response, proved);
    ASSERT_TRUE(nodeResult);
    EXPECT_EQ(proved, server.key.pub);
    expectCrosswise(*nodeResult, *serverResult);
    expectTraffic(*nodeResult, 0x0a0b0c0d, *serverResult, 0x77);
}

// The server key and both indexes are the same in the two rounds, so a difference in hash or key
// has to come from the ephemerals.
TEST(ServerHandshake, FreshEphemeralsGiveFreshKeysAndHashes) {
    ServerSide server;
    Digest hashes[2];
    AeadKey keys[2];
    for (int i = 0; i < 2; ++i) {
        ServerHandshakeInitiator node;
        Bytes init, response;
        ASSERT_TRUE(node.start(1, init));
        auto r = respondServerInit(server.key, *parseServerInit(init), 2, response);
        ASSERT_TRUE(r);
        hashes[i] = r->hash;
        keys[i] = r->sendKey;
    }
    EXPECT_NE(hashes[0], hashes[1]);
    EXPECT_NE(keys[0], keys[1]);
}

TEST(ServerHandshake, EveryModifiedResponseByteIsRejectedAndTheGenuineStillCompletes) {
    ServerSide server;
    ServerHandshakeInitiator node;
    Bytes init, response;
    ASSERT_TRUE(node.start(5, init));
    ASSERT_TRUE(respondServerInit(server.key, *parseServerInit(init), 6, response));
    EcPublic proved{};
    // One bit is flipped at a time, header bytes included, and the same node takes all the
    // attempts. The genuine response at the end therefore also shows that a refused finish() keeps
    // the state from start() intact.
    for (std::size_t i = 0; i < response.size(); ++i) {
        Bytes bad = response;
        bad[i] ^= 0x01;
        EXPECT_FALSE(node.finish(bad, proved)) << "byte " << i;
    }
    for (std::size_t n = 0; n < response.size(); n += 7)
        EXPECT_FALSE(node.finish(ByteView(response).first(n), proved)) << "length " << n;
    EXPECT_TRUE(node.finish(response, proved));
}

TEST(ServerHandshake, ResponseToAnotherInitiatorIsRejected) {
    ServerSide server;
    ServerHandshakeInitiator a, b;
    Bytes initA, initB, responseB;
    ASSERT_TRUE(a.start(9, initA));
    ASSERT_TRUE(b.start(9, initB)); // same index, other ephemeral
    ASSERT_TRUE(respondServerInit(server.key, *parseServerInit(initB), 1, responseB));
    EcPublic proved{};
    // Both initiators use index 9, so the receiver index in this response fits a as well. The
    // refusal has to rest on the ephemeral key.
    EXPECT_FALSE(a.finish(responseB, proved));
}

TEST(ServerHandshake, ResponderRefusesAnEphemeralOffTheCurve) {
    ServerSide server;
    ServerHandshakeInitiator node;
    Bytes init, response;
    ASSERT_TRUE(node.start(1, init));
    auto info = *parseServerInit(init);
    // Flipping a bit of one coordinate and keeping the other takes the point off the curve. The
    // parsed struct is altered, not the datagram, so respondServerInit itself has to notice, and
    // it must leave the response empty.
    info.ephemeral[64] ^= 0x01;
    EXPECT_FALSE(respondServerInit(server.key, info, 2, response));
    EXPECT_TRUE(response.empty());
    Bytes prefixed = init;
    prefixed[8] = 0x02; // compressed points are not part of the format
    EXPECT_FALSE(parseServerInit(prefixed));
}

TEST(ServerHandshake, InitiatorNeedsStartAndParsersRefuseOtherTypes) {
    ServerHandshakeInitiator node;
    Bytes d;
    EXPECT_FALSE(node.withCookie(Cookie{1}, d));
    EcPublic proved{};
    EXPECT_FALSE(node.finish(Bytes(kServerResponseSize, 0), proved));
    EXPECT_FALSE(parseServerInit(buildCookieReply(1, Cookie{1})));
    EXPECT_FALSE(ServerHandshakeInitiator::parseCookieReply(buildCookieReply(1, Cookie{}), 1))
        << "an all-zero cookie is no cookie";
}

// ---- node <-> node (NNpsk0) ------------------------------------------------------------------

Digest pairKeyOf(std::uint8_t v) {
    Digest k{};
    k.fill(v);
    return k;
}

TEST(PeerHandshake, CompletesUnderTheSharedPairKey) {
    PeerHandshakeInitiator alice;
    Bytes init;
    ASSERT_TRUE(alice.start(pairKeyOf(3), 0x0102030405060708ull, 0x1111, init));
    ASSERT_EQ(init.size(), kPeerInitSize);
    EXPECT_EQ(alice.datagram(), init) << "retransmissions repeat the same datagram";
    // No pair key is passed, so the sender index and intro id are readable before anything is
    // authenticated. A responder can use the intro id to find the pair key to try.
    const auto info = parsePeerInit(init);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->senderIndex, 0x1111u);
    EXPECT_EQ(info->introId, 0x0102030405060708ull);

    Bytes response;
    auto bob = respondPeerInit(pairKeyOf(3), init, 0x2222, response);
    ASSERT_TRUE(bob);
    ASSERT_EQ(response.size(), kPeerResponseSize);
    EXPECT_EQ(receiverIndex(response), 0x1111u);
    auto aliceResult = alice.finish(response);
    ASSERT_TRUE(aliceResult);
    expectCrosswise(*aliceResult, *bob);
    expectTraffic(*aliceResult, 0x1111, *bob, 0x2222);
}

TEST(PeerHandshake, WrongPairKeyIsRejectedBothWays) {
    PeerHandshakeInitiator alice;
    Bytes init, response;
    ASSERT_TRUE(alice.start(pairKeyOf(3), 42, 1, init));
    EXPECT_FALSE(respondPeerInit(pairKeyOf(4), init, 2, response));
    EXPECT_TRUE(response.empty());

    // A responder with another key cannot produce a response the initiator accepts, even from
    // the initiator's own message: build one under key 4 from an init under key 4 and swap.
    PeerHandshakeInitiator other;
    Bytes otherInit, otherResponse;
    // Intro id and index are the same as in alice's init, so this response's header suits her and
    // the refusal has to come from the keyed part.
    ASSERT_TRUE(other.start(pairKeyOf(4), 42, 1, otherInit));
    ASSERT_TRUE(respondPeerInit(pairKeyOf(4), otherInit, 2, otherResponse));
    EXPECT_FALSE(alice.finish(otherResponse));
}

TEST(PeerHandshake, IntroIdIsBoundIntoTheHandshake) {
    PeerHandshakeInitiator alice;
    Bytes init, response;
    ASSERT_TRUE(alice.start(pairKeyOf(3), 42, 1, init));
    Bytes moved = init;
    // The intro id is big-endian in bytes 8 to 15, so this turns 42 into 43. The datagram still
    // parses, since parsing checks form and not authenticity; the responder, though it holds the
    // right key, has to refuse.
    moved[15] ^= 0x01; // the intro id's low byte: a replay under another introduction
    ASSERT_TRUE(parsePeerInit(moved));
    EXPECT_FALSE(respondPeerInit(pairKeyOf(3), moved, 2, response));
}

TEST(PeerHandshake, EveryModifiedByteIsRejected) {
    PeerHandshakeInitiator alice;
    Bytes init, response;
    ASSERT_TRUE(alice.start(pairKeyOf(3), 42, 1, init));
    for (std::size_t i = 0; i < init.size(); ++i) {
        Bytes bad = init;
        bad[i] ^= 0x80;
        Bytes r;
        EXPECT_FALSE(respondPeerInit(pairKeyOf(3), bad, 2, r)) << "init byte " << i;
    }
    ASSERT_TRUE(respondPeerInit(pairKeyOf(3), init, 2, response));
    for (std::size_t i = 0; i < response.size(); ++i) {
        Bytes bad = response;
        bad[i] ^= 0x80;
        EXPECT_FALSE(alice.finish(bad)) << "response byte " << i;
    }
    for (std::size_t n = 0; n < response.size(); n += 5)
        EXPECT_FALSE(alice.finish(ByteView(response).first(n))) << "length " << n;
    EXPECT_TRUE(alice.finish(response));
}

TEST(PeerHandshake, RepeatedInitGetsAFreshButValidResponse) {
    // The node caches its first response for a repeated PeerInit; the primitive itself is
    // stateless, so a second answer is a different, equally valid session.
    PeerHandshakeInitiator alice;
    Bytes init, r1, r2;
    ASSERT_TRUE(alice.start(pairKeyOf(3), 42, 1, init));
    auto b1 = respondPeerInit(pairKeyOf(3), init, 2, r1);
    // Key, init and index are the same as in the call before, so r2 can differ from r1 only
    // through what the responder generates anew.
    auto b2 = respondPeerInit(pairKeyOf(3), init, 2, r2);
    ASSERT_TRUE(b1 && b2);
    EXPECT_NE(r1, r2);
    auto a2 = alice.finish(r2);
    ASSERT_TRUE(a2);
    expectCrosswise(*a2, *b2);
}

TEST(PeerHandshake, FinishBeforeStartAndForeignTypesFail) {
    PeerHandshakeInitiator alice;
    EXPECT_FALSE(alice.finish(Bytes(kPeerResponseSize, 0)));
    EXPECT_FALSE(parsePeerInit(buildSessionUnknown(1)));
    Bytes r;
    EXPECT_FALSE(respondPeerInit(pairKeyOf(1), Bytes(kPeerInitSize - 1, 5), 1, r));
}

TEST(HandshakeNames, ServerAndPeerTranscriptsDiffer) {
    // Same keys cannot be produced across the two protocols: their hashes start apart.
    ServerSide server;
    ServerHandshakeInitiator node;
    PeerHandshakeInitiator alice;
    Bytes a, b, ra, rb;
    ASSERT_TRUE(node.start(1, a));
    ASSERT_TRUE(alice.start(pairKeyOf(0), 0, 1, b));
    auto x = respondServerInit(server.key, *parseServerInit(a), 2, ra);
    auto y = respondPeerInit(pairKeyOf(0), b, 2, rb);
    ASSERT_TRUE(x && y);
    EXPECT_NE(x->hash, y->hash);
}

// ---- cookies ---------------------------------------------------------------------------------

struct CookieCase {
    const char* name;
    const char* checkAddress;
    std::int64_t checkTime; // cookie made at t = 1000 for "10.0.0.1:4000", period 120
    bool ok;
};

class CookieCases : public ::testing::TestWithParam<CookieCase> {};

TEST_P(CookieCases, Check) {
    const auto& c = GetParam();
    CookieJar jar(120);
    const Cookie cookie = jar.make("10.0.0.1:4000", 1000); // period 8 = [960, 1080)
    EXPECT_EQ(jar.check(c.checkAddress, cookie, c.checkTime), c.ok);
}

// The period number is the time divided by 120, rounded down: 1000 and 1079 give 8, 1080 and 1199
// give 9, 1200 gives 10. A cookie holds in its own period and the next, so one made at 1000 passes
// up to 1199 and fails at 1200. The long gap lands in period 833, skipping many rotations at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, CookieCases,
    ::testing::Values(CookieCase{"same_period", "10.0.0.1:4000", 1079, true},
                      CookieCase{"other_port", "10.0.0.1:4001", 1000, false},
                      CookieCase{"other_host", "10.0.0.2:4000", 1000, false},
                      CookieCase{"rotated_once", "10.0.0.1:4000", 1080, true},
                      CookieCase{"rotated_once_late", "10.0.0.1:4000", 1199, true},
                      CookieCase{"rotated_twice", "10.0.0.1:4000", 1200, false},
                      CookieCase{"long_gap", "10.0.0.1:4000", 100000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CookieJar, RotatingStepByStepExpiresAfterTwoPeriods) {
    // One jar is asked at rising times, unlike the cases above, so it goes through periods 0, 1
    // and 2 in turn.
    CookieJar jar(120);
    const Cookie cookie = jar.make("a", 0);
    EXPECT_TRUE(jar.check("a", cookie, 119));
    EXPECT_TRUE(jar.check("a", cookie, 120));
    EXPECT_FALSE(jar.check("a", cookie, 240));
    EXPECT_FALSE(jar.check("a", Cookie{}, 240)) << "the zero cookie never passes";
    const Cookie fresh = jar.make("a", 240);
    EXPECT_NE(fresh, cookie);
    EXPECT_TRUE(jar.check("a", fresh, 250));
}

TEST(CookieJar, TwoJarsHaveDifferentSecrets) {
    CookieJar a, b;
    // Address, time and default period are the same for both jars, so the refusal can only come
    // from what each jar holds for itself.
    EXPECT_FALSE(b.check("x", a.make("x", 5), 5));
}

} // namespace
} // namespace kw::proto
