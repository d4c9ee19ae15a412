// ServerLink on an injected clock, against a server built from the same proto pieces that
// kwserver uses: the exact retransmission schedule, the 10 s login deadline, ICMP errors, the
// SCRAM exchange, keepalives, and logging in again with the kept keys after the session is lost.
#include "fake_context.h"
#include "nodelib/codes.h"
#include "nodelib/redirect_targets.h"
#include "nodelib/server_link.h"
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/packet.h"
#include "proto/scram.h"

#include <gtest/gtest.h>

namespace {

using namespace kw::node;
using namespace kw::node::test;
using namespace std::chrono_literals;
namespace proto = kw::proto;

const Endpoint kServer(asio::ip::make_address("127.0.0.1"), 7781);

ServerConfig config() {
    ServerConfig c;
    c.name = "kwConnectSvr";
    c.addr.host = "127.0.0.1";
    c.addr.port = 7781;
    return c;
}

std::unique_ptr<SecretString> secret(const char* text) {
    return std::make_unique<SecretString>(text);
}

// The server side of one session, made of proto's own server functions.
class SimServer {
public:
    SimServer() { EXPECT_TRUE(proto::ecGenerate(m_key)); }
    // Another server process with the same static key, as kwserver --db restarted.
    explicit SimServer(const SimServer& sameKey) {
        m_key.priv = sameKey.m_key.priv;
        m_key.pub = sameKey.m_key.pub;
    }

    proto::Bytes answerInit(proto::ByteView init) {
        auto info = proto::parseServerInit(init);
        EXPECT_TRUE(info.has_value());
        proto::Bytes response;
        auto result = proto::respondServerInit(m_key, *info, 7000 + ++m_sessions, response);
        EXPECT_TRUE(result.has_value());
        m_transport = std::make_unique<proto::Transport>(result->sendKey, result->recvKey,
                                                         result->remoteIndex);
        m_binding.assign(result->hash.begin(), result->hash.end());
        return response;
    }
    proto::Bytes open(proto::ByteView datagram) {
        proto::Bytes payload;
        EXPECT_TRUE(m_transport->open(datagram, payload));
        return payload;
    }
    proto::Bytes seal(const proto::Bytes& payload) {
        proto::Bytes datagram;
        EXPECT_TRUE(m_transport->seal(payload, datagram));
        return datagram;
    }
    // Answers LoginStart with a challenge for an account whose password is "pw".
    proto::Bytes challenge(const proto::LoginStart& start) {
        auto first = proto::scramParseClientFirst(start.scramClientFirst);
        EXPECT_TRUE(first.has_value());
        proto::Bytes salt(16, 0x5A);
        auto verifier = proto::scramMakeVerifier("pw", salt, 4096);
        m_scram.emplace(*first, *verifier, proto::scramMakeNonce(), m_binding);
        return seal(proto::encode(proto::LoginChallenge{m_scram->serverFirst()}));
    }
    bool checkProof(const proto::LoginProof& proof, std::string& serverFinal) {
        return m_scram->clientFinal(proof.scramClientFinal, serverFinal);
    }
    std::uint32_t sessionIndex() const { return 7000 + m_sessions; }
    proto::Digest fingerprint() const { return proto::sha256(m_key.pub); }

private:
    proto::EcKeyPair m_key;
    std::unique_ptr<proto::Transport> m_transport;
    proto::Bytes m_binding;
    std::optional<proto::ScramServer> m_scram;
    int m_sessions = 0;
};

proto::MessageType typeOf(const proto::Bytes& payload) {
    return proto::messageType(payload).value_or(proto::MessageType::Bye);
}

struct Harness {
    FakeContext ctx;
    DeadlineClock clock;
    int loggedIn = 0;
    // The intro ids handed on, with the number of logins seen when each came.
    std::vector<std::pair<std::uint64_t, int>> intros;
    std::unique_ptr<ServerLink> link;
    TimePoint t0 = TimePoint{} + 1000s;

