// Peers on an injected clock, against a remote peer built from proto's peer handshake: both
// handshake roles, the up/down reports, the echo, keepalives, doubt and silence, NAT rebinding,
// and the ping results 0 / 11 / 12. The path layer's pacing, consent, relay and signalling
// are in paths_test.cpp.
#include "peers_fixture.h"
#include "nodelib/codes.h"
#include "nodelib/peers.h"
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/packet.h"

#include <gtest/gtest.h>

namespace {

using namespace kw::node;
using namespace kw::node::test;
using namespace std::chrono_literals;
namespace proto = kw::proto;

// One Peers instance under test with its surroundings replaced: ctx collects the datagrams it
// sends and the reports it makes, toServer its messages to the server. Nothing happens by itself.
// A test hands in packets with explicit times, and runUntil lets the deadlines in between fire.
// The send callback captures this, so a Harness must stay where it was built, and the members the
// callback uses are declared before peers so that they exist first.
struct Harness {
    FakeContext ctx;
    std::vector<proto::Bytes> toServer;
    bool serverUp = true;
    Peers peers{ctx, [this](const proto::Bytes& p, TimePoint) {
                    // With serverUp false the message is dropped and false goes back to Peers, as
                    // on a lost server connection.
                    if (serverUp) toServer.push_back(p);
                    return serverUp;
                }};
    // Far from the clock's epoch, so a default TimePoint{} can stand for "never" and fail a
    // comparison with t0.
    TimePoint t0 = TimePoint{} + 5000s;
    DeadlineClock clock;

