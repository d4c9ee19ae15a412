// The path layer on an injected clock: pacing of the checks, consent limits on what an
// introduction can make this node send, the acknowledged signalling through the server, the
// relay after P2PTryTime (against a relay double that stands in for the TURN client), the move
// from the relay to a direct pair, doubt and recovery, and the honest verdict when no pair works.
#include "peers_fixture.h"
#include "nodelib/codes.h"
#include "nodelib/path_limits.h"
#include "nodelib/peer_relay.h"
#include "nodelib/peers.h"
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/packet.h"

#include <gtest/gtest.h>

#include <mutex>

#include <iostream>

namespace {

using namespace kw::node;
using namespace kw::node::test;
using namespace std::chrono_literals;
namespace proto = kw::proto;

// Stands in for the TURN client: records what the path layer asks of it; the test plays the
// TURN server's part through the callbacks.
struct FakeRelay final : RelayPort {
    Endpoint serverEp;
    TurnClient::Callbacks callbacks;
    bool started = false;
    std::optional<Endpoint> relayed;
    std::vector<Endpoint> permits;
    std::vector<Endpoint> forgotten;
    std::vector<Sent> sent;
    const Endpoint& server() const override { return serverEp; }
    const char* failOnStart = nullptr; // fails inside start(), as an unreachable relay may
    void start(TimePoint) override {
        started = true;
        if (failOnStart) callbacks.failed(failOnStart);
    }
    void stop() override {}
    void setCredentials(const std::string&, const std::string&) override {}
    bool allocated() const override { return relayed.has_value(); }
    std::optional<Endpoint> relayedAddress() const override { return relayed; }
    void permit(const Endpoint& peer, TimePoint) override { permits.push_back(peer); }
    void forget(const Endpoint& peer) override { forgotten.push_back(peer); }
    bool sendTo(const Endpoint& peer, proto::ByteView data, TimePoint) override {
        sent.push_back(Sent{peer, proto::Bytes(data.begin(), data.end())});
        return true;
    }
    void onDatagram(proto::ByteView, TimePoint) override {}
    void onTimer(TimePoint) override {}
    std::optional<TimePoint> nextDeadline() const override { return std::nullopt; }
    bool heard = true; // the relay answered (a refusal) or not (silence)
    bool answered() const override { return heard; }
    std::vector<TimePoint> probes;
    void probe(TimePoint now) override { probes.push_back(now); }

    void allocate(const Endpoint& address) {
        relayed = address;
        callbacks.allocated(address, ep("198.51.100.7", 40000));
    }
};

struct Harness {
    explicit Harness(PathConfig config = {}) : peers(ctx, sender(), withRelay(std::move(config))) {}

    FakeContext ctx;
    std::vector<proto::Bytes> toServer;
    FakeRelay* relay = nullptr;
    bool relayAvailable = true;
    Peers peers;
    TimePoint t0 = TimePoint{} + 5000s;

    std::function<bool(const proto::Bytes&, TimePoint)> sender() {
        return [this](const proto::Bytes& p, TimePoint) {
            toServer.push_back(p);
            return true;
        };
    }
    PathConfig withRelay(PathConfig config) {
        if (!config.relayFactory && config.relay)
            config.relayFactory = [this](NodeContext&, TurnServerConfig c,
                                         TurnClient::Callbacks cb) -> std::unique_ptr<RelayPort> {
                if (!relayAvailable) return nullptr;
                auto r = std::make_unique<FakeRelay>();
                r->serverEp = c.server;
                r->callbacks = std::move(cb);
                relay = r.get();
                return r;
            };
        return config;
    }

    proto::Intro intro(proto::IntroRole role, std::uint64_t id, std::uint8_t key,
                       std::vector<std::string> endpoints, bool turn = false,
                       const std::string& user = "bob") {
        proto::Intro i;
        i.introId = id;
        i.user = user;
        i.pairKey = pairKey(key);
        i.role = role;
        i.endpoints = std::move(endpoints);
        if (turn) {
            i.turnUser = "1700000000:alice";
            i.turnPass = "secret";
        }
        return i;
    }
    template <class M>
    std::vector<M> serverMessages() const {
        std::vector<M> out;
        for (const auto& p : toServer) {
            M m;
            if (proto::decode(p, m)) out.push_back(m);
        }
        return out;
    }
    std::vector<Reported> actions() const { return ctx.notifications(); }
    void ackConnect(const std::string& user, TimePoint at) {
        peers.onServerSignal(proto::MessageType::ConnectAck, proto::encode(proto::ConnectAck{user}),
                             at);
    }
    DeadlineClock clock;
    // The node's timer, up to t0 + to; after runs after each firing with its instant.
    template <class After = void (*)(TimePoint)>
    void runTo(
        Duration to, After after = [](TimePoint) {}) {
        clock.runUntil(peers, t0 + to, after);
    }
};

PathConfig relayConfig() {
    PathConfig c;
    c.p2pTryTime = 1s;
    c.relay = HostPort{"10.77.0.1", 443, false};
    return c;
}

// ---- pacing ---------------------------------------------------------------------------------

TEST(PathChecks, RoundsStartTwentyMillisecondsApartAndSlowDownToHalfASecond) {
    Harness h;
    h.peers.addObject("bob", h.t0);
    h.peers.onIntro(h.intro(proto::IntroRole::Initiator, 1, 1, {"203.0.113.5:4000"}), h.t0);
    std::vector<TimePoint> rounds{h.t0};
    std::size_t seen = h.ctx.sent.size();
    ASSERT_EQ(seen, 1u);
    h.runTo(25000ms, [&](TimePoint at) {
        if (h.ctx.sent.size() != seen) rounds.push_back(at);
        seen = h.ctx.sent.size();
    });
    // Gaps of 20 ms, then each half as long again, at most 500 ms: to the microsecond, as the
    // node's timer runs them.
    double expected = 20;
    for (std::size_t i = 1; i < rounds.size(); ++i) {
        double gap = std::chrono::duration<double, std::milli>(rounds[i] - rounds[i - 1]).count();
        EXPECT_NEAR(gap, std::min(expected, 500.0), 0.001) << "round " << i;
        expected *= 1.5;
    }
    EXPECT_GE(std::count_if(rounds.begin(), rounds.end(),
                            [&](TimePoint t) { return t - h.t0 < 300ms; }),
              6)
        << "a NAT that opens late is met within tens of milliseconds";
    EXPECT_LT(rounds.back() - h.t0, path::kCheckLifetime) << "the checks end after 20 s";
}

// A PeerInit can beat the called node's own Intro: the Intro goes through the server, the
// PeerInit straight from the caller. It is kept a short while and answered when the Intro comes.
struct EarlyInitCase {
    const char* name;
    Duration introLater; // after the PeerInit
    bool answered;
};

void PrintTo(const EarlyInitCase& c, std::ostream* os) { *os << c.name; }

class EarlyInit : public ::testing::TestWithParam<EarlyInitCase> {};

TEST_P(EarlyInit, APeerInitAheadOfItsIntroIsAnsweredWhenTheIntroComes) {
    const auto& c = GetParam();
    Harness h;
    const Endpoint bob = ep("203.0.113.5", 4000);
    proto::PeerHandshakeInitiator init;
    proto::Bytes hello;
    ASSERT_TRUE(init.start(pairKey(50), 50, 950, hello));
    h.peers.onPeerInit(hello, bob, h.t0);
    EXPECT_TRUE(h.ctx.sent.empty()) << "nothing to answer with before the Intro";
    h.runTo(c.introLater);
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 50, 50, {"203.0.113.5:4000"}),
                    h.t0 + c.introLater);
    std::size_t responses = 0;
    for (const auto& s : h.ctx.sent) {
        if (proto::packetType(s.datagram) != proto::PacketType::PeerResponse) continue;
        ++responses;
        EXPECT_EQ(s.to, bob);
        EXPECT_TRUE(init.finish(s.datagram)) << "the response completes the caller's handshake";
    }
    EXPECT_EQ(responses, c.answered ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EarlyInit,
    ::testing::Values(EarlyInitCase{"SameInstant", 0ms, true},
                      EarlyInitCase{"WithinTheHold", path::kEarlyInitHold - 1ms, true},
                      EarlyInitCase{"AfterTheHold", path::kEarlyInitHold, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EarlyInit, WhatIsKeptIsBoundedPerIntroductionAndInAll) {
    Harness h;
    const Endpoint bob = ep("203.0.113.5", 4000);
    // The same PeerInit many times (a caller resending): a few copies are kept, each answered
    // with the same response once the Intro comes.
    proto::PeerHandshakeInitiator init;
    proto::Bytes hello;
    ASSERT_TRUE(init.start(pairKey(51), 51, 951, hello));
    for (int i = 0; i < 10; ++i) h.peers.onPeerInit(hello, bob, h.t0);
    // Made-up introduction ids from a stranger: they push the oldest out, never more than the
    // bound in all.
    auto junk = [&](std::uint64_t id) {
        proto::PeerHandshakeInitiator j;
        proto::Bytes d;
        EXPECT_TRUE(j.start(pairKey(1), id, 1000, d));
        h.peers.onPeerInit(d, ep("198.51.100.66", 5000), h.t0);
    };
    for (std::uint64_t id = 1000; id < 1000 + path::kMaxEarlyInits - path::kEarlyInitsPerIntro;
         ++id)
        junk(id);
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 51, 51, {"203.0.113.5:4000"}), h.t0);
    auto responses = [&] {
        return std::count_if(h.ctx.sent.begin(), h.ctx.sent.end(), [](const Sent& s) {
            return proto::packetType(s.datagram) == proto::PacketType::PeerResponse;
        });
    };
    EXPECT_EQ(responses(), static_cast<long>(path::kEarlyInitsPerIntro));

    // One more made-up id than there is room for: the oldest kept one goes.
    ASSERT_TRUE(init.start(pairKey(52), 52, 952, hello));
    h.peers.onPeerInit(hello, bob, h.t0);
    for (std::uint64_t id = 2000; id < 2000 + path::kMaxEarlyInits; ++id) junk(id);
    h.ctx.sent.clear();
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 52, 52, {"203.0.113.5:4000"}), h.t0);
    EXPECT_EQ(responses(), 0) << "pushed out by the flood, so the caller's resend is answered";
}

