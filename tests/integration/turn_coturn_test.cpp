// The TURN client against a real coturn on 127.0.0.1 and ::1, with REST credentials made the way
// kwserver issues them: one socket allocates and relays to a plain second socket, both ways,
// first with Send and Data indications, then over a channel.
#include "nodelib/turn_client.h"
#include "server/turn.h"

#include "tests/integration/coturn_process.h"
#include "tests/unit/server/server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>

#include <poll.h>

namespace kw::node {
namespace {

using namespace std::chrono_literals;
using test::CoturnProcess;

// Every log line of the process, so a test can check that no secret is in any.
std::mutex g_logMutex;
std::string g_log;
void captureLog(unsigned, const char* text) {
    std::lock_guard lock(g_logMutex);
    g_log.append(text).append("\n");
}
std::string capturedLog() {
    std::lock_guard lock(g_logMutex);
    return g_log;
}

asio::ip::udp::socket loopbackSocket(asio::io_context& io, const char* host = "127.0.0.1") {
    asio::ip::udp::socket s(io, Endpoint(asio::ip::make_address(host), 0));
    s.non_blocking(true);
    return s;
}

// A NodeContext over a real UDP socket, driven by the test thread.
class SocketContext : public NodeContext {
public:
    explicit SocketContext(const char* host = "127.0.0.1") : m_socket(loopbackSocket(m_io, host)) {
        m_log.setMask(0xF);
    }
    asio::io_context& io() override { return m_io; }
    const Logger& log() const override { return m_log; }
    void sendTo(const Endpoint& to, proto::ByteView datagram) override {
        asio::error_code ec;
        m_socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
        if (!datagram.empty() && (datagram[0] & 0xC0) == 0x40) ++channelFramesSent;
    }
    std::uint32_t claimIndex() override { return 1; }
    void releaseIndex(std::uint32_t) override {}
    void reply(const std::string&, unsigned, const std::string&, const std::string&) override {}
    void notify(const std::string&, unsigned, const std::string&, const std::string&) override {}
    bool socketIsIpv6() const override { return false; }

    Endpoint local() const { return m_socket.local_endpoint(); }
    // Sleeps until a datagram waits on this socket or on other (a descriptor, or -1), or for
    // at most wait.
    void waitReadable(Duration wait, int other = -1) {
        pollfd fds[2] = {{m_socket.native_handle(), POLLIN, 0}, {other, POLLIN, 0}};
        ::poll(fds, 2,
               static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    }
    // Hands every waiting datagram from the relay to the client.
    void pump(TurnClient& turn, TimePoint now) {
        std::array<std::uint8_t, 2048> buf{};
        for (;;) {
            Endpoint from;
            asio::error_code ec;
            const std::size_t n = m_socket.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) break;
            if (canonical(from) != turn.server()) continue;
            if (n > 0 && (buf[0] & 0xC0) == 0x40) ++channelFramesReceived;
            turn.onDatagram(proto::ByteView(buf.data(), n), now);
        }
    }

    int channelFramesSent = 0;
    int channelFramesReceived = 0;

private:
    asio::io_context m_io;
    Logger m_log;
    asio::ip::udp::socket m_socket;
};

struct Events {
    std::optional<Endpoint> relayed;
    std::optional<Endpoint> mapped;
    std::optional<std::string> failure;
    std::vector<std::pair<Endpoint, std::string>> received;
};

TurnClient::Callbacks recordInto(Events& e) {
    return TurnClient::Callbacks{[&e](const Endpoint& relayed, const Endpoint& mapped) {
                                     e.relayed = relayed, e.mapped = mapped;
                                 },
                                 [&e](const std::string& reason) { e.failure = reason; },
                                 [&e](const Endpoint& peer, proto::ByteView data, TimePoint) {
                                     e.received.emplace_back(peer,
                                                             std::string(data.begin(), data.end()));
                                 }};
}

// Runs the client on the real clock, shifted by offset, until pred holds or the deadline
// passes, as the node's I/O thread does: datagrams as they come, onTimer when the client's
// deadline is due, and in between it sleeps until a datagram waits on ctx's socket or on
// otherSocket or the deadline comes, at most 50 ms so that pred is also seen when nothing
// happens.
template <class Pred>
bool drive(SocketContext& ctx, TurnClient& turn, Pred pred, std::chrono::milliseconds deadline,
           Duration offset = {}, int otherSocket = -1) {
    const TimePoint end = Clock::now() + deadline;
    for (;;) {
        const TimePoint now = Clock::now() + offset;
        ctx.pump(turn, now);
        if (const auto due = turn.nextDeadline(); due && *due <= now) {
            turn.onTimer(now);
            if (const auto again = turn.nextDeadline(); again && *again <= now) {
                ADD_FAILURE() << "the client asks for the clock again at the instant it was given";
                return false;
            }
        }
        if (pred()) return true;
        const TimePoint real = Clock::now();
        if (real >= end) return false;
        Duration wait = std::min<Duration>(50ms, end - real);
        if (const auto due = turn.nextDeadline())
            wait = std::clamp<Duration>(*due - (real + offset), Duration::zero(), wait);
        ctx.waitReadable(wait, otherSocket);
    }
}

Endpoint serverOf(const CoturnProcess& coturn, const char* host = "127.0.0.1") {
    return Endpoint(asio::ip::make_address(host), static_cast<std::uint16_t>(coturn.port()));
}

// Every case runs over IPv4 and IPv6 loopback: the parameter is where coturn and both sockets
// live.
class TurnWithCoturn : public ::testing::TestWithParam<const char*> {
protected:
    Endpoint server() const { return serverOf(coturn, GetParam()); }