    // The default type is needed because a default function argument takes no part in template
    // deduction. The captureless lambda below converts to this function pointer, while a capturing
    // lambda passed by a test brings its own type.
    template <class After = void (*)(TimePoint)>
    void runUntil(
        TimePoint until, After after = [](TimePoint) {}) {
        clock.runUntil(peers, until, after);
    }
    // The user is fixed to "bob". The key byte picks the pair key, so a remote side matches this
    // introduction only if it builds its key from the same byte and, as initiator, uses the same
    // id.
    proto::Intro intro(proto::IntroRole role, std::uint64_t id, std::uint8_t key,
                       std::vector<std::string> endpoints = {}) {
        proto::Intro i;
        i.introId = id;
        i.user = "bob";
        i.pairKey = pairKey(key);
        i.role = role;
        i.endpoints = std::move(endpoints);
        return i;
    }
    // Returns a fresh copy on each call, so compare its elements at once. A reference kept to one
    // of them would dangle after the statement.
    std::vector<Reported> actions() const { return ctx.notifications(); }
};

// A datagram without a receiver index gives 0, the index that the hole punching test below relies
// on as belonging to no session.
std::uint32_t indexOf(const proto::Bytes& datagram) {
    return proto::receiverIndex(datagram).value_or(0);
}

// Bob is the initiator here and is played by the test. The times build on each other: the last
// packet from bob and the last one to him both fall at t0 + 1 s, and the idle deadlines at the end
// count from there.
TEST(Peers, ResponderAnswersVerifiesAndReportsOnTheFirstPacket) {
    Harness h;
    const Endpoint bob = ep("203.0.113.1", 6000);
    // This introduction carries no endpoints, so there is no address to punch towards and the
    // responder just waits.
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 77, 0x11), h.t0);
    EXPECT_TRUE(h.ctx.sent.empty());

    // A PeerInit under another key fails verification: nothing is answered.
    proto::PeerHandshakeInitiator wrong;
    proto::Bytes bad;
    // The introduction id 77 is the right one, so the key alone is what makes this PeerInit fail.
    ASSERT_TRUE(wrong.start(pairKey(0x22), 77, 900, bad));
    h.peers.onPeerInit(bad, bob, h.t0);
    EXPECT_TRUE(h.ctx.sent.empty());

    proto::PeerHandshakeInitiator init;
    proto::Bytes hello;
    ASSERT_TRUE(init.start(pairKey(0x11), 77, 901, hello));
    h.peers.onPeerInit(hello, bob, h.t0);
    ASSERT_EQ(h.ctx.sent.size(), 1u);
    EXPECT_EQ(h.ctx.sent[0].to, bob);
    // A copy, because the next send may reallocate ctx.sent. Comparing whole datagrams shows that
    // the initiator can finish with either answer and reach the same session.
    const proto::Bytes response = h.ctx.sent[0].datagram;
    h.peers.onPeerInit(hello, bob, h.t0 + 500ms); // the initiator resends: same answer
    ASSERT_EQ(h.ctx.sent.size(), 2u);
    EXPECT_EQ(h.ctx.sent[1].datagram, response);
    EXPECT_TRUE(h.actions().empty()) << "not up before an authenticated packet";

    auto keys = init.finish(response);
    ASSERT_TRUE(keys.has_value());
    // Bob's end of the session. 901 was the index bob chose for himself; keys->remoteIndex is the
    // one Peers chose, so it is also what onData takes to find the session.
    Remote r{std::make_unique<proto::Transport>(keys->sendKey, keys->recvKey, keys->remoteIndex)};
    std::uint32_t ours = keys->remoteIndex;
    h.peers.onData(ours, r.seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive)), bob,
                   h.t0 + 600ms);
    ASSERT_EQ(h.actions().size(), 1u);
    EXPECT_EQ(h.actions()[0].object, "bob");
    EXPECT_EQ(h.actions()[0].code, 0u);
    EXPECT_EQ(h.actions()[0].data, "(Action){1}(Path){direct}(Addr){203.0.113.1:6000}");
    EXPECT_EQ(h.actions()[0].extra, "bob");

    // The echo: the same seq and padding go back on the same session.
    proto::Ping ping;
    ping.seq = 41;
    ping.padding = 32;
    h.ctx.sent.clear();
    h.peers.onData(ours, r.seal(proto::encode(ping)), bob, h.t0 + 700ms);
    ASSERT_EQ(h.ctx.sent.size(), 1u);
    auto pongPayload = r.open(h.ctx.sent[0].datagram);
    ASSERT_TRUE(pongPayload.has_value());
    proto::Pong pong;
    ASSERT_TRUE(proto::decode(*pongPayload, pong));
    EXPECT_EQ(pong.seq, 41u);
    EXPECT_EQ(pong.padding, 32u);

    // A forged packet from elsewhere moves nothing; an authenticated one moves the path.
    const Endpoint rebound = ep("203.0.113.1", 6999);
    proto::Bytes forged = r.seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive));
    // One flipped bit in the last byte is enough to break the authentication of an otherwise valid
    // packet.
    forged.back() ^= 1;
    h.peers.onData(ours, forged, ep("203.0.113.1", 6666), h.t0 + 800ms);
    h.peers.onData(ours, r.seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive)), rebound,
                   h.t0 + 900ms);
    h.ctx.sent.clear();
    // The Ping is used to make Peers send something: the address its Pong goes to shows where the
    // path now points.
    h.peers.onData(ours, r.seal(proto::encode(ping)), rebound, h.t0 + 1s);
    ASSERT_EQ(h.ctx.sent.size(), 1u);
    EXPECT_EQ(h.ctx.sent[0].to, rebound);
    EXPECT_EQ(h.actions().size(), 1u) << "rebinding is not a new path";

    // An idle path: a keepalive after 10 s without sending. Nothing heard for 12 s puts it in
    // doubt (probes every 250 ms); 8 s more of silence and it is down.
    h.ctx.sent.clear();
    // The Pong at 1 s was the last packet sent, so the keepalive is due at 1 + 10 = 11 s, and one
    // millisecond earlier there must be none.
    h.runUntil(h.t0 + 10999ms);
    EXPECT_TRUE(h.ctx.sent.empty());
    h.runUntil(h.t0 + 11s);
    ASSERT_EQ(h.ctx.sent.size(), 1u);
    auto ka = r.open(h.ctx.sent[0].datagram);
    ASSERT_TRUE(ka.has_value());
    EXPECT_EQ(proto::messageType(*ka), proto::MessageType::PeerKeepalive);
    h.ctx.sent.clear();
    h.runUntil(h.t0 + 12999ms); // last heard at 1 s
    EXPECT_TRUE(h.ctx.sent.empty());
    // Sending and hearing are timed apart: the keepalive at 11 s does not put off the doubt, which
    // comes at 1 + 12 = 13 s.
    h.runUntil(h.t0 + 13s);
    ASSERT_EQ(h.ctx.sent.size(), 1u) << "a probe once in doubt";
    auto probe = r.open(h.ctx.sent[0].datagram);
    ASSERT_TRUE(probe.has_value());
    proto::Ping probePing;
    ASSERT_TRUE(proto::decode(*probe, probePing));
    // A probe is an ordinary Ping with seq 0, so the remote needs no special handling to answer
    // it.
    EXPECT_EQ(probePing.seq, 0u);
    h.runUntil(h.t0 + 20999ms);
    EXPECT_EQ(h.actions().size(), 1u);
    // 13 + 8 = 21 s, which is the 20 s of silence named in the reason. The address is the rebound
    // one, although no report announced the move.
    h.runUntil(h.t0 + 21s);
    ASSERT_EQ(h.actions().size(), 2u);
    EXPECT_EQ(h.actions()[1].data,
              "(Action){0}(Path){direct}(Addr){203.0.113.1:6999}"
              "(Reason){nothing heard for 20 s}");
}