// ---- consent --------------------------------------------------------------------------------

struct ConsentCase {
    const char* name;
    std::string endpoint; // listed after the observed one
    bool serverOnLoopback;
    bool probed;
};

void PrintTo(const ConsentCase& c, std::ostream* os) { *os << c.name; }

class Consent : public ::testing::TestWithParam<ConsentCase> {};

TEST_P(Consent, AnIntroductionMakesThisNodeProbeOnlyPublicLiterals) {
    const auto& c = GetParam();
    PathConfig config;
    config.candidates.serverOnLoopback = c.serverOnLoopback;
    config.candidates.ipv6 = true;
    Harness h(config);
    const std::string observed = c.serverOnLoopback ? "127.0.0.1:4000" : "203.0.113.5:4000";
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 2, 2, {observed, c.endpoint}), h.t0);
    h.runTo(2s);
    std::set<std::string> targets;
    for (const auto& s : h.ctx.sent) targets.insert(endpointText(s.to));
    EXPECT_TRUE(targets.count(observed)) << "the server-observed address is always probed";
    EXPECT_EQ(targets.size(), c.probed ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Consent,
    ::testing::Values(ConsentCase{"PrivateLan", "10.0.0.2:5000", false, true},
                      ConsentCase{"PublicV6", "[2001:db8::7]:5000", false, true},
                      ConsentCase{"Loopback", "127.0.0.1:5000", false, false},
                      ConsentCase{"LoopbackRange", "127.8.9.1:5000", false, false},
                      ConsentCase{"LinkLocal", "169.254.10.1:5000", false, false},
                      ConsentCase{"LinkLocalV6", "[fe80::1]:5000", false, false},
                      ConsentCase{"LoopbackV6", "[::1]:5000", false, false},
                      ConsentCase{"Unspecified", "0.0.0.0:5000", false, false},
                      ConsentCase{"Multicast", "224.0.0.251:5353", false, false},
                      ConsentCase{"PortZero", "10.0.0.2:0", false, false},
                      ConsentCase{"DnsName", "victim.example:5000", false, false},
                      ConsentCase{"LoopbackWhenServerIsLocal", "127.0.0.1:5000", true, true},
                      ConsentCase{"LanWhenServerIsLocal", "10.0.0.2:5000", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The server-observed address is where the server saw the peer. A peer that logs in from the
// server's own host is seen on loopback; that is not an address of this node's peer, and
// probing it would hit ports on this node's host.
struct ObservedCase {
    const char* name;
    std::string observed;
    bool probed;
};

void PrintTo(const ObservedCase& c, std::ostream* os) { *os << c.name; }

class ObservedConsent : public ::testing::TestWithParam<ObservedCase> {};

TEST_P(ObservedConsent, TheObservedAddressIsProbedOnlyWhenItCanBeThePeers) {
    const auto& c = GetParam();
    PathConfig config;
    config.candidates.ipv6 = true;
    Harness h(config);
    h.peers.addObject("bob", h.t0);
    h.peers.onIntro(h.intro(proto::IntroRole::Initiator, 30, 30, {c.observed}), h.t0);
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 31, 31, {c.observed}, false, "eve"), h.t0);
    h.runTo(2s);
    std::set<std::string> targets;
    for (const auto& s : h.ctx.sent) targets.insert(endpointText(s.to));
    EXPECT_EQ(targets, c.probed ? std::set<std::string>{c.observed} : std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, ObservedConsent,
                         ::testing::Values(ObservedCase{"Public", "203.0.113.5:4000", true},
                                           ObservedCase{"PrivateLan", "10.0.0.2:4000", true},
                                           ObservedCase{"Loopback", "127.0.0.1:4000", false},
                                           ObservedCase{"LoopbackV6", "[::1]:4000", false},
                                           ObservedCase{"MappedLoopback", "[::ffff:127.0.0.1]:4000",
                                                        false},
                                           ObservedCase{"LinkLocal", "169.254.10.1:4000", false},
                                           ObservedCase{"LinkLocalV6", "[fe80::1]:4000", false},
                                           ObservedCase{"Multicast", "224.0.0.251:4000", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What introductions can make this node send: a budget per introduction and one per second
// over all of them, smaller for users that are not peer objects here.
struct BudgetCase {
    const char* name;
    bool peerObjects;
    unsigned perIntro;
    unsigned perSecond;
};

class PathBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(PathBudget, OneIntroductionAndAllTogetherHaveABudget) {
    const auto& c = GetParam();
    std::vector<std::string> many;
    for (int i = 0; i < 8; ++i) many.push_back("203.0.113." + std::to_string(i + 1) + ":4000");
    auto probes = [](const Harness& h) {
        std::size_t n = 0;
        for (const auto& s : h.ctx.sent)
            n += s.to.address().to_string().rfind("203.0.113.", 0) == 0;
        return n;
    };

    Harness h;
    if (c.peerObjects) h.peers.addObject("u0", h.t0);
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 3, 3, many, false, "u0"), h.t0);
    h.runTo(25s);
    EXPECT_LE(probes(h), c.perIntro);
    EXPECT_GT(probes(h), c.perIntro / 2) << "the budget is not the only limit";

    // Twenty introductions at once: at most the budget per second in any one second.
    Harness crowd;
    for (int u = 0; u < 20; ++u) {
        const std::string user = "u" + std::to_string(u);
        if (c.peerObjects) crowd.peers.addObject(user, crowd.t0);
        crowd.peers.onIntro(crowd.intro(proto::IntroRole::Responder, 100 + u, 4, many, false, user),
                            crowd.t0);
    }
    crowd.runTo(999ms);
    EXPECT_LE(probes(crowd), c.perSecond);
    EXPECT_GT(probes(crowd), c.perSecond / 2);
}

INSTANTIATE_TEST_SUITE_P(Table, PathBudget,
                         ::testing::Values(BudgetCase{"PeerObjects", true, path::kProbesPerIntro,
                                                      path::kProbesPerSecond},
                                           BudgetCase{"Strangers", false,
                                                      path::kStrangerProbesPerIntro,
                                                      path::kStrangerProbesPerSecond}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PathConsent, PeersOnlyIgnoresIntroductionsFromStrangers) {
    PathConfig config;
    config.peersOnly = true;
    Harness h(config);
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 4, 4, {"203.0.113.5:4000"}), h.t0);
    h.runTo(1s);
    EXPECT_TRUE(h.ctx.sent.empty()) << "nothing sent for a user that is not a peer object";
    EXPECT_EQ(h.serverMessages<proto::IntroAck>().size(), 1u) << "still acknowledged";

    h.peers.addObject("bob", h.t0 + 1s);
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 5, 4, {"203.0.113.5:4000"}), h.t0 + 1s);
    EXPECT_FALSE(h.ctx.sent.empty()) << "a peer object's introduction is answered";
}