    explicit Harness(ServerConfig serverConfig = config()) {
        clock.at(t0);
        ServerLink::Callbacks cb;
        cb.loggedIn = [this] { ++loggedIn; };
        cb.intro = [this](const proto::Intro& intro) {
            intros.emplace_back(intro.introId, loggedIn);
        };
        link = std::make_unique<ServerLink>(ctx, std::move(serverConfig),
                                            std::vector<std::string>{"127.0.0.1:5000"}, cb);
    }
    // The node's timer up to until: the link's every deadline, at its instant.
    void runUntil(TimePoint until) { clock.runUntil(*link, until); }
    // An event at t: the timer has done what was due before it, and fires no earlier after.
    void eventAt(TimePoint t) {
        runUntil(t);
        clock.at(t);
    }
    // Runs the timer up to until; the instants since origin at which it fired and the link
    // sent something, once for each datagram.
    std::vector<Duration> sendTimes(TimePoint until, TimePoint origin) {
        struct Probe {
            Harness& h;
            TimePoint origin;
            std::vector<Duration> times;
            std::optional<TimePoint> nextDeadline() const { return h.link->nextDeadline(); }
            void onTimer(TimePoint now) {
                std::size_t before = h.ctx.sent.size();
                h.link->onTimer(now);
                for (; before < h.ctx.sent.size(); ++before) times.push_back(now - origin);
            }
        } probe{*this, origin, {}};
        clock.runUntil(probe, until);
        return probe.times;
    }
    // Runs the whole account login against sim at time now; the last sent datagram must be
    // the ServerInit of a new attempt. `beforeResult` comes on the session ahead of the
    // LoginResult, as when the result is lost once or overtaken.
    void completeLogin(SimServer& sim, TimePoint now, bool rightServer = true,
                       const std::vector<proto::Bytes>& beforeResult = {}) {
        ASSERT_FALSE(ctx.sent.empty());
        const Endpoint at = ctx.sent.back().to; // the server answers from where the node sent
        proto::Bytes response = sim.answerInit(ctx.sent.back().datagram);
        link->onServerResponse(response, at, now);
        proto::LoginStart start;
        ASSERT_TRUE(proto::decode(sim.open(ctx.sent.back().datagram), start));
        EXPECT_EQ(start.user, "ann");
        EXPECT_FALSE(start.anonymous);
        EXPECT_EQ(start.object, "kwConnectSvr");
        EXPECT_EQ(start.localEndpoints, std::vector<std::string>{"127.0.0.1:5000"});
        EXPECT_EQ(start.scramClientFirst.rfind(std::string(proto::kScramGs2Header), 0), 0u);
        link->onData(sim.challenge(start), at, now);
        proto::LoginProof proof;
        ASSERT_TRUE(proto::decode(sim.open(ctx.sent.back().datagram), proof));
        std::string serverFinal;
        ASSERT_TRUE(sim.checkProof(proof, serverFinal)) << "proof or channel binding rejected";
        proto::LoginResult result;
        result.code = 0;
        result.scramServerFinal = rightServer ? serverFinal
                                              : "v=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
        result.observedEndpoint = "127.0.0.1:5000";
        for (const auto& payload : beforeResult) link->onData(sim.seal(payload), at, now);
        link->onData(sim.seal(proto::encode(result)), at, now);
    }
};

proto::Bytes introPayload(std::uint64_t id) {
    proto::Intro intro;
    intro.introId = id;
    intro.user = "bob";
    intro.pairKey.fill(0x11);
    intro.role = proto::IntroRole::Responder;
    intro.endpoints = {"127.0.0.1:6000"};
    return proto::encode(intro);
}

TEST(ServerLink, HandshakeIsResentOnScheduleUntilTheTenSecondDeadline) {
    Harness h;
    h.link->login("ann", secret("pw"), "p", h.t0);
    ASSERT_EQ(h.ctx.sent.size(), 1u);
    const proto::Bytes first = h.ctx.sent[0].datagram;
    EXPECT_EQ(proto::packetType(first), proto::PacketType::ServerInit);
    EXPECT_EQ(h.ctx.sent[0].to, kServer);

    // Resends after 0.15, 0.3, 0.3... s (doubling, at most 0.3 s apart).
    std::vector<Duration> expected = {150ms, 450ms};
    while (expected.back() + 300ms < 10000ms) expected.push_back(expected.back() + 300ms);
    EXPECT_EQ(h.sendTimes(h.t0 + 9999ms, h.t0), expected);
    for (const Sent& s : h.ctx.sent) EXPECT_EQ(s.datagram, first) << "same ephemeral key";
    EXPECT_TRUE(h.ctx.reports.empty());

    h.runUntil(h.t0 + 10s);
    ASSERT_EQ(h.ctx.reports.size(), 1u);
    EXPECT_EQ(h.ctx.reports[0].code, kTimeout);
    EXPECT_EQ(h.ctx.reports[0].data, "(User){ann}");
    EXPECT_EQ(h.ctx.reports[0].extra, "p");
    std::size_t sent = h.ctx.sent.size();
    EXPECT_EQ(h.link->nextDeadline(), std::nullopt) << "a failed login needs no timer";
    h.runUntil(h.t0 + 20s);
    EXPECT_EQ(h.ctx.sent.size(), sent) << "a failed login sends nothing more";
    EXPECT_EQ(h.ctx.reports.size(), 1u);
}

TEST(ServerLink, CookieReplyRestartsTheHandshakeWithTheSameKey) {
    Harness h;
    h.link->login("ann", secret("pw"), "p", h.t0);
    auto init = proto::parseServerInit(h.ctx.sent[0].datagram);
    ASSERT_TRUE(init.has_value());
    proto::Cookie cookie{};
    cookie.fill(0xC5);
    h.link->onCookieReply(proto::buildCookieReply(init->senderIndex, cookie), kServer, h.t0);
    ASSERT_EQ(h.ctx.sent.size(), 2u);
    auto again = proto::parseServerInit(h.ctx.sent[1].datagram);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->cookie, cookie);
    EXPECT_EQ(again->ephemeral, init->ephemeral);
    // A cookie reply from elsewhere is ignored.
    Endpoint other(asio::ip::make_address("127.0.0.2"), 7781);
    h.link->onCookieReply(proto::buildCookieReply(init->senderIndex, cookie), other, h.t0);
    EXPECT_EQ(h.ctx.sent.size(), 2u);
}

TEST(ServerLink, IcmpErrorFailsOnlyTheLoginToThatAddress) {
    Harness h;
    h.link->login("ann", secret("pw"), "p", h.t0);
    h.link->onUnreachable(Endpoint(asio::ip::make_address("127.0.0.1"), 9999), h.t0 + 1ms);
    EXPECT_TRUE(h.ctx.reports.empty()) << "an error for another destination";
    h.link->onUnreachable(kServer, h.t0 + 2ms);
    ASSERT_EQ(h.ctx.reports.size(), 1u);
    EXPECT_EQ(h.ctx.reports[0].code, kNetwork);

    // Where the system does not name the destination, an error before any answer counts.
    Harness w;
    w.link->login("ann", secret("pw"), "p", w.t0);
    w.link->onUnreachable(std::nullopt, w.t0 + 1ms);
    ASSERT_EQ(w.ctx.reports.size(), 1u);
    EXPECT_EQ(w.ctx.reports[0].code, kNetwork);
}

TEST(ServerLink, ASecondLoginWhileOneRunsIsRefused) {
    Harness h;
    h.link->login("ann", secret("pw"), "first", h.t0);
    h.link->login("ann", secret("pw"), "second", h.t0 + 1ms);
    ASSERT_EQ(h.ctx.reports.size(), 1u);
    EXPECT_EQ(h.ctx.reports[0].code, kBadStatus);
    EXPECT_EQ(h.ctx.reports[0].extra, "second");
    h.clock.at(h.t0 + 1ms);
    h.runUntil(h.t0 + 10s);
    ASSERT_EQ(h.ctx.reports.size(), 2u);
    EXPECT_EQ(h.ctx.reports[1].extra, "first");
}