// Peers is the initiator here and the test answers as bob. One session is carried through the
// whole test, so each ping step depends on the path the steps before it left up.
TEST(Peers, InitiatorTriesEveryCandidateAndPingsOverTheFirstThatAnswers) {
    Harness h;
    h.peers.addObject("bob", h.t0);
    ASSERT_EQ(h.toServer.size(), 1u);
    proto::Connect connect;
    ASSERT_TRUE(proto::decode(h.toServer[0], connect));
    EXPECT_EQ(connect.user, "bob");
    EXPECT_TRUE(connect.introduce);

    // Without a path a ping fails at once with Network.
    h.peers.ping("bob", PingRequest{32, 1000}, "early", h.t0);
    ASSERT_EQ(h.ctx.reports.size(), 1u);
    EXPECT_EQ(h.ctx.reports[0].code, kNetwork);
    EXPECT_EQ(h.ctx.reports[0].extra, "early");
    h.ctx.reports.clear();

    // Four entries give two candidates: the repeated address is dropped, "junk" does not parse as
    // an endpoint, and the order of the rest is kept.
    h.peers.onIntro(h.intro(proto::IntroRole::Initiator, 5, 0x33,
                            {"203.0.113.1:6000", "10.1.1.1:6001", "203.0.113.1:6000", "junk"}),
                    h.t0);
    ASSERT_EQ(h.ctx.sent.size(), 2u) << "each distinct candidate once";
    EXPECT_EQ(h.ctx.sent[0].to, ep("203.0.113.1", 6000));
    EXPECT_EQ(h.ctx.sent[1].to, ep("10.1.1.1", 6001));
    h.runUntil(h.t0 + 19ms);
    EXPECT_EQ(h.ctx.sent.size(), 2u);
    h.runUntil(h.t0 + 20ms);
    ASSERT_EQ(h.ctx.sent.size(), 4u) << "the next round 20 ms later";
    const proto::Bytes hello = h.ctx.sent[0].datagram;
    // The rounds repeat the same PeerInit byte for byte, so an answer to any copy completes the
    // one handshake.
    EXPECT_EQ(h.ctx.sent[2].datagram, hello);

    proto::Bytes response;
    auto keys = proto::respondPeerInit(pairKey(0x33), hello, 555, response);
    ASSERT_TRUE(keys.has_value());
    Remote r{std::make_unique<proto::Transport>(keys->sendKey, keys->recvKey, keys->remoteIndex)};
    h.ctx.sent.clear();
    // The answer comes from the second candidate, so the path must take the address that replied
    // and not the first in the list.
    h.peers.onPeerResponse(indexOf(response), response, ep("10.1.1.1", 6001), h.t0 + 600ms);
    ASSERT_EQ(h.actions().size(), 1u);
    EXPECT_EQ(h.actions()[0].data, "(Action){1}(Path){direct}(Addr){10.1.1.1:6001}");
    ASSERT_EQ(h.ctx.sent.size(), 1u) << "a keepalive at once, so the responder sees the path";
    auto first = r.open(h.ctx.sent[0].datagram);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(proto::messageType(*first), proto::MessageType::PeerKeepalive);
    h.ctx.sent.clear();
    // Until bob is heard on the session, the first packet goes again, paced like the checks
    // (bob takes the session only on a packet of ours); never another PeerInit.
    h.runUntil(h.t0 + 2000ms);
    // Gaps of 500 ms would fit at most three sends into the 1.4 s since the session came up, so
    // five of them need the shorter gaps of a fresh start.
    EXPECT_GE(h.ctx.sent.size(), 5u);
    for (const auto& s : h.ctx.sent) {
        auto p = r.open(s.datagram);
        ASSERT_TRUE(p.has_value()) << "on the session, not a PeerInit";
        EXPECT_EQ(proto::messageType(*p), proto::MessageType::PeerKeepalive);
    }
    h.peers.onData(keys->remoteIndex, r.seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive)),
                   ep("10.1.1.1", 6001), h.t0 + 2000ms);
    h.ctx.sent.clear();
    // The next idle keepalive is due 10 s after the last send, well past this point, so anything
    // sent here would be a leftover repeat.
    h.runUntil(h.t0 + 5000ms);
    EXPECT_TRUE(h.ctx.sent.empty()) << "quiet once bob answered";

    // A ping answered 25.104 ms later on the injected clock.
    h.ctx.sent.clear();
    TimePoint tp = h.t0 + 6s;
    h.peers.ping("bob", PingRequest{100, 3000}, "p1", tp);
    ASSERT_EQ(h.ctx.sent.size(), 1u);
    auto pingPayload = r.open(h.ctx.sent[0].datagram);
    ASSERT_TRUE(pingPayload.has_value());
    proto::Ping ping;
    ASSERT_TRUE(proto::decode(*pingPayload, ping));
    EXPECT_EQ(ping.padding, 100u);
    proto::Pong pong;
    pong.seq = ping.seq;
    pong.padding = ping.padding;
    h.peers.onData(keys->remoteIndex, r.seal(proto::encode(pong)), ep("10.1.1.1", 6001),
                   tp + 25104us);
    // Index 0 is the up report, made after reports was last cleared; ping results and up/down
    // reports share this list. 25104 us is printed as 25.104, milliseconds with three decimals.
    ASSERT_EQ(h.ctx.reports.size(), 2u);
    EXPECT_EQ(h.ctx.reports[1].code, kSuccess);
    EXPECT_EQ(h.ctx.reports[1].data,
              "(RTT){25.104}(Path){direct}(Seq){" + std::to_string(ping.seq) + "}");
    EXPECT_EQ(h.ctx.reports[1].extra, "p1");

    // No Pong within Timeout: 12, exactly at the deadline.
    h.peers.ping("bob", PingRequest{32, 3000}, "p2", tp + 1s);
    h.peers.onData(keys->remoteIndex, r.seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive)),
                   ep("10.1.1.1", 6001), tp + 2s);
    h.runUntil(tp + 3999ms);
    EXPECT_EQ(h.ctx.reports.size(), 2u);
    h.runUntil(tp + 4s);
    ASSERT_EQ(h.ctx.reports.size(), 3u);
    EXPECT_EQ(h.ctx.reports[2].code, kTimeout);
    EXPECT_EQ(h.ctx.reports[2].extra, "p2");

    // The server says bob went offline while a ping is in flight: the path is probed at once
    // and, silent for a second, goes down: 11 for the ping, the report with its reason, and a
    // new Connect.
    h.peers.ping("bob", PingRequest{32, 3000}, "p3", tp + 4s);
    h.toServer.clear();
    h.ctx.sent.clear();
    h.peers.onPeerOffline("bob", tp + 4100ms);
    EXPECT_EQ(h.ctx.reports.size(), 3u) << "nothing yet: the path may outlive the server's view";
    h.runUntil(tp + 4100ms);
    ASSERT_EQ(h.ctx.sent.size(), 1u) << "a probe at once";
    auto probe = r.open(h.ctx.sent[0].datagram);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(proto::messageType(*probe), proto::MessageType::Ping);
    h.runUntil(tp + 5099ms);
    EXPECT_EQ(h.ctx.reports.size(), 3u);
    h.runUntil(tp + 5100ms);
    // The order matters: the ping on the lost path is failed first, at index 3, and the down
    // report follows at index 4.
    ASSERT_EQ(h.ctx.reports.size(), 5u);
    EXPECT_EQ(h.ctx.reports[3].code, kNetwork);
    EXPECT_EQ(h.ctx.reports[3].extra, "p3");
    EXPECT_EQ(h.ctx.reports[4].data,
              "(Action){0}(Path){direct}(Addr){10.1.1.1:6001}"
              "(Reason){the server says bob went offline, and the path did not answer within "
              "1 s}");
    ASSERT_FALSE(h.toServer.empty());
    ASSERT_TRUE(proto::decode(h.toServer.back(), connect)) << "asks the server for the peer again";
    EXPECT_TRUE(connect.introduce);
    (void)r;
}