// A stranger as reflector: its introduction names a victim's addresses as its LAN candidates,
// or its offer names them (as relayed ones, or as a port mapping), and this node punches them.
// What reaches the victims stays within three times the bytes that came for the introduction;
// of the offered addresses off the relay, kOfferedDirect are taken as direct candidates (a port
// mapping) and the rest reach nothing. Printed per attacker datagram (its Connect, and the
// offer).
struct ReflectionCase {
    const char* name;
    unsigned lanVictims;     // LAN candidates in the Intro that are the victim's
    unsigned offeredVictims; // "relayed" addresses in a PeerCandidates that are the victim's
};

void PrintTo(const ReflectionCase& c, std::ostream* os) { *os << c.name; }

class Reflection : public ::testing::TestWithParam<ReflectionCase> {};

TEST_P(Reflection, AStrangerGetsThreeTimesWhatItsIntroductionBrought) {
    const auto& c = GetParam();
    Harness h(relayConfig());
    std::vector<std::string> endpoints{"203.0.113.5:4000"}; // where the server sees eve
    for (unsigned i = 0; i < c.lanVictims; ++i)
        endpoints.push_back("198.51.100." + std::to_string(i + 1) + ":53");
    const proto::Intro intro = h.intro(proto::IntroRole::Responder, 40, 40, endpoints, true, "eve");
    h.peers.onIntro(intro, h.t0);
    std::size_t received = introBytes(intro);
    unsigned attackerDatagrams = 1; // the Connect that made the server introduce eve
    if (c.offeredVictims > 0) {
        proto::PeerCandidates offer{40, "eve", {}};
        for (unsigned i = 0; i < c.offeredVictims; ++i)
            offer.endpoints.push_back("198.51.100." + std::to_string(100 + i) + ":53");
        const proto::Bytes payload = proto::encode(offer);
        h.peers.onServerSignal(proto::MessageType::PeerCandidates, payload, h.t0 + 10ms);
        received += payload.size() + proto::kDataOverhead;
        ++attackerDatagrams;
    }
    h.relay->allocate(ep("10.77.0.1", 50000));
    h.runTo(25s);

    std::size_t datagrams = 0, bytes = 0;
    for (const auto* sent : {&h.ctx.sent, &h.relay->sent}) {
        for (const auto& s : *sent) {
            if (s.to.address().to_string().rfind("198.51.100.", 0) != 0) continue;
            ++datagrams;
            bytes += s.datagram.size();
        }
    }
    std::cout << "figure: " << c.name << ": " << datagrams << " datagrams, " << bytes
              << " B at the victims from " << received << " B for the introduction; "
              << static_cast<double>(datagrams) / attackerDatagrams
              << " datagrams per attacker datagram" << std::endl;
    EXPECT_LE(bytes, path::kStrangerAmplification * received);
    EXPECT_EQ(h.peers.refusedRelayedCandidates(),
              c.offeredVictims - std::min(c.offeredVictims, path::kOfferedDirect));
    std::size_t toEve = 0;
    for (const auto& s : h.ctx.sent) toEve += s.to == ep("203.0.113.5", 4000);
    EXPECT_GT(toEve, 20u) << "the stranger's own address is still punched for its handshake";
}

INSTANTIATE_TEST_SUITE_P(Table, Reflection,
                         ::testing::Values(ReflectionCase{"LanCandidates", 7, 0},
                                           ReflectionCase{"OfferedRelayed", 0, 8},
                                           ReflectionCase{"Both", 7, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- signalling -----------------------------------------------------------------------------

TEST(PathSignalling, ConnectIsResentWithBackOffUntilAcknowledged) {
    Harness h;
    h.peers.addObject("bob", h.t0);
    std::vector<Duration> at{0ms};
    std::size_t seen = h.serverMessages<proto::Connect>().size();
    h.runTo(12000ms, [&](TimePoint t) {
        auto n = h.serverMessages<proto::Connect>().size();
        if (n != seen) at.push_back(t - h.t0);
        seen = n;
    });
    // 0, then 0.25, 0.75, 1.75, 3.75, 7.75, 11.75 s: doubling gaps up to 4 s.
    const std::vector<Duration> expected{0ms, 250ms, 750ms, 1750ms, 3750ms, 7750ms, 11750ms};
    EXPECT_EQ(at, expected);

    h.ackConnect("bob", h.t0 + 12s);
    std::size_t before = h.serverMessages<proto::Connect>().size();
    h.runTo(21999ms);
    EXPECT_EQ(h.serverMessages<proto::Connect>().size(), before) << "quiet once acknowledged";
    h.runTo(22s);
    EXPECT_EQ(h.serverMessages<proto::Connect>().size(), before + 1)
        << "asked again 10 s later while there is no path";
}

TEST(PathSignalling, AResentIntroIsAcknowledgedButStartsNothingNew) {
    Harness h;
    h.peers.addObject("bob", h.t0);
    auto intro = h.intro(proto::IntroRole::Initiator, 6, 6, {"203.0.113.5:4000"});
    h.peers.onIntro(intro, h.t0);
    ASSERT_EQ(h.ctx.sent.size(), 1u);
    const auto firstInit = h.ctx.sent[0].datagram;
    h.peers.onIntro(intro, h.t0 + 200ms); // the server did not hear our ack
    h.peers.onIntro(intro, h.t0 + 600ms);
    EXPECT_EQ(h.serverMessages<proto::IntroAck>().size(), 3u);
    h.runTo(1s);
    for (const auto& s : h.ctx.sent)
        EXPECT_EQ(s.datagram, firstInit) << "the same handshake, not a new one per copy";
}

// ---- the relay --------------------------------------------------------------------------------

TEST(PathRelay, UsedAfterP2PTryTimeThenLeftForADirectPair) {
    Harness h(relayConfig());
    h.peers.addObject("bob", h.t0);
    h.ackConnect("bob", h.t0);
    const Endpoint bobNat = ep("203.0.113.5", 4000);
    const Endpoint bobRelayed = ep("10.77.0.1", 50001);
    const Endpoint ourRelayed = ep("10.77.0.1", 50000);
    h.peers.onIntro(h.intro(proto::IntroRole::Initiator, 7, 7,
                            {"203.0.113.5:4000", "192.168.1.20:4000"}, true),
                    h.t0);
    ASSERT_TRUE(h.relay && h.relay->started) << "allocation starts with the first credentials";
    EXPECT_EQ(h.relay->serverEp, ep("10.77.0.1", 443));

    // The allocation arrives: its address goes to bob through the server, resent until acked.
    h.relay->allocate(ourRelayed);
    h.runTo(600ms);
    auto offers = h.serverMessages<proto::CandidateOffer>();
    ASSERT_GE(offers.size(), 2u) << "resent while not acknowledged";
    EXPECT_EQ(offers[0].introId, 7u);
    EXPECT_EQ(offers[0].user, "bob");
    EXPECT_EQ(offers[0].endpoints, std::vector<std::string>{"10.77.0.1:50000"});
    h.peers.onServerSignal(proto::MessageType::CandidateAck,
                           proto::encode(proto::CandidateAck{7, "bob"}), h.t0 + 600ms);
    // bob's own relayed address arrives the same way and is acknowledged.
    h.peers.onServerSignal(proto::MessageType::PeerCandidates,
                           proto::encode(proto::PeerCandidates{7, "bob", {"10.77.0.1:50001"}}),
                           h.t0 + 600ms);
    auto acks = h.serverMessages<proto::CandidateAck>();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].user, "bob");
    h.runTo(999ms);
    EXPECT_EQ(h.serverMessages<proto::CandidateOffer>().size(), offers.size())
        << "no offer after the ack";

    // Nothing relayed before P2PTryTime; from then on PeerInit goes through the relay too and
    // to bob's relayed address, at once.
    for (const auto& s : h.ctx.sent) EXPECT_NE(s.to, bobRelayed) << "before P2PTryTime";
    EXPECT_TRUE(h.relay->sent.empty()) << "before P2PTryTime";
    h.runTo(1000ms);
    bool viaRelayToNat = false, toBobRelayed = false;
    for (const auto& s : h.relay->sent) viaRelayToNat |= s.to == bobNat;
    for (const auto& s : h.ctx.sent) toBobRelayed |= s.to == bobRelayed;
    EXPECT_TRUE(viaRelayToNat);
    EXPECT_TRUE(toBobRelayed);
    EXPECT_TRUE(std::count(h.relay->permits.begin(), h.relay->permits.end(), bobNat));
    EXPECT_TRUE(std::count(h.relay->permits.begin(), h.relay->permits.end(), bobRelayed));
    EXPECT_EQ(h.relay->permits.size(), 2u)
        << "not bob's LAN addresses: the relay cannot reach them";

    // A forgotten peer gives its permissions and channels back.
    EXPECT_TRUE(h.relay->forgotten.empty());
    h.peers.deleteObject("bob", h.t0 + 1100ms);
    EXPECT_EQ(std::set<Endpoint>(h.relay->forgotten.begin(), h.relay->forgotten.end()),
              (std::set<Endpoint>{bobNat, bobRelayed}));
}

TEST(PathRelay, RelayedSessionIsReportedAsRelayAndMovesToDirectWhenOneCompletes) {
    Harness h(relayConfig());
    h.peers.addObject("bob", h.t0);
    h.ackConnect("bob", h.t0);
    const Endpoint bobNat = ep("203.0.113.5", 4000);
    h.peers.onIntro(h.intro(proto::IntroRole::Initiator, 8, 8, {"203.0.113.5:4000"}, true), h.t0);
    h.relay->allocate(ep("10.77.0.1", 50000));
    h.runTo(1000ms);
    ASSERT_FALSE(h.relay->sent.empty());
    const proto::Bytes hello = h.relay->sent.back().datagram;
    ASSERT_EQ(proto::packetType(hello), proto::PacketType::PeerInit);
    EXPECT_TRUE(h.actions().empty());

    // bob answers through the relay: the path is up and says so.
    proto::Bytes response;
    auto keys = proto::respondPeerInit(pairKey(8), hello, 555, response);
    ASSERT_TRUE(keys);
    Remote r{std::make_unique<proto::Transport>(keys->sendKey, keys->recvKey, keys->remoteIndex)};
    h.relay->callbacks.received(bobNat, response, h.t0 + 1200ms);
    ASSERT_EQ(h.actions().size(), 1u);
    EXPECT_EQ(h.actions()[0].data, "(Action){1}(Path){relay}(Addr){10.77.0.1:50000}")
        << "a relayed path names the relayed address that carries it";

    // A ping goes through the relay and its reply says relay.
    h.relay->sent.clear();
    h.peers.ping("bob", PingRequest{32, 3000}, "p1", h.t0 + 1300ms);
    ASSERT_EQ(h.relay->sent.size(), 1u);
    auto pingPayload = r.open(h.relay->sent[0].datagram);
    ASSERT_TRUE(pingPayload);
    proto::Ping ping;
    ASSERT_TRUE(proto::decode(*pingPayload, ping));
    h.relay->callbacks.received(bobNat, r.seal(proto::encode(proto::Pong{ping.seq, 32})),
                                h.t0 + 1310ms);
    ASSERT_EQ(h.ctx.reports.back().extra, "p1");
    EXPECT_NE(h.ctx.reports.back().data.find("(Path){relay}"), std::string::npos);

    // Direct checks go on: a new introduction is asked for, and its handshake tries direct
    // pairs only.
    std::size_t connects = h.serverMessages<proto::Connect>().size();
    for (auto t = 1310ms; t <= 1200ms + path::kDirectRecheck; t += 10ms) {
        h.runTo(t);
        // keep the relayed path answered so that it is not in doubt
        h.relay->callbacks.received(bobNat,
                                    r.seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive)),
                                    h.t0 + t);
    }
    auto all = h.serverMessages<proto::Connect>();
    ASSERT_EQ(all.size(), connects + 1);
    EXPECT_TRUE(all.back().introduce);
    const TimePoint t2 = h.t0 + 1200ms + path::kDirectRecheck;
    h.ackConnect("bob", t2);
    h.relay->sent.clear();
    h.ctx.sent.clear();
    h.peers.onIntro(h.intro(proto::IntroRole::Initiator, 9, 9, {"203.0.113.5:4001"}, true), t2);
    h.clock.runUntil(h.peers, t2 + 2000ms);
    for (const auto& s : h.relay->sent)
        EXPECT_NE(proto::packetType(s.datagram), proto::PacketType::PeerInit)
            << "no relayed check while the relay carries the path";
    ASSERT_FALSE(h.ctx.sent.empty());
    const proto::Bytes hello2 = h.ctx.sent.front().datagram;
    proto::Bytes response2;
    auto keys2 = proto::respondPeerInit(pairKey(9), hello2, 556, response2);
    ASSERT_TRUE(keys2);
    h.peers.onPeerResponse(proto::receiverIndex(response2).value_or(0), response2,
                           ep("203.0.113.5", 4001), t2 + 2s);
    ASSERT_EQ(h.actions().size(), 2u);
    EXPECT_EQ(h.actions()[1].data, "(Action){1}(Path){direct}(Addr){203.0.113.5:4001}");
}