TEST(ServerLink, ScramLoginKeepaliveLossAndLoginAgainWithKeptKeys) {
    Harness h;
    SimServer sim;
    h.link->login("ann", secret("pw"), "p", h.t0);
    h.eventAt(h.t0 + 10ms);
    h.completeLogin(sim, h.t0 + 10ms);
    ASSERT_EQ(h.ctx.reports.size(), 1u);
    EXPECT_EQ(h.ctx.reports[0].code, kSuccess);
    EXPECT_EQ(h.ctx.reports[0].data, "(User){ann}");
    EXPECT_EQ(h.loggedIn, 1);
    EXPECT_TRUE(h.link->loggedIn());

    // A keepalive after 5 s without sending; the server's ack keeps the session.
    TimePoint last = h.t0 + 10ms;
    std::size_t sent = h.ctx.sent.size();
    h.runUntil(last + 4999ms);
    EXPECT_EQ(h.ctx.sent.size(), sent);
    h.runUntil(last + 5s);
    ASSERT_EQ(h.ctx.sent.size(), sent + 1);
    EXPECT_EQ(typeOf(sim.open(h.ctx.sent.back().datagram)), proto::MessageType::Keepalive);
    h.eventAt(last + 5s);
    h.link->onData(sim.seal(proto::encodeEmpty(proto::MessageType::KeepaliveAck)), kServer,
                   last + 5s);

    // Then silence: the next Keepalive 5 s later, and 3 s without an answer to it, and the
    // node starts over by itself.
    TimePoint heard = last + 5s;
    h.runUntil(heard + 7999ms);
    EXPECT_TRUE(h.link->loggedIn());
    h.runUntil(heard + 8s);
    EXPECT_FALSE(h.link->loggedIn());
    EXPECT_EQ(proto::packetType(h.ctx.sent.back().datagram), proto::PacketType::ServerInit);

    // The second login has no password any more: SCRAM must succeed with the kept keys.
    h.eventAt(heard + 8s + 5ms);
    h.completeLogin(sim, heard + 8s + 5ms);
    EXPECT_EQ(h.loggedIn, 2);
    EXPECT_TRUE(h.link->loggedIn());
    EXPECT_EQ(h.ctx.reports.size(), 1u) << "logging in again owes the application no reply";
}

TEST(ServerLink, AKeepaliveWithoutAnAckIsSentAgainEveryHalfSecondForThreeSeconds) {
    Harness h;
    SimServer sim;
    h.link->login("ann", secret("pw"), "p", h.t0);
    h.completeLogin(sim, h.t0);
    // 5 s idle, then again 0.5 s after each one that got no answer.
    EXPECT_EQ(h.sendTimes(h.t0 + 7900ms, h.t0),
              (std::vector<Duration>{5000ms, 5500ms, 6000ms, 6500ms, 7000ms, 7500ms}));
    const std::size_t seen = h.ctx.sent.size();
    h.eventAt(h.t0 + 7900ms);
    h.link->onData(sim.seal(proto::encodeEmpty(proto::MessageType::KeepaliveAck)), kServer,
                   h.t0 + 7900ms);
    h.runUntil(h.t0 + 12499ms);
    EXPECT_EQ(h.ctx.sent.size(), seen) << "answered: quiet until 5 s after the last one";
    EXPECT_TRUE(h.link->loggedIn()) << "the window starts again with each answer";
    h.runUntil(h.t0 + 12500ms);
    EXPECT_EQ(h.ctx.sent.size(), seen + 1);
    // That one is not answered: lost 3 s after it, not before.
    h.runUntil(h.t0 + 15499ms);
    EXPECT_TRUE(h.link->loggedIn());
    h.runUntil(h.t0 + 15500ms);
    EXPECT_FALSE(h.link->loggedIn());
    EXPECT_EQ(proto::packetType(h.ctx.sent.back().datagram), proto::PacketType::ServerInit);
}

TEST(ServerLink, SessionUnknownFromElsewhereOrForAnotherIndexIsIgnored) {
    Harness h;
    SimServer sim;
    h.link->login("ann", secret("pw"), "p", h.t0);
    h.completeLogin(sim, h.t0);
    ASSERT_TRUE(h.link->loggedIn());
    const std::size_t sent = h.ctx.sent.size();
    h.eventAt(h.t0 + 1s);
    h.link->onSessionUnknown(sim.sessionIndex(), Endpoint(asio::ip::make_address("10.9.9.9"), 7781),
                             h.t0 + 1s);
    h.link->onSessionUnknown(12345, kServer, h.t0 + 1s);
    h.runUntil(h.t0 + 3s);
    EXPECT_TRUE(h.link->loggedIn());
    EXPECT_EQ(h.ctx.sent.size(), sent) << "not even a check is worth sending";
}

// A SessionUnknown is a clear hint that anyone on the path can forge. The node asks the server
// with an authenticated Keepalive (again after 0.5 s) and starts over only when 1 s passes
// without an authenticated answer: a restarted server has no session to answer on.
enum class ServerAnswer { KeepaliveAck, OtherMessage, Silence, SessionUnknownAgain };

struct SessionUnknownCase {
    const char* name;
    ServerAnswer answer;
    bool startsOver;
};

class ServerLinkSessionUnknown : public ::testing::TestWithParam<SessionUnknownCase> {};