// Nobody answers in this test. It checks that the handshake gives up on time while the requests to
// the server carry on.
TEST(Peers, UnansweredHandshakeStopsAfterTwentySecondsAndConnectRepeats) {
    Harness h;
    h.peers.addObject("bob", h.t0);
    // The server has acknowledged the first Connect, so the repeats counted below come in spite of
    // an answer.
    h.peers.onServerSignal(proto::MessageType::ConnectAck, proto::encode(proto::ConnectAck{"bob"}),
                           h.t0 + 10ms);
    h.peers.onIntro(h.intro(proto::IntroRole::Initiator, 9, 0x44, {"203.0.113.1:6000"}), h.t0);
    TimePoint last{};
    std::size_t seen = h.ctx.sent.size();
    // The callback sees the time of each step, and last keeps the latest one at which the number
    // of sent datagrams changed. If nothing more were sent, last would stay at the epoch and the
    // check below would fail.
    h.runUntil(h.t0 + 19999ms, [&](TimePoint at) {
        if (h.ctx.sent.size() != seen) last = at;
        seen = h.ctx.sent.size();
    });
    std::size_t sent = h.ctx.sent.size();
    // One candidate means one datagram a round. With the gaps listed in the next test there are 12
    // rounds by 2485.2 ms and 35 more by 19985.2 ms, 47 in all, so 40 leaves some room.
    EXPECT_GE(sent, 40u) << "paced rounds, 500 ms apart at the slowest";
    EXPECT_GE(last, h.t0 + 19500ms) << "checks go on until the end";
    h.runUntil(h.t0 + 25000ms);
    EXPECT_EQ(h.ctx.sent.size(), sent) << "and end 20 s after the introduction";
    // Connect at 0, and again while there is no path, whether the handshake runs or not.
    std::vector<proto::Connect> connects;
    for (const auto& m : h.toServer) {
        proto::Connect c;
        // toServer may hold other messages too; decode fails on those and they are skipped.
        if (proto::decode(m, c)) connects.push_back(c);
    }
    ASSERT_GE(connects.size(), 2u);
    EXPECT_TRUE(connects[1].introduce);
}