// The allocation's life as one state: asked for with the first credentials, ready, lost, and
// asked for again with fresh ones.
TEST(PathRelay, TheAllocationGoesThroughItsStates) {
    FakeContext ctx;
    FakeRelay* fake = nullptr;
    std::vector<Endpoint> ready;
    RelayCandidates relay(
        ctx, HostPort{"10.77.0.1", 443, false},
        [&](NodeContext&, TurnServerConfig c, TurnClient::Callbacks cb) {
            auto r = std::make_unique<FakeRelay>();
            r->serverEp = c.server;
            r->callbacks = std::move(cb);
            fake = r.get();
            return std::unique_ptr<RelayPort>(std::move(r));
        },
        false,
        RelayCandidates::Events{[&](const Endpoint& e, TimePoint) { ready.push_back(e); }, {}});
    const TimePoint t0 = TimePoint{} + 100s;
    EXPECT_EQ(relay.state(), RelayState::None);
    EXPECT_FALSE(relay.usable());
    EXPECT_NE(relay.problem().find("--turn-secret-file"), std::string::npos);
    relay.useCredentials("1:alice", "pw", t0);
    ASSERT_TRUE(fake && fake->started);
    EXPECT_EQ(relay.state(), RelayState::Allocating);
    EXPECT_TRUE(relay.usable());
    fake->allocate(ep("10.77.0.1", 50000));
    EXPECT_EQ(relay.state(), RelayState::Ready);
    EXPECT_EQ(relay.relayed(), ep("10.77.0.1", 50000));
    EXPECT_EQ(ready, std::vector<Endpoint>{ep("10.77.0.1", 50000)});
    relay.permit("bob", ep("203.0.113.5", 4000), t0);
    relay.permit("carol", ep("203.0.113.5", 4000), t0);
    EXPECT_EQ(fake->permits.size(), 1u) << "one permission, held by two peers";
    relay.release("bob");
    EXPECT_TRUE(fake->forgotten.empty()) << "carol still holds it";
    relay.release("carol");
    EXPECT_EQ(fake->forgotten.size(), 1u);

    fake->callbacks.failed(
        "the relay 10.77.0.1:443 did not answer (7 Refresh requests over 13.5 s)");
    EXPECT_EQ(relay.state(), RelayState::Failed);
    EXPECT_FALSE(relay.relayed());
    EXPECT_FALSE(relay.usable());
    EXPECT_EQ(relay.problem(),
              "the relay 10.77.0.1:443 lost this node's allocation (did not "
              "answer (7 Refresh requests over 13.5 s))");
    EXPECT_EQ(relay.nextDeadline(), t0) << "a lost allocation is made again at once";
    fake->started = false;
    relay.onTimer(t0);
    ASSERT_TRUE(fake->started);
    EXPECT_EQ(relay.state(), RelayState::Allocating);
    fake->callbacks.failed("the relay 10.77.0.1:443 refused the allocation: 401 Unauthorized");
    EXPECT_EQ(relay.nextDeadline(), t0 + 15s) << "a refusal is asked again only after a while";
    fake->started = false;
    relay.useCredentials("2:alice", "pw2", t0 + 1s);
    EXPECT_EQ(relay.nextDeadline(), t0 + 1s) << "fresh credentials are worth another try";
    relay.onTimer(t0 + 1s);
    EXPECT_TRUE(fake->started);
    EXPECT_EQ(relay.state(), RelayState::Allocating);
}