    void SetUp() override {
        setLogHook(&captureLog);
        if (!CoturnProcess::installed())
            GTEST_SKIP() << "needs turnserver from Debian's coturn package";
        ASSERT_TRUE(coturn.running()) << coturn.log();
        creds = server::TurnIssuer(coturn.secret()).issue("alice", std::time(nullptr));
    }
    void TearDown() override { setLogHook(nullptr); }

    // Runs the client (and the plain peer's receive) until pred holds or the deadline passes.
    template <class Pred>
    bool runUntil(TurnClient& turn, Pred pred, std::chrono::milliseconds deadline = 5s) {
        return drive(
            ctx, turn,
            [&] {
                drainPeer();
                return pred();
            },
            deadline, clockOffset, peer.native_handle());
    }

    void drainPeer() {
        std::array<char, 2048> buf{};
        for (;;) {
            Endpoint from;
            asio::error_code ec;
            const std::size_t n = peer.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) return;
            peerReceived.emplace_back(from, std::string(buf.data(), n));
        }
    }

    bool peerGot(const std::string& text, const Endpoint& from) const {
        for (const auto& [f, t] : peerReceived)
            if (t == text && canonical(f) == from) return true;
        return false;
    }

    static bool clientGot(const Events& e, const std::string& text, const Endpoint& from) {
        for (const auto& [f, t] : e.received)
            if (t == text && f == from) return true;
        return false;
    }