TEST_P(ServerLinkSessionUnknown, StartsOverOnlyWithoutAnAuthenticatedAnswer) {
    const auto& c = GetParam();
    Harness h;
    SimServer sim;
    h.link->login("ann", secret("pw"), "p", h.t0);
    h.completeLogin(sim, h.t0);
    ASSERT_TRUE(h.link->loggedIn());
    const TimePoint hint = h.t0 + 2s;
    const std::size_t afterLogin = h.ctx.sent.size();
    std::size_t sent = afterLogin;
    h.eventAt(hint);
    h.link->onSessionUnknown(sim.sessionIndex(), kServer, hint);
    ASSERT_EQ(h.ctx.sent.size(), sent + 1) << "the check goes out at once";
    EXPECT_EQ(typeOf(sim.open(h.ctx.sent.back().datagram)), proto::MessageType::Keepalive);
    EXPECT_TRUE(h.link->loggedIn());

    h.eventAt(hint + 20ms);
    switch (c.answer) {
    case ServerAnswer::KeepaliveAck:
        h.link->onData(sim.seal(proto::encodeEmpty(proto::MessageType::KeepaliveAck)), kServer,
                       hint + 20ms);
        break;
    case ServerAnswer::OtherMessage:
        h.link->onData(sim.seal(proto::encode(proto::PeerOffline{"bob"})), kServer, hint + 20ms);
        break;
    case ServerAnswer::SessionUnknownAgain:
        h.link->onSessionUnknown(sim.sessionIndex(), kServer, hint + 20ms);
        break;
    case ServerAnswer::Silence: break;
    }

    sent = h.ctx.sent.size();
    // Logged in throughout: nothing but the server could log the link in again.
    const std::vector<Duration> resends = h.sendTimes(hint + 999ms, hint);
    ASSERT_TRUE(h.link->loggedIn());
    if (c.startsOver) {
        EXPECT_EQ(resends, std::vector<Duration>{500ms}) << "one resend of the check";
        EXPECT_EQ(typeOf(sim.open(h.ctx.sent.back().datagram)), proto::MessageType::Keepalive);
    } else {
        EXPECT_EQ(h.ctx.sent.size(), sent) << "the answer ended the check";
    }
    h.runUntil(hint + 1s);
    EXPECT_EQ(h.link->loggedIn(), !c.startsOver);
    EXPECT_EQ(proto::packetType(h.ctx.sent.back().datagram) == proto::PacketType::ServerInit,
              c.startsOver);
    if (!c.startsOver) {
        h.runUntil(hint + 4s);
        EXPECT_TRUE(h.link->loggedIn());
        for (std::size_t i = afterLogin; i < h.ctx.sent.size(); ++i)
            EXPECT_NE(proto::packetType(h.ctx.sent[i].datagram), proto::PacketType::ServerInit);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ServerLinkSessionUnknown,
    ::testing::Values(
        SessionUnknownCase{"forged_server_acks", ServerAnswer::KeepaliveAck, false},
        SessionUnknownCase{"forged_server_sends_other", ServerAnswer::OtherMessage, false},
        SessionUnknownCase{"restarted_silent", ServerAnswer::Silence, true},
        SessionUnknownCase{"restarted_says_it_again", ServerAnswer::SessionUnknownAgain, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerLink, ForgedSessionUnknownsRightAfterOneProvedFalseAreNotCheckedAgain) {
    Harness h;
    SimServer sim;
    h.link->login("ann", secret("pw"), "p", h.t0);
    h.completeLogin(sim, h.t0);
    const TimePoint hint = h.t0 + 2s;
    h.link->onSessionUnknown(sim.sessionIndex(), kServer, hint);
    h.link->onData(sim.seal(proto::encodeEmpty(proto::MessageType::KeepaliveAck)), kServer,
                   hint + 10ms);
    struct Case {
        std::chrono::milliseconds after; // since the answer
        bool checked;
    };
    const Case cases[] = {{0ms, false}, {500ms, false}, {999ms, false}, {1000ms, true}};
    for (const Case& c : cases) {
        const TimePoint at = hint + 10ms + c.after;
        const std::size_t sent = h.ctx.sent.size();
        h.link->onSessionUnknown(sim.sessionIndex(), kServer, at);
        EXPECT_EQ(h.ctx.sent.size(), sent + (c.checked ? 1 : 0)) << c.after.count() << " ms";
    }
    EXPECT_TRUE(h.link->loggedIn());
}

TEST(ServerLink, PathChallengeIsAnsweredAtOnceWithItsToken) {
    Harness h;
    SimServer sim;
    h.link->login("ann", secret("pw"), "p", h.t0);
    h.completeLogin(sim, h.t0);
    for (std::uint64_t token :
         {std::uint64_t{0x0123456789abcdef}, std::uint64_t{0}, ~std::uint64_t{0}}) {
        const std::size_t sent = h.ctx.sent.size();
        h.link->onData(sim.seal(proto::encode(proto::PathChallenge{token})), kServer, h.t0 + 1s);
        ASSERT_EQ(h.ctx.sent.size(), sent + 1);
        EXPECT_EQ(h.ctx.sent.back().to, kServer);
        proto::PathResponse response;
        ASSERT_TRUE(proto::decode(sim.open(h.ctx.sent.back().datagram), response));
        EXPECT_EQ(response.token, token);
    }
}

// The server key that the first login saw is the only one a login again by itself accepts:
// another key at the server's address may be an impostor (a --db server keeps its key).
TEST(ServerLink, LoginAgainRefusesAnotherServerKeyAndKeepsTrying) {
    Harness h;
    SimServer first;
    h.link->login("ann", secret("pw"), "p", h.t0);
    h.completeLogin(first, h.t0);
    ASSERT_EQ(h.loggedIn, 1);

    // Silence: the node starts over, and an impostor with another key answers.
    TimePoint lost = h.t0 + 15s;
    h.runUntil(lost);
    ASSERT_EQ(proto::packetType(h.ctx.sent.back().datagram), proto::PacketType::ServerInit);
    SimServer impostor;
    std::size_t sent = h.ctx.sent.size();
    h.link->onServerResponse(impostor.answerInit(h.ctx.sent.back().datagram), kServer, lost);
    EXPECT_EQ(h.ctx.sent.size(), sent) << "no LoginStart to a server with another key";
    EXPECT_FALSE(h.link->loggedIn());

    // Backoff of 1 s, then again: refused again; then 2 s.
    h.runUntil(lost + 999ms);
    EXPECT_EQ(h.ctx.sent.size(), sent);
    h.runUntil(lost + 1s);
    ASSERT_EQ(h.ctx.sent.size(), sent + 1);
    h.link->onServerResponse(impostor.answerInit(h.ctx.sent.back().datagram), kServer, lost + 1s);
    EXPECT_EQ(h.ctx.sent.size(), sent + 1);
    h.runUntil(lost + 2999ms);
    EXPECT_EQ(h.ctx.sent.size(), sent + 1);
    h.runUntil(lost + 3s);
    ASSERT_EQ(h.ctx.sent.size(), sent + 2);

    // The real server, restarted with its key, is accepted with the kept SCRAM keys.
    SimServer restarted(first);
    h.completeLogin(restarted, lost + 3s);
    EXPECT_TRUE(h.link->loggedIn());
    EXPECT_EQ(h.loggedIn, 2);
    EXPECT_EQ(h.ctx.reports.size(), 1u) << "the application saw only its own login";
}

// What a refused login again by itself leads to: the server's "not now" (6: its table or the
// source's share is full, or failures are held back) passes like an outage; a refusal of the
// account itself ends the automatic logins.
struct RefusalCase {
    const char* name;
    unsigned code;
    bool triesAgain;
};

class ServerLinkRefusedAgain : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ServerLinkRefusedAgain, OnlyNotNowIsRetried) {
    const auto& c = GetParam();
    Harness h;
    SimServer sim;
    h.link->login("ann", secret("pw"), "p", h.t0);
    h.completeLogin(sim, h.t0);
    ASSERT_EQ(h.loggedIn, 1);

    const TimePoint lost = h.t0 + 15s;
    h.runUntil(lost);
    ASSERT_FALSE(h.link->loggedIn());
    ASSERT_EQ(proto::packetType(h.ctx.sent.back().datagram), proto::PacketType::ServerInit);
    h.link->onServerResponse(sim.answerInit(h.ctx.sent.back().datagram), kServer, lost);
    proto::LoginStart start;
    ASSERT_TRUE(proto::decode(sim.open(h.ctx.sent.back().datagram), start));
    proto::LoginResult refused;
    refused.code = static_cast<std::uint8_t>(c.code);
    h.link->onData(sim.seal(proto::encode(refused)), kServer, lost);
    EXPECT_FALSE(h.link->loggedIn());

    const std::size_t sent = h.ctx.sent.size();
    h.runUntil(lost + 999ms);
    EXPECT_EQ(h.ctx.sent.size(), sent);
    h.runUntil(lost + 30s);
    if (!c.triesAgain) {
        EXPECT_EQ(h.ctx.sent.size(), sent) << "no login again after code " << c.code;
        EXPECT_EQ(h.link->nextDeadline(), std::nullopt);
        return;
    }
    ASSERT_GT(h.ctx.sent.size(), sent);
    EXPECT_EQ(proto::packetType(h.ctx.sent[sent].datagram), proto::PacketType::ServerInit);
    h.completeLogin(sim, lost + 30s);
    EXPECT_TRUE(h.link->loggedIn());
    EXPECT_EQ(h.loggedIn, 2);
    EXPECT_EQ(h.ctx.reports.size(), 1u) << "the application saw only its own login";
}

INSTANTIATE_TEST_SUITE_P(Table, ServerLinkRefusedAgain,
                         ::testing::Values(RefusalCase{"not_now", kBadStatus, true},
                                           RefusalCase{"bad_password", kBadPass, false},
                                           RefusalCase{"bad_user", kBadUser, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerLink, AnApplicationLoginMayMeetANewServerKey) {
    // Only the node's own logins again hold to the remembered key; a login that the
    // application asks for is a fresh start (its password proves the account either way).
    Harness h;
    SimServer first, second;
    h.link->login("ann", secret("pw"), "p1", h.t0);
    h.completeLogin(first, h.t0);
    h.link->login("ann", secret("pw"), "p2", h.t0 + 1s);
    h.completeLogin(second, h.t0 + 1s);
    ASSERT_EQ(h.ctx.reports.size(), 2u);
    EXPECT_EQ(h.ctx.reports[1].code, kSuccess);
    EXPECT_TRUE(h.link->loggedIn());
}

TEST(ServerLink, AServerThatCannotProveTheVerifierFailsTheLogin) {
    Harness h;
    SimServer sim;
    h.link->login("ann", secret("pw"), "p", h.t0);
    h.completeLogin(sim, h.t0, /*rightServer=*/false);
    ASSERT_EQ(h.ctx.reports.size(), 1u);
    EXPECT_EQ(h.ctx.reports[0].code, kSystemError);
    EXPECT_FALSE(h.link->loggedIn());
    EXPECT_EQ(h.loggedIn, 0);
}

// At 20 % loss the server's LoginResult is often lost while the Intros it sends right after
// get through: they were dropped, and the peer's path waited for the server's next resend.
TEST(ServerLink, IntrosAheadOfTheLoginResultAreHandedOnOnceTheLoginIsProven) {
    {
        Harness h;
        SimServer sim;
        h.link->login("ann", secret("pw"), "p", h.t0);
        h.completeLogin(sim, h.t0, true, {introPayload(1), introPayload(2)});
        EXPECT_EQ(h.intros, (std::vector<std::pair<std::uint64_t, int>>{{1, 1}, {2, 1}}))
            << "handed on after the login, in their order";
        h.link->onData(sim.seal(introPayload(3)), kServer, h.t0 + 1ms);
        EXPECT_EQ(h.intros.size(), 3u);
    }
    {
        // A server that cannot prove the verifier may be an impostor: nothing it sent counts.
        Harness h;
        SimServer sim;
        h.link->login("ann", secret("pw"), "p", h.t0);
        h.completeLogin(sim, h.t0, false, {introPayload(1)});
        EXPECT_FALSE(h.link->loggedIn());
        EXPECT_TRUE(h.intros.empty());
    }
}

TEST(ServerLink, RedirectAnswersWithTheParamAndKeepsNothing) {
    Harness h;
    SimServer sim;
    h.link->login("ann", secret(""), "p", h.t0);
    proto::Bytes response = sim.answerInit(h.ctx.sent.back().datagram);
    h.link->onServerResponse(response, kServer, h.t0);
    proto::LoginStart start;
    ASSERT_TRUE(proto::decode(sim.open(h.ctx.sent.back().datagram), start));
    EXPECT_TRUE(start.anonymous);
    EXPECT_TRUE(start.scramClientFirst.empty());
    proto::LoginResult result;
    result.redirectName = "kwTunnelSvr0";
    result.redirectAddr = "[::1]:7782";
    h.link->onData(sim.seal(proto::encode(result)), kServer, h.t0);
    ASSERT_EQ(h.ctx.reports.size(), 1u);
    EXPECT_EQ(h.ctx.reports[0].code, kSuccess);
    EXPECT_EQ(h.ctx.reports[0].data,
              "(User){ann}(Param){(Redirect){(SvrName){kwTunnelSvr0}(SvrAddr){[::1]:7782}}}");
    EXPECT_FALSE(h.link->loggedIn());
    std::size_t sent = h.ctx.sent.size();
    h.runUntil(h.t0 + 60s);
    EXPECT_EQ(h.ctx.sent.size(), sent) << "a redirected node does not log in again";
}

// The redirect's fields go to the application, which prints them and logs in there: only an
// object name without control characters and a HOST:PORT are passed on; anything else fails
// the login with SystemError and is logged escaped.
TEST(ServerLink, RedirectFieldsMustBeANameAndAnAddress) {
    struct Case {
        const char* name;
        const char* addr;
        bool followed;
    } cases[] = {
        {"kwTunnelSvr0", "[::1]:7782", true},
        {"kw\xc3\xa9t\xc3\xa9", "front-2.example:7781", true},
        {"\x1b]0;owned\x07", "127.0.0.1:7782", false},
        {"kw\r\nCallerd =bob   Round trip time = 0.001 ms", "127.0.0.1:7782", false},
        {"kw\x1b[31m", "127.0.0.1:7782", false},
        {"kw\xc2\x9b"
         "31m",
         "127.0.0.1:7782", false}, // CSI as a C1 control in UTF-8
        {"kw\xff", "127.0.0.1:7782", false},
        {"kw\x7f", "127.0.0.1:7782", false},
        {"kwConnectSvr", "127.0.0.1:7782\r\n", false},
        {"kwConnectSvr", "host name:7782", false},
        {"kwConnectSvr", "[fe80::1%\x1b[2J]:7782", false},
        {"kwConnectSvr", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        Harness h;
        SimServer sim;
        h.link->login("ann", secret(""), "p", h.t0);
        h.link->onServerResponse(sim.answerInit(h.ctx.sent.back().datagram), kServer, h.t0);
        proto::LoginResult result;
        result.redirectName = c.name;
        result.redirectAddr = c.addr;
        h.link->onData(sim.seal(proto::encode(result)), kServer, h.t0);
        ASSERT_EQ(h.ctx.reports.size(), 1u) << c.name << " " << c.addr;
        EXPECT_EQ(h.ctx.reports[0].code, c.followed ? kSuccess : kSystemError)
            << printableText(c.name) << " at " << printableText(c.addr);
        EXPECT_EQ(h.ctx.reports[0].data.find("Redirect") != std::string::npos, c.followed);
        EXPECT_FALSE(h.link->loggedIn());
    }
    EXPECT_EQ(printableText("a\x1b[31m\r\n\xc2\x9b\xff\xc3\xa9"),
              "a\\x1b[31m\\x0d\\x0a\\xc2\\x9b\\xff\xc3\xa9");
}

// A redirect can name anyone's address: until it answers once, a new node logging in there
// sends it 3 ServerInits (not the 34 of a whole login deadline) and fails with Timeout 1 s
// after the last; once a server there has answered, logins to it resend as usual.
TEST(ServerLink, ARedirectTargetGetsThreeHandshakesUntilItAnswers) {
    const Endpoint target(asio::ip::make_address("127.0.0.1"), 7790);
    {
        Harness front;
        SimServer sim;
        front.link->login("ann", secret(""), "p", front.t0);
        front.link->onServerResponse(sim.answerInit(front.ctx.sent.back().datagram), kServer,
                                     front.t0);
        proto::LoginResult result;
        result.redirectName = "kwConnectSvr";
        result.redirectAddr = "127.0.0.1:7790";
        front.link->onData(sim.seal(proto::encode(result)), kServer, front.t0);
        ASSERT_EQ(front.ctx.reports.size(), 1u);
        ASSERT_EQ(front.ctx.reports[0].code, kSuccess);
    }
    ServerConfig redirected = config();
    redirected.addr.port = 7790;
    for (int attempt = 0; attempt < 2; ++attempt) { // a second login there is held alike
        Harness victim(redirected);
        victim.link->login("ann", secret(""), "p", victim.t0);
        victim.runUntil(victim.t0 + 15s);
        EXPECT_EQ(victim.ctx.sent.size(), kRedirectTargetHandshakes);
        for (const auto& sent : victim.ctx.sent) EXPECT_EQ(sent.to, target);
        ASSERT_EQ(victim.ctx.reports.size(), 1u);
        EXPECT_EQ(victim.ctx.reports[0].code, kTimeout);
    }
    {
        Harness server(redirected);
        server.link->login("ann", secret(""), "p", server.t0);
        auto init = proto::parseServerInit(server.ctx.sent[0].datagram);
        ASSERT_TRUE(init.has_value());
        proto::Cookie cookie{};
        cookie.fill(0xC5);
        server.link->onCookieReply(proto::buildCookieReply(init->senderIndex, cookie), target,
                                   server.t0);
        server.runUntil(server.t0 + 5s);
        EXPECT_GT(server.ctx.sent.size(), 10u) << "a server that answered gets the usual resends";
    }
    Harness later(redirected);
    later.link->login("ann", secret(""), "p", later.t0);
    later.runUntil(later.t0 + 5s);
    EXPECT_GT(later.ctx.sent.size(), 10u) << "the address has answered once";
}

} // namespace

namespace {

// The first session's transport starts two messages short of the counter limit: LoginStart
// and LoginProof use them up, so the first Keepalive cannot be sealed.
struct ExhaustedHarness : Harness {
    int transports = 0;
    ExhaustedHarness() {
        ServerLink::Callbacks cb;
        cb.loggedIn = [this] { ++loggedIn; };
        cb.makeTransport = [this](const proto::AeadKey& send, const proto::AeadKey& recv,
                                  std::uint32_t remote) {
            std::uint64_t first = transports++ == 0 ? proto::kCounterLimit - 2 : 0;
            return std::make_unique<proto::Transport>(send, recv, remote, first);
        };
        link = std::make_unique<ServerLink>(ctx, config(),
                                            std::vector<std::string>{"127.0.0.1:5000"}, cb);
    }
};

} // namespace

TEST(ServerLink, AUsedUpCounterLogsInAgainAtOnceWithTheKeptKeys) {
    ExhaustedHarness h;
    SimServer sim;
    h.link->login("ann", secret("pw"), "p", h.t0);
    h.completeLogin(sim, h.t0);
    ASSERT_TRUE(h.link->loggedIn());
    ASSERT_EQ(h.loggedIn, 1);

    // The Keepalive due after 5 s idle cannot be sealed: a new attempt starts right then,
    // not after the 15 s silence limit.
    h.runUntil(h.t0 + 4999ms);
    EXPECT_TRUE(h.link->loggedIn());
    h.runUntil(h.t0 + 5s);
    EXPECT_FALSE(h.link->loggedIn());
    ASSERT_EQ(proto::packetType(h.ctx.sent.back().datagram), proto::PacketType::ServerInit);
    h.eventAt(h.t0 + 5s + 5ms);
    h.completeLogin(sim, h.t0 + 5s + 5ms);
    EXPECT_EQ(h.transports, 2);
    EXPECT_EQ(h.loggedIn, 2);
    EXPECT_TRUE(h.link->loggedIn());
    EXPECT_EQ(h.ctx.reports.size(), 1u) << "logging in again owes the application no reply";

    // The new session seals again.
    std::size_t sent = h.ctx.sent.size();
    h.runUntil(h.t0 + 10s + 4ms);
    EXPECT_EQ(h.ctx.sent.size(), sent);
    h.runUntil(h.t0 + 10s + 5ms);
    ASSERT_EQ(h.ctx.sent.size(), sent + 1);
    EXPECT_EQ(typeOf(sim.open(h.ctx.sent.back().datagram)), proto::MessageType::Keepalive);
}

TEST(ServerLink, AnOversizedMessageIsDroppedAndTheSessionKept) {
    Harness h;
    SimServer sim;
    h.link->login("ann", secret("pw"), "p", h.t0);
    h.completeLogin(sim, h.t0);
    std::size_t sent = h.ctx.sent.size();
    EXPECT_FALSE(h.link->send(proto::Bytes(proto::kMaxDatagram, 0x41), h.t0 + 1s));
    EXPECT_EQ(h.ctx.sent.size(), sent);
    EXPECT_TRUE(h.link->loggedIn()) << "a message too large for a datagram is no lost session";
}

// ---- failing over to another member ---------------------------------------------------------

namespace {

const Endpoint kMemberB(asio::ip::make_address("127.0.0.2"), 7782);
const Endpoint kMemberC(asio::ip::make_address("127.0.0.3"), 7783);
const Endpoint kFront(asio::ip::make_address("127.0.0.4"), 7780);

proto::Bytes memberList(const std::vector<std::pair<Endpoint, proto::Digest>>& members) {
    proto::MemberList list;
    int n = 0;
    for (const auto& [at, key] : members)
        list.members.push_back({"m" + std::to_string(++n), endpointText(at), key});
    return proto::encode(list);
}

// The first datagram of each login attempt (a new ephemeral key), with its destination.
std::vector<std::pair<Duration, Endpoint>> attemptStarts(const Harness& h,
                                                         const std::vector<Duration>& times,
                                                         std::size_t from) {
    std::vector<std::pair<Duration, Endpoint>> out;
    std::optional<proto::EcPublic> last;
    for (std::size_t i = 0; i < times.size(); ++i) {
        auto init = proto::parseServerInit(h.ctx.sent[from + i].datagram);
        if (!init) continue;
        if (!last || init->ephemeral != *last) out.emplace_back(times[i], h.ctx.sent[from + i].to);
        last = init->ephemeral;
    }
    return out;
}

// The node logs in at A (kServer), which lists B; then A goes silent.
struct Failover : Harness {
    SimServer a, b;
    TimePoint silentFrom;
    explicit Failover(bool listB = true) {
        link->login("ann", secret("pw"), "p", t0);
        completeLogin(a, t0);
        if (listB)
            link->onData(a.seal(
                             memberList({{kServer, a.fingerprint()}, {kMemberB, b.fingerprint()}})),
                         kServer, t0);
        silentFrom = t0;
    }
    // Runs until the next attempt starts after the session is lost; its destination.
    std::optional<Endpoint> nextAttempt(TimePoint until) {
        const std::size_t before = ctx.sent.size();
        clock.runUntil(*link, until);
        for (std::size_t i = before; i < ctx.sent.size(); ++i)
            if (proto::packetType(ctx.sent[i].datagram) == proto::PacketType::ServerInit)
                return ctx.sent[i].to;
        return std::nullopt;
    }
};

} // namespace

TEST(ServerLink, ASilentServerIsLeftForAListedMemberPinnedToItsKeyWithoutATextForTheApplication) {
    Failover h;
    ASSERT_EQ(h.link->targets().size(), 2u) << "A is not listed twice";
    // Idle 3 s (it knows another member), then 3 s of unanswered Keepalives, sent every 0.5 s:
    // the next ServerInit goes to B.
    EXPECT_EQ(h.sendTimes(h.t0 + 5999ms, h.t0),
              (std::vector<Duration>{3000ms, 3500ms, 4000ms, 4500ms, 5000ms, 5500ms}));
    EXPECT_TRUE(h.link->loggedIn());
    auto to = h.nextAttempt(h.t0 + 6s);
    ASSERT_TRUE(to);
    EXPECT_EQ(*to, kMemberB);
    h.eventAt(h.t0 + 6s);
    h.completeLogin(h.b, h.t0 + 6s);
    EXPECT_TRUE(h.link->loggedIn());
    EXPECT_EQ(h.loggedIn, 2) << "peers are asked for again after the login at B";
    EXPECT_EQ(h.ctx.reports.size(), 1u) << "the application hears nothing of the move";
}

TEST(ServerLink, AListedMemberThatProvesAnotherKeyIsRefusedAndTheNodeGoesOn) {
    Failover h;
    SimServer impostor; // at B's address, with a key of its own
    auto to = h.nextAttempt(h.t0 + 6s);
    ASSERT_EQ(to, kMemberB);
    h.eventAt(h.t0 + 6s);
    const std::size_t sent = h.ctx.sent.size();
    h.link->onServerResponse(impostor.answerInit(h.ctx.sent.back().datagram), kMemberB, h.t0 + 6s);
    EXPECT_FALSE(h.link->loggedIn());
    for (std::size_t i = sent; i < h.ctx.sent.size(); ++i)
        EXPECT_NE(proto::packetType(h.ctx.sent[i].datagram), proto::PacketType::Data)
            << "a LoginStart went to a server that proved another key";
    // A, the one that went silent, is next; B waits out its backoff.
    ASSERT_FALSE(h.ctx.sent.empty());
    EXPECT_EQ(h.ctx.sent.back().to, kServer);
    EXPECT_EQ(proto::packetType(h.ctx.sent.back().datagram), proto::PacketType::ServerInit);
    h.completeLogin(h.a, h.t0 + 6s);
    EXPECT_TRUE(h.link->loggedIn());
}

TEST(ServerLink, DeadTargetsGetTwoSecondsOfHandshakesEachAndABackoffThatDoublesToTenSeconds) {
    Failover h;
    const std::size_t from = h.ctx.sent.size();
    const auto times = h.sendTimes(h.t0 + 90s, h.t0);
    const auto starts = attemptStarts(h, times, from);
    ASSERT_GE(starts.size(), 4u);
    EXPECT_EQ(starts[0], std::pair(Duration(6s), kMemberB)) << "the listed member first";
    EXPECT_EQ(starts[1], std::pair(Duration(8s), kServer)) << "after B's 2 s, A again";
    // Per target: attempt k+1 starts no sooner than 2 s (its attempt) plus 1, 2, 4, 8, 10,
    // 10 ... s after attempt k started; once the backoff reaches 10 s, no sooner and no later
    // than the other target's attempt allows.
    for (const Endpoint& target : {kMemberB, kServer}) {
        std::vector<Duration> mine;
        for (const auto& [at, to] : starts)
            if (to == target) mine.push_back(at);
        ASSERT_GE(mine.size(), 5u) << endpointText(target);
        Duration backoff = 1s;
        for (std::size_t k = 1; k < mine.size(); ++k) {
            EXPECT_GE(mine[k] - mine[k - 1], 2s + backoff) << endpointText(target) << " #" << k;
            EXPECT_LE(mine[k] - mine[k - 1], 2s + backoff + 2s)
                << endpointText(target) << " #" << k;
            backoff = std::min<Duration>(backoff * 2, 10s);
        }
    }
    // A dead member costs few datagrams: at most 8 handshakes an attempt.
    std::size_t inits = 0;
    for (std::size_t i = from; i < h.ctx.sent.size(); ++i)
        if (proto::packetType(h.ctx.sent[i].datagram) == proto::PacketType::ServerInit) ++inits;
    EXPECT_LE(inits, starts.size() * 8);
    EXPECT_EQ(h.ctx.reports.size(), 1u);
}

TEST(ServerLink, ASilentMemberIsLeftForTheFrontWhoseRedirectTheNodeFollowsPinned) {
    Failover h(false);
    SimServer front;
    h.link->learnOrigin(proto::HostPort{"127.0.0.4", 7780, false}, front.fingerprint(), {});
    auto to = h.nextAttempt(h.t0 + 6s);
    ASSERT_EQ(to, kFront);
    h.eventAt(h.t0 + 6s);
    h.link->onServerResponse(front.answerInit(h.ctx.sent.back().datagram), kFront, h.t0 + 6s);
    proto::LoginStart start;
    ASSERT_TRUE(proto::decode(front.open(h.ctx.sent.back().datagram), start));
    EXPECT_EQ(start.user, "ann");
    proto::LoginResult redirect;
    redirect.redirectName = "kwConnectSvr";
    redirect.redirectAddr = endpointText(kMemberB);
    const proto::Bytes list = memberList({{kMemberB, h.b.fingerprint()}});
    h.link->onData(front.seal(list), kFront, h.t0 + 6s);
    h.link->onData(front.seal(proto::encode(proto::RedirectKey{proto::toHex(h.b.fingerprint())})),
                   kFront, h.t0 + 6s);
    h.link->onData(front.seal(proto::encode(redirect)), kFront, h.t0 + 6s);
    ASSERT_EQ(h.ctx.sent.back().to, kMemberB);
    h.completeLogin(h.b, h.t0 + 6s);
    EXPECT_TRUE(h.link->loggedIn());
    EXPECT_EQ(h.ctx.reports.size(), 1u) << "the redirect is not the application's to follow";
}

TEST(ServerLink, AnIcmpErrorForTheServerShortensTheWaitToOneSecond) {
    Failover h(false);
    h.runUntil(h.t0 + 5s); // the idle Keepalive
    h.eventAt(h.t0 + 5s + 1ms);
    h.link->onUnreachable(kServer, h.t0 + 5s + 1ms);
    h.runUntil(h.t0 + 6s);
    EXPECT_TRUE(h.link->loggedIn());
    h.runUntil(h.t0 + 6s + 1ms);
    EXPECT_FALSE(h.link->loggedIn());
    EXPECT_EQ(proto::packetType(h.ctx.sent.back().datagram), proto::PacketType::ServerInit);
}