// A relayed path through this node's allocation: its silence asks the relay at once (probe);
// the relay turns out to have lost the allocation, a new one is made, and the path comes back
// through it: the peer's address permitted on the new allocation, a ping to it at once, and the
// new relayed address offered on the pair's latest introduction. The path never goes down.
TEST(PathRelay, ALostAllocationBringsTheRelayedPathBack) {
    Harness h(relayConfig());
    h.peers.addObject("bob", h.t0);
    h.ackConnect("bob", h.t0);
    const Endpoint bobNat = ep("203.0.113.5", 4000);
    h.peers.onIntro(h.intro(proto::IntroRole::Initiator, 8, 8, {"203.0.113.5:4000"}, true), h.t0);
    h.relay->allocate(ep("10.77.0.1", 50000));
    h.runTo(1000ms);
    ASSERT_FALSE(h.relay->sent.empty());
    proto::Bytes response;
    auto keys = proto::respondPeerInit(pairKey(8), h.relay->sent.back().datagram, 555, response);
    ASSERT_TRUE(keys);
    Remote r{std::make_unique<proto::Transport>(keys->sendKey, keys->recvKey, keys->remoteIndex)};
    h.relay->callbacks.received(bobNat, response, h.t0 + 1200ms);
    ASSERT_EQ(h.actions().size(), 1u);

    // A ping that is not answered: the path is in doubt, and the relay is asked at once.
    h.peers.ping("bob", PingRequest{32, 3000}, "p1", h.t0 + 1300ms);
    FakeRelay* old = h.relay;
    EXPECT_TRUE(old->probes.empty());
    h.runTo(1900ms);
    ASSERT_EQ(old->probes.size(), 1u) << "the doubt asks the relay whether it still holds it";
    EXPECT_LE(old->probes[0], h.t0 + 1900ms);

    // It did not: a new allocation at once, with a new relayed address.
    old->callbacks.failed(
        "the relay 10.77.0.1:443 lost this node's allocation (437 Allocation "
        "Mismatch to Refresh)");
    const TimePoint lostAt = h.t0 + 1900ms;
    h.clock.at(lostAt);
    h.clock.runUntil(h.peers, lostAt);
    ASSERT_NE(h.relay, old) << "allocated again at once";
    ASSERT_TRUE(h.relay->started);
    // The doubt asked for a new introduction; it arrives while the allocation is being made,
    // and checks the relayed pairs too (the relayed path is in doubt).
    h.ackConnect("bob", lostAt);
    h.peers.onIntro(h.intro(proto::IntroRole::Initiator, 9, 9, {"203.0.113.5:4000"}, true), lostAt);
    const std::size_t offersBefore = h.serverMessages<proto::CandidateOffer>().size();
    h.relay->allocate(ep("10.77.0.1", 50002));
    EXPECT_NE(std::find(h.relay->permits.begin(), h.relay->permits.end(), bobNat),
              h.relay->permits.end())
        << "the peer's address is permitted on the new allocation";
    bool pinged = false;
    for (const auto& sent : h.relay->sent) {
        proto::Ping probe;
        const auto payload = r.open(sent.datagram);
        pinged = pinged || (sent.to == bobNat && payload && proto::decode(*payload, probe));
    }
    EXPECT_TRUE(pinged) << "a ping through the new allocation at once";
    const auto offers = h.serverMessages<proto::CandidateOffer>();
    ASSERT_GT(offers.size(), offersBefore) << "the new relayed address is offered";
    EXPECT_EQ(offers.back().introId, 9u) << "on the pair's latest introduction";
    EXPECT_EQ(offers.back().endpoints, std::vector<std::string>{"10.77.0.1:50002"});

    // bob answers through the new allocation: the path is up again and was never down.
    h.relay->callbacks.received(bobNat, r.seal(proto::encode(proto::Pong{0, 0})), lostAt + 20ms);
    h.runTo(1900ms + 30ms);
    EXPECT_EQ(h.actions().size(), 1u) << "no down report: " << h.actions().back().data;
}

// A relay that lost the allocation and then stays silent (or unreachable) is asked again at
// once, then after 0.5, 1 and 2 s, then every 2 s; after a minute of failing every 15 s. The
// cause is logged once, not once per attempt; a new allocation is offered again (ready).
TEST(PathRelay, ALostAllocationIsMadeAgainWithBackoff) {
    static std::mutex logMutex;
    static std::vector<std::string> warnings;
    setLogHook([](unsigned level, const char* text) {
        std::lock_guard lock(logMutex);
        if (level == 1) warnings.emplace_back(text);
    });
    FakeContext ctx;
    FakeRelay* fake = nullptr;
    int made = 0;
    const char* failing = nullptr;
    std::vector<Endpoint> ready;
    RelayCandidates relay(
        ctx, HostPort{"10.77.0.1", 443, false},
        [&](NodeContext&, TurnServerConfig c, TurnClient::Callbacks cb) {
            auto r = std::make_unique<FakeRelay>();
            r->serverEp = c.server;
            r->callbacks = std::move(cb);
            r->heard = false;
            r->failOnStart = failing;
            fake = r.get();
            ++made;
            return std::unique_ptr<RelayPort>(std::move(r));
        },
        false,
        RelayCandidates::Events{[&](const Endpoint& e, TimePoint) { ready.push_back(e); }, {}});
    const TimePoint t0 = TimePoint{} + 100s;
    relay.useCredentials("1:alice", "pw", t0);
    fake->allocate(ep("10.77.0.1", 50000));
    relay.probe(t0);
    EXPECT_EQ(fake->probes, std::vector<TimePoint>{t0}) << "a silent path asks the relay";
    fake->callbacks.failed(
        "the relay 10.77.0.1:443 lost this node's allocation (437 Allocation "
        "Mismatch to Refresh)");
    // Every allocation from here on fails as soon as it is asked for.
    failing =
        "the relay 10.77.0.1:443 is unreachable: the network reports that nothing "
        "listens there";
    std::vector<double> startedAt;
    DeadlineClock clock;
    clock.at(t0);
    int seen = made;
    clock.runUntil(relay, t0 + 100s, [&](TimePoint t) {
        if (made != seen) startedAt.push_back(std::chrono::duration<double>(t - t0).count());
        seen = made;
    });
    ASSERT_GE(startedAt.size(), 6u);
    EXPECT_EQ(std::vector<double>(startedAt.begin(), startedAt.begin() + 6),
              (std::vector<double>{0, 0.5, 1.5, 3.5, 5.5, 7.5}));
    // After a minute of failing, every 15 s.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < startedAt.size(); ++i)
        if (startedAt[i - 1] >= 60) gaps.push_back(startedAt[i] - startedAt[i - 1]);
    ASSERT_FALSE(gaps.empty());
    for (double g : gaps) EXPECT_EQ(g, 15.0);
    // Back: the new allocation is ready and offered.
    failing = nullptr;
    relay.onTimer(*relay.nextDeadline());
    fake->allocate(ep("10.77.0.1", 50002));
    EXPECT_EQ(ready, (std::vector<Endpoint>{ep("10.77.0.1", 50000), ep("10.77.0.1", 50002)}));
    setLogHook(nullptr);
    std::lock_guard lock(logMutex);
    int lostLines = 0, unreachableLines = 0, backLines = 0;
    for (const auto& w : warnings) {
        lostLines += w.find("lost this node's allocation (437") != std::string::npos;
        unreachableLines += w.find("is unreachable") != std::string::npos;
        backLines += w.find("gave this node a new allocation") != std::string::npos;
    }
    EXPECT_EQ(lostLines, 1);
    // Once with the transport that worked, once more when every transport is tried again.
    EXPECT_EQ(unreachableLines, 2) << "once per cause, not once per attempt";
    for (std::size_t i = 1; i < warnings.size(); ++i)
        EXPECT_NE(warnings[i], warnings[i - 1]) << "the same warning twice in a row";
    EXPECT_EQ(backLines, 1);
}

// ---- honest failure --------------------------------------------------------------------------