// Unlike in the first test, the introduction names an endpoint, so the responder sends first. Its
// packets open the NAT mapping that lets the initiator's PeerInit in.
TEST(Peers, ResponderPunchesItsNatUntilThePeerInitArrives) {
    Harness h;
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 8, 0x66, {"203.0.113.1:6000"}), h.t0);
    ASSERT_EQ(h.ctx.sent.size(), 1u);
    // A reference into ctx.sent, valid only until the next send may move the vector, so it is not
    // used after runUntil.
    const proto::Bytes& hole = h.ctx.sent[0].datagram;
    EXPECT_EQ(h.ctx.sent[0].to, ep("203.0.113.1", 6000));
    EXPECT_EQ(proto::packetType(hole), proto::PacketType::Data);
    EXPECT_EQ(proto::receiverIndex(hole), 0u) << "an index no session has";
    h.runUntil(h.t0 + 2500ms);
    // At 0, 20, 50, 95, 162.5, 263.75, 415.6, 643.4, 985.2, 1485.2, 1985.2 and 2485.2 ms: the
    // gap grows by half up to 500 ms.
    EXPECT_EQ(h.ctx.sent.size(), 12u);
    for (const auto& s : h.ctx.sent) EXPECT_EQ(s.to, ep("203.0.113.1", 6000));

    proto::PeerHandshakeInitiator init;
    proto::Bytes hello;
    ASSERT_TRUE(init.start(pairKey(0x66), 8, 901, hello));
    h.peers.onPeerInit(hello, ep("203.0.113.1", 6000), h.t0 + 2600ms);
    // Counted after onPeerInit, so the handshake answer is included. Continued punching would add
    // a packet at 2985.2 ms and every 500 ms after it.
    std::size_t sent = h.ctx.sent.size();
    h.runUntil(h.t0 + 5000ms);
    EXPECT_EQ(h.ctx.sent.size(), sent) << "no punching once the initiator got through";
}