    CoturnProcess coturn{"", GetParam()};
    server::TurnCredentials creds;
    SocketContext ctx{GetParam()};
    asio::io_context peerIo;
    asio::ip::udp::socket peer = loopbackSocket(peerIo, GetParam());
    std::vector<std::pair<Endpoint, std::string>> peerReceived;
    Duration clockOffset{};
};

TEST_P(TurnWithCoturn, RelaysBothWaysFirstByIndicationsThenOverAChannel) {
    Events e;
    TurnClient turn(ctx, TurnServerConfig{server(), creds.user, creds.password}, recordInto(e));
    turn.start(Clock::now());
    ASSERT_TRUE(runUntil(turn, [&] { return e.relayed || e.failure; }))
        << "no allocation; coturn says:\n"
        << coturn.log();
    ASSERT_FALSE(e.failure) << *e.failure;
    EXPECT_TRUE(turn.allocated());
    EXPECT_EQ(turn.relayedAddress(), e.relayed);
    EXPECT_EQ(e.relayed->address(), asio::ip::make_address(GetParam()));
    EXPECT_GE(e.relayed->port(), coturn.minRelayPort());
    EXPECT_LE(e.relayed->port(), coturn.maxRelayPort());
    EXPECT_EQ(e.mapped, ctx.local());

    const Endpoint peerAt = peer.local_endpoint();
    const Endpoint relayed = *e.relayed;
    turn.permit(peerAt, Clock::now());
    // Sent before the permission exists: queued, then a Send indication.
    ASSERT_TRUE(turn.sendTo(peerAt, proto::view(std::string("first")), Clock::now()));
    ASSERT_TRUE(runUntil(turn, [&] { return peerGot("first", relayed); }))
        << "the peer never got the first datagram; coturn says:\n"
        << coturn.log();
    EXPECT_EQ(ctx.channelFramesSent, 0);
    peer.send_to(asio::buffer(std::string("answer")), relayed);
    ASSERT_TRUE(runUntil(turn, [&] { return clientGot(e, "answer", peerAt); }));

    // Once the channel is bound, both directions use ChannelData: rounds of one datagram each
    // way, a round sent again when it is not through in 200 ms.
    int round = 0;
    std::optional<TimePoint> roundSent;
    ASSERT_TRUE(runUntil(
        turn,
        [&] {
            const std::string text = "round " + std::to_string(round);
            if (roundSent && peerGot(text, relayed) && clientGot(e, text + " back", peerAt)) {
                if (ctx.channelFramesSent > 0 && ctx.channelFramesReceived > 0) return true;
                ++round;
                roundSent.reset();
            }
            if (!roundSent || Clock::now() - *roundSent >= 200ms) {
                const std::string next = "round " + std::to_string(round);
                turn.sendTo(peerAt, proto::view(next), Clock::now());
                peer.send_to(asio::buffer(next + " back"), relayed);
                roundSent = Clock::now();
            }
            return false;
        },
        10s))
        << "no ChannelData both ways; coturn says:\n"
        << coturn.log();
    EXPECT_FALSE(e.failure);
    EXPECT_EQ(capturedLog().find(creds.password), std::string::npos);
}

TEST_P(TurnWithCoturn, RefreshesEverythingAndKeepsRelaying) {
    Events e;
    TurnClient turn(ctx, TurnServerConfig{server(), creds.user, creds.password}, recordInto(e));
    turn.start(Clock::now());
    ASSERT_TRUE(runUntil(turn, [&] { return e.relayed || e.failure; })) << coturn.log();
    ASSERT_FALSE(e.failure) << *e.failure;
    const Endpoint peerAt = peer.local_endpoint();
    turn.permit(peerAt, Clock::now());
    turn.sendTo(peerAt, proto::view(std::string("before")), Clock::now());
    ASSERT_TRUE(runUntil(turn, [&] { return peerGot("before", *e.relayed); })) << coturn.log();
    // Wait for the channel, then jump the client's clock past every refresh time: the
    // allocation, the permission and the channel are all refreshed with the real server.
    std::optional<TimePoint> probed;
    ASSERT_TRUE(runUntil(turn, [&] {
        if (!probed || Clock::now() - *probed >= 20ms) {
            turn.sendTo(peerAt, proto::view(std::string("probe")), Clock::now());
            probed = Clock::now();
        }
        return ctx.channelFramesSent > 0;
    }));
    clockOffset = 9min + 30s;
    const auto due = turn.nextDeadline();
    ASSERT_TRUE(due);
    EXPECT_LT(*due, Clock::now() + clockOffset);
    // Answered: the next thing due is a refresh minutes away, not a retransmission.
    ASSERT_TRUE(
        runUntil(turn, [&] { return turn.nextDeadline() > Clock::now() + clockOffset + 1min; }))
        << "the refreshes were not all answered; coturn says:\n"
        << coturn.log();
    EXPECT_FALSE(e.failure) << *e.failure;
    turn.sendTo(peerAt, proto::view(std::string("after")), Clock::now());
    EXPECT_TRUE(runUntil(turn, [&] { return peerGot("after", *e.relayed); }));
}

TEST_P(TurnWithCoturn, StopDeletesTheAllocationSoANewOneCanBeMade) {
    // coturn refuses a second allocation on the same 5-tuple (437) while the first exists.
    Events e;
    TurnClient turn(ctx, TurnServerConfig{server(), creds.user, creds.password}, recordInto(e));
    turn.start(Clock::now());
    ASSERT_TRUE(runUntil(turn, [&] { return e.relayed || e.failure; })) << coturn.log();
    ASSERT_FALSE(e.failure) << *e.failure;
    const Endpoint first = *e.relayed;
    turn.stop();
    EXPECT_FALSE(turn.allocated());
    EXPECT_FALSE(turn.relayedAddress());
    e.relayed.reset();
    turn.start(Clock::now());
    ASSERT_TRUE(runUntil(turn, [&] { return e.relayed || e.failure; })) << coturn.log();
    EXPECT_FALSE(e.failure) << *e.failure;
    EXPECT_TRUE(turn.allocated());
    EXPECT_NE(e.relayed, first);
}

TEST(TurnStaleNonce, RetriesWithTheRelaysNewNonce) {
    // A relay whose nonces go stale after a second: requests made later get a 438 first.
    if (!CoturnProcess::installed())
        GTEST_SKIP() << "needs turnserver from Debian's coturn package";
    setLogHook(&captureLog);
    CoturnProcess coturn("stale-nonce=1");
    ASSERT_TRUE(coturn.running()) << coturn.log();
    const auto creds = server::TurnIssuer(coturn.secret()).issue("alice", std::time(nullptr));
    SocketContext ctx;
    Events e;
    TurnClient turn(ctx, TurnServerConfig{serverOf(coturn), creds.user, creds.password},
                    recordInto(e));
    const auto run = [&](auto pred, Duration offset) { return drive(ctx, turn, pred, 5s, offset); };
    turn.start(Clock::now());
    ASSERT_TRUE(run([&] { return e.relayed || e.failure; }, {})) << coturn.log();
    ASSERT_FALSE(e.failure) << *e.failure;
    // Refresh again and again (on the client's clock) until one of them met a stale nonce and
    // still succeeded.
    Duration offset{};
    const auto staleSeen = [] {
        return capturedLog().find("took our nonce as stale") != std::string::npos;
    };
    ASSERT_TRUE(test::waitFor(
        [&] {
            offset += 5min;
            run([&] { return turn.nextDeadline() > Clock::now() + offset + 1min || e.failure; },
                offset);
            return staleSeen() || e.failure;
        },
        10s))
        << coturn.log();
    ASSERT_FALSE(e.failure) << *e.failure;
    EXPECT_TRUE(run([&] { return turn.nextDeadline() > Clock::now() + offset + 1min; }, offset))
        << "the retried Refresh was not answered";
    EXPECT_FALSE(e.failure);
    EXPECT_TRUE(turn.allocated());
    setLogHook(nullptr);
}

// kwserver's pairs last 20 minutes, far less than a relayed call: an allocation, its permissions
// and its channels must go on being refreshed after the pair it was made with has expired,
// with no new pair (none may come while the path is up), and new permissions still work.
TEST_P(TurnWithCoturn, AnAllocationOutlivesItsCredentials) {
    const std::int64_t expiresIn = 2;
    creds = server::TurnIssuer(coturn.secret())
                .issue("alice", std::time(nullptr) + expiresIn - server::kTurnCredentialLifetime);
    Events e;
    TurnClient turn(ctx, TurnServerConfig{server(), creds.user, creds.password}, recordInto(e));
    turn.start(Clock::now());
    ASSERT_TRUE(runUntil(turn, [&] { return e.relayed || e.failure; })) << coturn.log();
    ASSERT_FALSE(e.failure) << *e.failure;
    const Endpoint peerAt = peer.local_endpoint();
    turn.permit(peerAt, Clock::now());
    turn.sendTo(peerAt, proto::view(std::string("before")), Clock::now());
    ASSERT_TRUE(runUntil(turn, [&] { return peerGot("before", *e.relayed); })) << coturn.log();
    // Until the pair has expired by coturn's clock (whole seconds).
    const std::time_t expiry = std::time(nullptr) + expiresIn + 1;
    ASSERT_TRUE(runUntil(
        turn, [&] { return std::time(nullptr) > expiry; }, 6s));
    clockOffset = 9min + 30s;
    ASSERT_TRUE(
        runUntil(turn, [&] { return turn.nextDeadline() > Clock::now() + clockOffset + 1min; }))
        << "the refreshes after the credentials expired were not all answered; coturn says:\n"
        << coturn.log();
    EXPECT_FALSE(e.failure) << *e.failure;
    turn.sendTo(peerAt, proto::view(std::string("after")), Clock::now());
    EXPECT_TRUE(runUntil(turn, [&] { return peerGot("after", *e.relayed); }));
    // A permission for a new peer, made with the expired pair.
    asio::ip::udp::socket second = loopbackSocket(peerIo, GetParam());
    const Endpoint secondAt = second.local_endpoint();
    turn.permit(secondAt, Clock::now() + clockOffset);
    turn.sendTo(secondAt, proto::view(std::string("new peer")), Clock::now() + clockOffset);
    bool got = false;
    EXPECT_TRUE(runUntil(
        turn,
        [&] {
            std::array<char, 2048> buf{};
            Endpoint from;
            asio::error_code ec;
            const std::size_t n = second.receive_from(asio::buffer(buf), from, 0, ec);
            got |= !ec && std::string(buf.data(), n) == "new peer";
            return got || e.failure.has_value();
        },
        3s))
        << coturn.log();
    EXPECT_TRUE(got);
    EXPECT_FALSE(e.failure) << *e.failure;
}

TEST_P(TurnWithCoturn, LaterCredentialsKeepTheAllocation) {
    // Each introduction brings a fresh REST pair (a later expiry, so another username); the
    // client signs its next requests with it, and the relay must go on refreshing.
    Events e;
    TurnClient turn(ctx, TurnServerConfig{server(), creds.user, creds.password}, recordInto(e));
    turn.start(Clock::now());
    ASSERT_TRUE(runUntil(turn, [&] { return e.relayed || e.failure; })) << coturn.log();
    ASSERT_FALSE(e.failure) << *e.failure;
    const auto later =
        server::TurnIssuer(coturn.secret()).issue("alice", std::time(nullptr) + 3600);
    ASSERT_NE(later.user, creds.user);
    turn.setCredentials(later.user, later.password);
    clockOffset = 5min;
    ASSERT_TRUE(runUntil(turn, [&] {
        return e.failure || turn.nextDeadline() > Clock::now() + clockOffset + 1min;
    })) << coturn.log();
    EXPECT_FALSE(e.failure) << *e.failure;
    EXPECT_TRUE(turn.allocated());
    // The next allocation is made with the later pair.
    turn.stop();
    e.relayed.reset();
    clockOffset = {};
    turn.start(Clock::now());
    ASSERT_TRUE(runUntil(turn, [&] { return e.relayed || e.failure; })) << coturn.log();
    EXPECT_FALSE(e.failure) << *e.failure;
}

struct RefusedCase {
    const char* name;
    bool wrongPassword;
    std::int64_t issuedAgo; // seconds; past the credential lifetime the username has expired
};

TEST_P(TurnWithCoturn, BadCredentialsFailWith401NamingTheRelay) {
    const RefusedCase cases[] = {{"wrong_password", true, 0},
                                 {"expired_username", false, server::kTurnCredentialLifetime + 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        creds =
            server::TurnIssuer(coturn.secret()).issue("alice", std::time(nullptr) - c.issuedAgo);
        const std::string password = c.wrongPassword ? creds.password + "x" : creds.password;
        // A socket of its own: coturn remembers the username that a 5-tuple first tried and
        // answers another with 437 until that state times out.
        SocketContext own(GetParam());
        Events e;
        TurnClient turn(own, TurnServerConfig{server(), creds.user, password}, recordInto(e));
        turn.start(Clock::now());
        ASSERT_TRUE(drive(
            own, turn, [&] { return e.relayed || e.failure; }, 5s))
            << coturn.log();
        ASSERT_TRUE(e.failure) << "allocated with bad credentials";
        EXPECT_EQ(*e.failure, "the relay " + endpointText(server()) +
                                  " refused the allocation: 401 Unauthorized");
        EXPECT_FALSE(turn.allocated());
        EXPECT_EQ(capturedLog().find(password), std::string::npos);
    }
}

// Hoarding relay ports: anonymous logins on one host collect the credentials that kwserver
// hands out in introductions and take every allocation that coturn's user-quota lets each of
// them have. With total-quota=30 (a relay with 30 ports) 13 logins took all 30 before, each
// pair named after the login's own name, and a legitimate allocation was refused with 486. Now
// every anonymous pair from the host names the host, so together they get user-quota
// allocations, and an account user's allocation still works.
TEST(RelayHoarding, AnonymousLoginsOnOneHostAreBoundedAndAnAccountUserStillAllocates) {
    if (!CoturnProcess::installed())
        GTEST_SKIP() << "needs turnserver from Debian's coturn package";
    CoturnProcess coturn("user-quota=4\ntotal-quota=30");
    ASSERT_TRUE(coturn.running()) << coturn.log();
    test::TempDir dir;
    const std::string db = dir.file("accounts.db"), secret = dir.file("turn-secret");
    std::ofstream(secret) << coturn.secret() << "\n";
    test::KwServerProcess kwserver({"--db", db, "--turn-secret-file", secret});
    test::addUser(db, "dave", "dave's password");
    test::UdpSocket daveSocket("127.0.0.3");
    auto dave = test::loggedInWithPassword(daveSocket, kwserver.port(), "dave", "dave's password");
    ASSERT_TRUE(dave);

    // Each hoarder asks for dave and keeps the credentials of its introduction.
    std::vector<std::unique_ptr<test::UdpSocket>> sockets;
    std::vector<std::unique_ptr<test::RawSession>> hoarders;
    std::set<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 13; ++i) {
        sockets.push_back(std::make_unique<test::UdpSocket>("127.0.0.2"));
        hoarders.push_back(
            test::loggedIn(*sockets.back(), kwserver.port(), "hoarder" + std::to_string(i)));
        hoarders.back()->send(proto::encode(proto::Connect{"dave", true}));
        if (auto payload = hoarders.back()->receiveType(proto::MessageType::Intro, 1s)) {
            proto::Intro intro;
            if (proto::decode(*payload, intro) && !intro.turnUser.empty())
                pairs.emplace(intro.turnUser, intro.turnPass);
        }
    }
    // Then allocates with every pair, one socket per allocation, until coturn refuses.
    std::vector<std::unique_ptr<SocketContext>> contexts;
    std::vector<std::unique_ptr<Events>> events;
    std::vector<std::unique_ptr<TurnClient>> clients;
    const auto allocate = [&](const std::string& user, const std::string& pass) {
        contexts.push_back(std::make_unique<SocketContext>());
        events.push_back(std::make_unique<Events>());
        Events& e = *events.back();
        clients.push_back(std::make_unique<TurnClient>(
            *contexts.back(), TurnServerConfig{serverOf(coturn), user, pass}, recordInto(e)));
        clients.back()->start(Clock::now());
        EXPECT_TRUE(drive(
            *contexts.back(), *clients.back(), [&] { return e.relayed || e.failure; }, 5s))
            << coturn.log();
        return e.relayed.has_value();
    };
    int hoarded = 0;
    for (const auto& [user, pass] : pairs)
        for (int n = 0; n < 10 && allocate(user, pass); ++n) ++hoarded;
    std::cout << "figure: 13 anonymous logins on one host: " << pairs.size()
              << " relay credential pairs, " << hoarded
              << " allocations with user-quota=4 and total-quota=30" << std::endl;
    EXPECT_FALSE(pairs.empty());
    EXPECT_LE(hoarded, 4) << "user-quota for the host";

    // dave's own pair, from an introduction of his.
    dave->send(proto::encode(proto::Connect{"hoarder0", true}));
    auto payload = dave->receiveType(proto::MessageType::Intro, 3s);
    ASSERT_TRUE(payload);
    proto::Intro intro;
    ASSERT_TRUE(proto::decode(*payload, intro));
    ASSERT_FALSE(intro.turnUser.empty());
    EXPECT_TRUE(allocate(intro.turnUser, intro.turnPass))
        << "a legitimate allocation: " << (events.back()->failure ? *events.back()->failure : "");
}

INSTANTIATE_TEST_SUITE_P(Loopback, TurnWithCoturn, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) {
                             return std::string(info.param[0] == ':' ? "ipv6" : "ipv4");
                         });

TEST(TurnNoRelay, ReportsSevenUnansweredAllocates) {
    // A port on which nobody listens; the client runs on its own clock, so the whole
    // retransmission schedule takes no real time.
    SocketContext ctx;
    asio::io_context io;
    auto silent = loopbackSocket(io);
    const Endpoint server = silent.local_endpoint();
    Events e;
    TurnClient turn(ctx, TurnServerConfig{server, "1:alice", "pw"}, recordInto(e));
    const TimePoint start = Clock::now();
    turn.start(start);
    // The timer fires at each deadline the client reports.
    TimePoint fired = start;
    while (!e.failure) {
        const auto due = turn.nextDeadline();
        ASSERT_TRUE(due) << "idle without a failure";
        ASSERT_GT(*due, fired) << "the client asks for the clock again at an instant it was given";
        ASSERT_LT(*due, start + 60s);
        fired = *due;
        turn.onTimer(fired);
    }
    EXPECT_EQ(fired - start, 39500ms);
    EXPECT_EQ(*e.failure, "the relay " + endpointText(server) +
                              " did not answer (7 Allocate requests over 39.5 s)");
}

} // namespace
} // namespace kw::node