struct VerdictCase {
    const char* name;
    bool relayConfigured;
    bool credentials;
    const char* relayFailure; // nullptr: the relay never answers
    Duration verdictAt;       // after the introduction
    const char* reasonPiece;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class Verdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, NoPathAtAllIsToldWithItsReason) {
    const auto& c = GetParam();
    PathConfig config = relayConfig();
    if (!c.relayConfigured) config.relay.reset();
    Harness h(config);
    h.peers.addObject("bob", h.t0);
    h.ackConnect("bob", h.t0);
    h.peers.onIntro(h.intro(proto::IntroRole::Initiator, 10, 10,
                            {"203.0.113.5:4000", "10.0.0.2:4000", "10.0.0.3:4000"}, c.credentials),
                    h.t0);
    if (c.relayFailure && h.relay) h.relay->callbacks.failed(c.relayFailure);
    h.runTo(c.verdictAt - 1ms);
    EXPECT_TRUE(h.actions().empty()) << "not before " << c.verdictAt.count();
    h.runTo(c.verdictAt + 1ms);
    ASSERT_EQ(h.actions().size(), 1u);
    const std::string data = h.actions()[0].data;
    EXPECT_EQ(data.rfind("(Action){0}(Reason){no reply from any of bob's 3 direct candidates "
                         "within 1 s, and ",
                         0),
              0u)
        << data;
    EXPECT_NE(data.find(c.reasonPiece), std::string::npos) << data;
    h.peers.ping("bob", PingRequest{32, 1000}, "p", h.t0 + c.verdictAt);
    EXPECT_EQ(h.ctx.reports.back().code, kNetwork);
    h.runTo(15s);
    EXPECT_EQ(h.actions().size(), 1u) << "told once per introduction";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Verdict,
    ::testing::Values(
        VerdictCase{"NoRelayConfigured", false, true, nullptr, 1s, "no TURN relay is configured"},
        VerdictCase{"NoCredentials", true, false, nullptr, 1s, "--turn-secret-file"},
        VerdictCase{"RelayRefused", true, true,
                    "the relay 10.77.0.1:443 refused the allocation: 401 Unauthorized", 1s,
                    "the relay 10.77.0.1:443 refused the allocation: 401"},
        VerdictCase{"RelaySilent", true, true, nullptr, 5s,
                    "the relay 10.77.0.1:443 gave no allocation within 5 s"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two introductions of one pair (one from each side) that end the same way: the cause is told
// once, to the log and to the application, not once per introduction; a new cause is told again.
TEST(PathVerdict, NoPathIsToldOncePerCause) {
    static std::mutex logMutex;
    static int noPathLines = 0;
    setLogHook([](unsigned, const char* text) {
        std::lock_guard lock(logMutex);
        noPathLines += std::string(text).find("No path to bob:") != std::string::npos;
    });
    Harness h(relayConfig());
    h.peers.addObject("bob", h.t0);
    h.ackConnect("bob", h.t0);
    h.peers.onIntro(h.intro(proto::IntroRole::Initiator, 10, 10, {"203.0.113.5:4000"}, true), h.t0);
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 11, 11, {"203.0.113.5:4000"}, true), h.t0);
    h.relay->callbacks.failed("the relay 10.77.0.1:443 refused the allocation: 401 Unauthorized");
    h.runTo(2s);
    ASSERT_EQ(h.actions().size(), 1u) << "one report for one cause";
    // A later introduction that fails for another cause is told.
    h.ackConnect("bob", h.t0 + 2s);
    h.peers.onIntro(h.intro(proto::IntroRole::Initiator, 12, 12, {"203.0.113.5:4000"}, false),
                    h.t0 + 2s);
    h.runTo(20s);
    setLogHook(nullptr);
    std::lock_guard lock(logMutex);
    EXPECT_EQ(noPathLines, static_cast<int>(h.actions().size()));
    EXPECT_LE(h.actions().size(), 3u);
    for (std::size_t i = 1; i < h.actions().size(); ++i)
        EXPECT_NE(h.actions()[i].data, h.actions()[i - 1].data) << "the same cause told twice";
}

// ---- doubt and recovery -----------------------------------------------------------------------

// A path up as responder, heard at t0.
struct UpPath {
    Harness h;
    Remote r;
    std::uint32_t ours = 0;
    Endpoint bob = ep("203.0.113.5", 4000);
    UpPath() {
        h.peers.addObject("bob", h.t0);
        h.ackConnect("bob", h.t0);
        h.peers.onIntro(h.intro(proto::IntroRole::Responder, 11, 11, {"203.0.113.5:4000"}), h.t0);
        proto::PeerHandshakeInitiator init;
        proto::Bytes hello;
        EXPECT_TRUE(init.start(pairKey(11), 11, 901, hello));
        h.peers.onPeerInit(hello, bob, h.t0);
        auto keys = init.finish(h.ctx.sent.back().datagram);
        EXPECT_TRUE(keys);
        r.transport = std::make_unique<proto::Transport>(keys->sendKey, keys->recvKey,
                                                         keys->remoteIndex);
        ours = keys->remoteIndex;
        h.peers.onData(ours, r.seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive)), bob,
                       h.t0);
    }
};

TEST(PathDoubt, AnUnansweredPingLeadsToProbesThenNewChecksWhileThePathIsKept) {
    UpPath p;
    Harness& h = p.h;
    ASSERT_EQ(h.actions().size(), 1u);
    std::size_t connects = h.serverMessages<proto::Connect>().size();
    h.ctx.sent.clear();
    h.peers.ping("bob", PingRequest{32, 3000}, "lost", h.t0 + 1s);
    ASSERT_EQ(h.ctx.sent.size(), 1u);
    h.runTo(1s + path::kAnswerOverdue - 1ms);
    EXPECT_EQ(h.ctx.sent.size(), 1u);
    h.runTo(1s + path::kAnswerOverdue);
    ASSERT_EQ(h.ctx.sent.size(), 2u) << "probe as soon as the answer is overdue";
    h.runTo(1s + path::kAnswerOverdue + path::kRecheckAfter);
    EXPECT_EQ(h.serverMessages<proto::Connect>().size(), connects + 1)
        << "new checks are asked for";
    EXPECT_TRUE(h.serverMessages<proto::Connect>().back().introduce);
    EXPECT_EQ(h.actions().size(), 1u) << "the old path is kept meanwhile";
    // Probes every 250 ms while in doubt.
    std::size_t probes = h.ctx.sent.size();
    h.runTo(4s);
    EXPECT_GE(h.ctx.sent.size() - probes, 7u);

    EXPECT_EQ(h.peers.pathState("bob"), PathState::InDoubt);
    // An answer ends the doubt: no more probes.
    h.peers.onData(p.ours, p.r.seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive)), p.bob,
                   h.t0 + 4s);
    EXPECT_EQ(h.peers.pathState("bob"), PathState::Up);
    std::size_t settled = h.ctx.sent.size();
    h.runTo(9s);
    EXPECT_EQ(h.ctx.sent.size(), settled);
    EXPECT_EQ(h.actions().size(), 1u);
}

// A datagram's source is where the answer goes and where an authenticated packet moves the
// path; a forged source on loopback, a link-local or multicast address, or port 0 gets
// neither, so nobody can aim this node's answers at its own host or link.
struct SourceCase {
    const char* name;
    Endpoint source;
    bool answered;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class Source : public ::testing::TestWithParam<SourceCase> {};

TEST_P(Source, OnlyAnAddressThatMayBeProbedIsAnsweredOrTakesThePath) {
    const auto& c = GetParam();
    {
        Harness h;
        h.peers.onIntro(h.intro(proto::IntroRole::Responder, 40, 40, {"203.0.113.5:4000"}), h.t0);
        proto::PeerHandshakeInitiator init;
        proto::Bytes hello;
        ASSERT_TRUE(init.start(pairKey(40), 40, 940, hello));
        h.ctx.sent.clear();
        h.peers.onPeerInit(hello, c.source, h.t0);
        EXPECT_EQ(h.ctx.sent.size(), c.answered ? 1u : 0u) << "the PeerResponse";
        for (const auto& s : h.ctx.sent) EXPECT_EQ(s.to, canonical(c.source));
    }
    UpPath p;
    Harness& h = p.h;
    p.h.peers.onData(p.ours, p.r.seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive)),
                     c.source, h.t0 + 100ms);
    h.ctx.sent.clear();
    h.peers.ping("bob", PingRequest{32, 3000}, "p", h.t0 + 200ms);
    ASSERT_EQ(h.ctx.sent.size(), 1u);
    EXPECT_EQ(h.ctx.sent[0].to, c.answered ? canonical(c.source) : p.bob);
}