// The session comes up from the introduction alone, before the application has added bob, which
// lets the test cover a late addObject as well as the delete.
TEST(Peers, DeleteSaysByeAndDisconnects) {
    Harness h;
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 3, 0x55), h.t0);
    proto::PeerHandshakeInitiator init;
    proto::Bytes hello;
    ASSERT_TRUE(init.start(pairKey(0x55), 3, 901, hello));
    h.peers.onPeerInit(hello, ep("203.0.113.1", 6000), h.t0);
    auto keys = init.finish(h.ctx.sent.back().datagram);
    ASSERT_TRUE(keys.has_value());
    Remote r{std::make_unique<proto::Transport>(keys->sendKey, keys->recvKey, keys->remoteIndex)};
    h.peers.onData(keys->remoteIndex, r.seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive)),
                   ep("203.0.113.1", 6000), h.t0);
    ASSERT_EQ(h.actions().size(), 1u);

    // The application asks for bob only now: told again, and the server watches bob.
    h.peers.addObject("bob", h.t0 + 1s);
    ASSERT_EQ(h.actions().size(), 2u);
    EXPECT_EQ(h.actions()[1].data.rfind("(Action){1}", 0), 0u);
    proto::Connect c;
    ASSERT_TRUE(proto::decode(h.toServer.back(), c));
    EXPECT_FALSE(c.introduce);

    h.ctx.sent.clear();
    // The Bye, the Disconnect and the down report all come from this call; the clock is not run in
    // between.
    h.peers.deleteObject("bob", h.t0 + 2s);
    ASSERT_EQ(h.ctx.sent.size(), 1u);
    auto bye = r.open(h.ctx.sent[0].datagram);
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(proto::messageType(*bye), proto::MessageType::Bye);
    proto::Disconnect d;
    ASSERT_TRUE(proto::decode(h.toServer.back(), d));
    EXPECT_EQ(d.user, "bob");
    ASSERT_EQ(h.actions().size(), 3u);
    EXPECT_EQ(h.actions()[2].data.rfind("(Action){0}", 0), 0u);
    // Packets on the closed session are not delivered any more.
    h.ctx.sent.clear();
    // A Ping, because a live session would echo it, as in the first test. Bob's side still seals
    // with valid keys, so the silence comes from the closed session.
    proto::Ping ping;
    h.peers.onData(keys->remoteIndex, r.seal(proto::encode(ping)), ep("203.0.113.1", 6000),
                   h.t0 + 3s);
    EXPECT_TRUE(h.ctx.sent.empty());
}

} // namespace