INSTANTIATE_TEST_SUITE_P(Table, Source,
                         ::testing::Values(SourceCase{"Public", ep("198.51.100.9", 4100), true},
                                           SourceCase{"Loopback", ep("127.0.0.1", 4100), false},
                                           SourceCase{"MappedLoopback",
                                                      ep("::ffff:127.0.0.1", 4100), false},
                                           SourceCase{"LoopbackV6", ep("::1", 4100), false},
                                           SourceCase{"LinkLocal", ep("169.254.10.1", 4100), false},
                                           SourceCase{"LinkLocalV6", ep("fe80::1", 4100), false},
                                           SourceCase{"Multicast", ep("224.0.0.251", 4100), false},
                                           SourceCase{"Unspecified", ep("0.0.0.0", 4100), false},
                                           SourceCase{"PortZero", ep("198.51.100.9", 0), false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PathDoubt, SilenceInDoubtEndsThePath) {
    UpPath p;
    Harness& h = p.h;
    h.peers.ping("bob", PingRequest{32, 30000}, "lost", h.t0 + 1s);
    const Duration downAt = 1s + path::kAnswerOverdue + path::kDownAfterDoubt;
    EXPECT_EQ(h.peers.pathState("bob"), PathState::Up);
    h.runTo(1s + path::kAnswerOverdue);
    EXPECT_EQ(h.peers.pathState("bob"), PathState::InDoubt);
    h.runTo(downAt - 1ms);
    EXPECT_EQ(h.actions().size(), 1u);
    h.runTo(downAt);
    ASSERT_EQ(h.actions().size(), 2u);
    EXPECT_EQ(h.actions()[1].data,
              "(Action){0}(Path){direct}(Addr){203.0.113.5:4000}"
              "(Reason){nothing heard for 10 s}");
    std::vector<unsigned> lost;
    for (const auto& r : h.ctx.reports)
        if (r.isReply && r.extra == "lost") lost.push_back(r.code);
    EXPECT_EQ(lost, std::vector<unsigned>{kNetwork}) << "the ping in flight ends with the path";
    EXPECT_EQ(h.peers.pathState("bob"), PathState::Asking) << "the peer object asks again";
}

// An idle path that both sides keep alive wakes the node for its own keepalive and nothing
// else: no timer runs for its own sake.
TEST(PathTimers, AnIdlePathWakesTheNodeOnlyForItsKeepalives) {
    UpPath p;
    Harness& h = p.h;
    const std::size_t before = h.clock.fired.size();
    for (Duration t = 5s; t <= 65s; t += path::kPeerKeepaliveIdle) {
        h.runTo(t);
        // The peer's keepalive, on its own schedule.
        h.peers.onData(p.ours, p.r.seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive)),
                       p.bob, h.t0 + t);
    }
    h.runTo(65s);
    const std::size_t wakeups = h.clock.fired.size() - before;
    EXPECT_GE(wakeups, 5u) << "its own keepalives, every 10 s";
    EXPECT_LE(wakeups, 7u) << "a minute of an idle path";
    EXPECT_EQ(h.peers.pathState("bob"), PathState::Up);
}

// The server's view of a peer is not the path: a PeerOffline (the server restarted, a cluster
// member or the bus between members went away) makes the path prove itself, and a path that
// answers stays up, unreported, with its pings.
TEST(PathDoubt, APathThatAnswersOutlivesAPeerOffline) {
    UpPath p;
    Harness& h = p.h;
    h.peers.ping("bob", PingRequest{32, 3000}, "kept", h.t0 + 1s);
    h.ctx.sent.clear();
    h.peers.onPeerOffline("bob", h.t0 + 1s + 10ms);
    EXPECT_EQ(h.peers.pathState("bob"), PathState::InDoubt);
    h.runTo(1s + 10ms);
    ASSERT_EQ(h.ctx.sent.size(), 1u) << "the probe, at once";
    auto probe = p.r.open(h.ctx.sent[0].datagram);
    ASSERT_TRUE(probe.has_value());
    proto::Ping ping;
    ASSERT_TRUE(proto::decode(*probe, ping));
    h.peers.onData(p.ours, p.r.seal(proto::encode(proto::Pong{ping.seq, 0})), p.bob,
                   h.t0 + 1s + 40ms);
    EXPECT_EQ(h.peers.pathState("bob"), PathState::Up);
    h.runTo(5s);
    EXPECT_EQ(h.actions().size(), 1u) << "no down report: the path answered";
    EXPECT_EQ(h.peers.pathState("bob"), PathState::Up);
    std::vector<unsigned> kept;
    for (const auto& r : h.ctx.reports)
        if (r.isReply && r.extra == "kept") kept.push_back(r.code);
    EXPECT_EQ(kept, std::vector<unsigned>{kTimeout}) << "the ping went on, unanswered here";
}

// A node whose user logged in elsewhere speaks for that user no more: it closes its paths, so
// its peers do not keep a path to it on the strength of its answers.
TEST(PathDoubt, AReplacedNodeClosesItsPaths) {
    UpPath p;
    Harness& h = p.h;
    h.ctx.sent.clear();
    h.peers.onReplaced(h.t0 + 1s);
    ASSERT_EQ(h.ctx.sent.size(), 1u);
    auto bye = p.r.open(h.ctx.sent[0].datagram);
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(proto::messageType(*bye), proto::MessageType::Bye);
    ASSERT_EQ(h.actions().size(), 2u);
    EXPECT_EQ(h.actions()[1].data.rfind("(Action){0}", 0), 0u);
    h.ctx.sent.clear();
    h.peers.onData(p.ours, p.r.seal(proto::encode(proto::Ping{5, 0})), p.bob, h.t0 + 2s);
    EXPECT_TRUE(h.ctx.sent.empty()) << "the closed session echoes nothing";
}

TEST(PathDoubt, ANewerSessionTakesOverSilentlyAfterAMovedMapping) {
    UpPath p;
    Harness& h = p.h;
    // The peer's handshake of a new introduction completes from its new NAT mapping.
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 12, 12, {"203.0.113.5:4999"}), h.t0 + 3s);
    proto::PeerHandshakeInitiator init;
    proto::Bytes hello;
    ASSERT_TRUE(init.start(pairKey(12), 12, 902, hello));
    h.peers.onPeerInit(hello, ep("203.0.113.5", 4999), h.t0 + 3s);
    auto keys = init.finish(h.ctx.sent.back().datagram);
    ASSERT_TRUE(keys);
    Remote r2{std::make_unique<proto::Transport>(keys->sendKey, keys->recvKey, keys->remoteIndex)};
    h.peers.onData(keys->remoteIndex,
                   r2.seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive)),
                   ep("203.0.113.5", 4999), h.t0 + 3s);
    EXPECT_EQ(h.actions().size(), 1u) << "the same kind of path: no new report";
    h.ctx.sent.clear();
    h.peers.ping("bob", PingRequest{32, 3000}, "p", h.t0 + 3100ms);
    ASSERT_EQ(h.ctx.sent.size(), 1u);
    EXPECT_EQ(h.ctx.sent[0].to, ep("203.0.113.5", 4999));
    EXPECT_TRUE(r2.open(h.ctx.sent[0].datagram)) << "on the new session";
}

// Pair selection when a relayed session completes while a direct path exists: a working direct
// path stays; one in doubt gives way, and the move is reported.
struct SelectionCase {
    const char* name;
    bool directInDoubt;
    bool relayTakesOver;
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class Selection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, ARelayedSessionNeverReplacesAWorkingDirectPath) {
    const auto& c = GetParam();
    Harness h(relayConfig());
    h.peers.addObject("bob", h.t0);
    h.ackConnect("bob", h.t0);
    const Endpoint bobNat = ep("203.0.113.5", 4000);
    const Endpoint bobRelayed = ep("10.77.0.1", 50001);
    auto up = [&](std::uint64_t id, std::uint8_t key, const Endpoint& from, TimePoint at) {
        proto::PeerHandshakeInitiator init;
        proto::Bytes hello;
        EXPECT_TRUE(init.start(pairKey(key), id, 900 + static_cast<std::uint32_t>(id), hello));
        h.peers.onPeerInit(hello, from, at);
        auto keys = init.finish(h.ctx.sent.back().datagram);
        EXPECT_TRUE(keys);
        Remote r{
            std::make_unique<proto::Transport>(keys->sendKey, keys->recvKey, keys->remoteIndex)};
        h.peers.onData(keys->remoteIndex,
                       r.seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive)), from, at);
        return r;
    };
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 20, 20, {"203.0.113.5:4000"}), h.t0);
    Remote direct = up(20, 20, bobNat, h.t0);
    ASSERT_EQ(h.actions().size(), 1u);
    TimePoint t = h.t0;
    if (c.directInDoubt) {
        h.peers.ping("bob", PingRequest{32, 30000}, "lost", h.t0 + 100ms);
        h.runTo(1s);
        t = h.t0 + 1s;
    }
    h.peers.onIntro(h.intro(proto::IntroRole::Responder, 21, 21, {"203.0.113.5:4000"}), t);
    h.peers.onServerSignal(proto::MessageType::PeerCandidates,
                           proto::encode(proto::PeerCandidates{21, "bob", {"10.77.0.1:50001"}}), t);
    Remote relayed = up(21, 21, bobRelayed, t);
    h.ctx.sent.clear();
    h.peers.ping("bob", PingRequest{32, 3000}, "p", t + 10ms);
    ASSERT_FALSE(h.ctx.sent.empty());
    const Sent& ping = h.ctx.sent.back();
    if (c.relayTakesOver) {
        ASSERT_EQ(h.actions().size(), 2u);
        EXPECT_EQ(h.actions()[1].data, "(Action){1}(Path){relay}(Addr){10.77.0.1:50001}");
        EXPECT_EQ(ping.to, bobRelayed);
        EXPECT_TRUE(relayed.open(ping.datagram));
    } else {
        EXPECT_EQ(h.actions().size(), 1u) << "no report: the path did not change";
        EXPECT_EQ(ping.to, bobNat);
        EXPECT_TRUE(direct.open(ping.datagram));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Selection,
                         ::testing::Values(SelectionCase{"DirectWorks", false, false},
                                           SelectionCase{"DirectInDoubt", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what the NATs leave a direct pair ------------------------------------------------------

struct NatCase {
    const char* name;
    proto::NatBehaviour own, peer;
    const char* peerObserved; // where the server sees bob; ours is 198.51.100.7:4000
    bool before;              // PeerNat comes before the Intro (else after the relay is ready)
    bool relayAtOnce;
};
void PrintTo(const NatCase& c, std::ostream* os) { *os << c.name; }
class NatJoin : public ::testing::TestWithParam<NatCase> {};

// Which pairs skip P2PTryTime: the relayed pairs go out at once when the NATs leave no direct
// pair a chance, and only after P2PTryTime otherwise; the direct checks go on either way.
TEST_P(NatJoin, RelayedPairsJoinAtOnceOnlyWhereDirectCannotWork) {
    const NatCase& c = GetParam();
    Harness h(relayConfig());
    h.peers.addObject("bob", h.t0);
    h.ackConnect("bob", h.t0);
    h.peers.onOwnNat(c.own, ep("198.51.100.7", 4000), h.t0);
    const auto peerNat = [&](TimePoint at) {
        h.peers.onServerSignal(proto::MessageType::PeerNat,
                               proto::encode(proto::PeerNat{7, "bob", c.peer}), at);
    };
    if (c.before) peerNat(h.t0);
    h.peers.onIntro(h.intro(proto::IntroRole::Initiator, 7, 7, {c.peerObserved}, true), h.t0);
    ASSERT_TRUE(h.relay);
    h.relay->allocate(ep("10.77.0.1", 50000));
    if (!c.before) peerNat(h.t0 + 5ms);
    h.runTo(100ms);
    EXPECT_EQ(!h.relay->sent.empty(), c.relayAtOnce) << "through the relay within 100 ms";
    const Endpoint bob = *parseEndpoint(c.peerObserved);
    EXPECT_GE(std::count_if(h.ctx.sent.begin(), h.ctx.sent.end(),
                            [&](const Sent& s) { return s.to == bob; }),
              3)
        << "the direct checks go on";
    h.runTo(1000ms);
    EXPECT_FALSE(h.relay->sent.empty()) << "after P2PTryTime in every case";
}

constexpr proto::NatBehaviour kUnknown{};
constexpr proto::NatBehaviour kSymmetric{proto::NatMapping::EndpointDependent,
                                         proto::NatFiltering::AddressAndPortDependent};
constexpr proto::NatBehaviour kConeStrict{proto::NatMapping::EndpointIndependent,
                                          proto::NatFiltering::AddressAndPortDependent};
constexpr proto::NatBehaviour kConeOpen{proto::NatMapping::EndpointIndependent,
                                        proto::NatFiltering::AddressDependent};
constexpr proto::NatBehaviour kSymmetricUnfiltered{proto::NatMapping::EndpointDependent,
                                                   proto::NatFiltering::Unknown};

INSTANTIATE_TEST_SUITE_P(
    Table, NatJoin,
    ::testing::Values(
        NatCase{"SymmetricBoth", kSymmetric, kSymmetric, "203.0.113.5:4000", true, true},
        NatCase{"SymmetricBothReportedLate", kSymmetricUnfiltered, kSymmetricUnfiltered,
                "203.0.113.5:4000", false, true},
        NatCase{"SymmetricToStrictCone", kSymmetric, kConeStrict, "203.0.113.5:4000", true, true},
        NatCase{"StrictConeToSymmetric", kConeStrict, kSymmetricUnfiltered, "203.0.113.5:4000",
                true, true},
        NatCase{"SymmetricToAddressFilteringCone", kSymmetric, kConeOpen, "203.0.113.5:4000", true,
                false},
        NatCase{"ConeBoth", kConeStrict, kConeStrict, "203.0.113.5:4000", true, false},
        NatCase{"PeerUnknown", kSymmetric, kUnknown, "203.0.113.5:4000", true, false},
        NatCase{"OwnUnknown", kUnknown, kSymmetric, "203.0.113.5:4000", true, false},
        // one public address for both: one NAT, whose LAN may connect them
        NatCase{"SymmetricBothBehindOneNat", kSymmetric, kSymmetric, "198.51.100.7:4100", true,
                false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- direct rechecks while relayed -----------------------------------------------------------

// A relayed path checks direct pairs again less and less often, leaves out the addresses that
// stayed silent, stops when none is left, and starts over when this node's address changes.
TEST(PathRechecks, BackOffStopForSilentAddressesAndStartOverOnAChange) {
    Harness h(relayConfig());
    h.peers.addObject("bob", h.t0);
    h.ackConnect("bob", h.t0);
    const Endpoint bobNat = ep("203.0.113.5", 4000), bobLan = ep("192.168.1.20", 4000);
    const std::vector<std::string> listed{"203.0.113.5:4000", "192.168.1.20:4000"};
    h.peers.onIntro(h.intro(proto::IntroRole::Initiator, 8, 8, listed, true), h.t0);
    h.relay->allocate(ep("10.77.0.1", 50000));
    h.runTo(1000ms);
    proto::Bytes response;
    auto keys = proto::respondPeerInit(pairKey(8), h.relay->sent.back().datagram, 555, response);
    ASSERT_TRUE(keys);
    Remote r{std::make_unique<proto::Transport>(keys->sendKey, keys->recvKey, keys->remoteIndex)};
    h.relay->callbacks.received(bobNat, response, h.t0 + 1010ms);
    ASSERT_EQ(h.actions().size(), 1u);
    const TimePoint up = h.t0 + 1010ms;

    // The server answers every recheck with an introduction listing the same addresses, which
    // never answer; the relayed path stays answered.
    std::vector<Duration> rechecks;
    std::size_t connects = h.serverMessages<proto::Connect>().size();
    std::uint64_t id = 100;
    const auto toSilent = [&] {
        return std::count_if(h.ctx.sent.begin(), h.ctx.sent.end(),
                             [&](const Sent& s) { return s.to == bobNat || s.to == bobLan; });
    };
    const auto run = [&](Duration from, Duration to) {
        for (Duration t = from; t <= to; t += 100ms) {
            h.runTo(t);
            h.clock.at(h.t0 + t);
            h.relay->callbacks.received(
                bobNat, r.seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive)), h.t0 + t);
            auto all = h.serverMessages<proto::Connect>();
            if (all.size() == connects) continue;
            connects = all.size();
            rechecks.push_back(h.t0 + t - up);
            h.ackConnect("bob", h.t0 + t);
            h.peers.onIntro(h.intro(proto::IntroRole::Initiator, ++id, 9, listed, true), h.t0 + t);
        }
    };
    h.ctx.sent.clear();
    run(1100ms, 300s);
    // 6 s after the path came up, then 12 s later; then both addresses have been silent
    // through two rechecks and nothing more is asked.
    ASSERT_EQ(rechecks.size(), 2u);
    EXPECT_NEAR(std::chrono::duration<double>(rechecks[0]).count(), 6.0, 0.15);
    EXPECT_NEAR(std::chrono::duration<double>(rechecks[1] - rechecks[0]).count(), 12.0, 0.15);
    EXPECT_EQ(toSilent(), 2 * 2 * static_cast<long>(path::kRecheckRounds))
        << "each recheck sends its rounds to each address once";

    // This node logged in again and the server sees it elsewhere: a recheck at once, and the
    // addresses are worth a datagram again.
    h.ctx.sent.clear();
    rechecks.clear();
    h.peers.onOwnAddressChanged(h.t0 + 300s);
    run(300s, 320s);
    ASSERT_GE(rechecks.size(), 1u);
    EXPECT_LE(rechecks[0], 300s + 300ms - (up - h.t0));
    EXPECT_GT(toSilent(), 0);
    ASSERT_EQ(rechecks.size(), 2u) << "within 20 s: one at once, one 6 s later";
    EXPECT_NEAR(std::chrono::duration<double>(rechecks[1] - rechecks[0]).count(), 6.0, 0.15)
        << "the gaps start over";
}

} // namespace
