// TURN over TCP and over TLS (RFC 8656 section 3.1) against a real coturn on 127.0.0.1: the
// allocation over the stream, data both ways with lengths that need ChannelData's padding over a
// stream (section 12.5), the certificate checks of TLS, and a coturn that is killed under an
// allocation (the stream ends, and the client says so at once).
#include "nodelib/turn_client.h"
#include "server/turn.h"

#include "tests/integration/coturn_process.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include <poll.h>

namespace kw::node {
namespace {

using namespace std::chrono_literals;
using test::CoturnProcess;

std::mutex g_logMutex;
std::string g_log;
void captureLog(unsigned, const char* text) {
    std::lock_guard lock(g_logMutex);
    g_log.append(text).append("\n");
}

// A NodeContext whose io_context the test runs; a datagram over UDP is a mistake here.
class StreamContext : public NodeContext {
public:
    StreamContext() { m_log.setMask(0xF); }
    asio::io_context& io() override { return m_io; }
    const Logger& log() const override { return m_log; }
    void sendTo(const Endpoint& to, proto::ByteView) override {
        ADD_FAILURE() << "a datagram to " << endpointText(to) << " over UDP";
    }
    std::uint32_t claimIndex() override { return 1; }
    void releaseIndex(std::uint32_t) override {}
    void reply(const std::string&, unsigned, const std::string&, const std::string&) override {}
    void notify(const std::string&, unsigned, const std::string&, const std::string&) override {}
    bool socketIsIpv6() const override { return false; }

private:
    asio::io_context m_io;
    Logger m_log;
};

struct StreamCase {
    const char* name;
    RelayTransport transport;
    enum class Trust { Ca, OtherCa, WrongName } trust;
    const char* failure; // nullptr: allocates and relays
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class TurnStream : public ::testing::TestWithParam<StreamCase> {
protected:
    void SetUp() override {
        setLogHook(&captureLog);
        if (!CoturnProcess::installed())
            GTEST_SKIP() << "needs turnserver from Debian's coturn package";
        ASSERT_TRUE(coturn.running()) << coturn.log();
        peer.non_blocking(true);
        creds = server::TurnIssuer(coturn.secret()).issue("alice", std::time(nullptr));
    }
    void TearDown() override {
        setLogHook(nullptr);
        std::lock_guard lock(g_logMutex);
        EXPECT_EQ(g_log.find(creds.password), std::string::npos) << "the password was logged";
    }

    TurnServerConfig config(const StreamCase& c) const {
        const bool tls = c.transport == RelayTransport::Tls;
        TurnServerConfig cfg{Endpoint(asio::ip::make_address("127.0.0.1"),
                                      static_cast<std::uint16_t>(tls ? coturn.tlsPort()
                                                                     : coturn.port())),
                             creds.user, creds.password, c.transport};
        cfg.tlsName = c.trust == StreamCase::Trust::WrongName ? "relay.kw.test" : "127.0.0.1";
        cfg.caFile = c.trust == StreamCase::Trust::OtherCa ? coturn.otherCaFile() : coturn.caFile();
        return cfg;
    }

    TurnClient::Callbacks callbacks() {
        return {[this](const Endpoint& r, const Endpoint&) { relayed = r; },
                [this](const std::string& reason) { failure = reason; },
                [this](const Endpoint& from, proto::ByteView data, TimePoint) {
                    received.emplace_back(from, std::string(data.begin(), data.end()));
                }};
    }

    // The node's loop, on the test thread: the stream's handlers, the client's timer, and the
    // plain peer's socket, until pred holds or the deadline passes.
    template <class Pred>
    bool runUntil(TurnClient& turn, Pred pred, Duration deadline = 5s) {
        const TimePoint end = Clock::now() + deadline;
        for (;;) {
            ctx.io().poll();
            ctx.io().restart();
            const TimePoint now = Clock::now();
            if (const auto due = turn.nextDeadline(); due && *due <= now) turn.onTimer(now);
            drainPeer();
            if (pred()) return true;
            if (Clock::now() >= end) return false;
            pollfd p{peer.native_handle(), POLLIN, 0};
            ::poll(&p, 1, 2);
        }
    }

    void drainPeer() {
        std::array<char, 2048> buf{};
        for (;;) {
            Endpoint from;
            asio::error_code ec;
            const std::size_t n = peer.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) return;
            peerGot.emplace_back(canonical(from), std::string(buf.data(), n));
        }
    }
    static bool has(const std::vector<std::pair<Endpoint, std::string>>& got,
                    const std::string& text, const Endpoint& from) {
        for (const auto& [f, t] : got)
            if (t == text && f == from) return true;
        return false;
    }

    CoturnProcess coturn{"", "127.0.0.1", true};
    server::TurnCredentials creds;
    StreamContext ctx;
    asio::io_context peerIo;
    asio::ip::udp::socket peer{peerIo, Endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::optional<Endpoint> relayed;
    std::optional<std::string> failure;
    std::vector<std::pair<Endpoint, std::string>> received, peerGot;
};

TEST_P(TurnStream, AllocatesAndRelaysOrRefusesTheCertificate) {
    const StreamCase& c = GetParam();
    TurnClient turn(ctx, config(c), callbacks());
    turn.start(Clock::now());
    ASSERT_TRUE(runUntil(turn, [&] { return relayed || failure; })) << coturn.log();
    if (c.failure) {
        ASSERT_TRUE(failure) << "allocated over a relay whose certificate should be refused";
        EXPECT_NE(failure->find(c.failure), std::string::npos) << *failure;
        EXPECT_FALSE(turn.allocated());
        return;
    }
    ASSERT_FALSE(failure) << *failure << "\n" << coturn.log();
    EXPECT_TRUE(turn.answered());
    const Endpoint peerAt = canonical(peer.local_endpoint());
    const Endpoint relayedAt = *relayed;
    turn.permit(peerAt, Clock::now());
    // Rounds of 1 to 9 bytes each way: every length but a multiple of 4 is padded on the stream,
    // so a frame that is cut wrong garbles every message after it. Later rounds go over the
    // channel, once it is bound.
    for (int round = 1; round <= 24; ++round) {
        const std::string out = std::string(static_cast<std::size_t>(round % 9 + 1), 'a') +
                                std::to_string(round);
        const std::string back = out + "b";
        ASSERT_TRUE(runUntil(turn,
                             [&] {
                                 if (!has(peerGot, out, relayedAt))
                                     turn.sendTo(peerAt, proto::view(out), Clock::now());
                                 if (!has(received, back, peerAt))
                                     peer.send_to(asio::buffer(back), relayedAt);
                                 return (has(peerGot, out, relayedAt) &&
                                         has(received, back, peerAt)) ||
                                        failure;
                             }))
            << "round " << round << " did not get through; coturn says:\n"
            << coturn.log();
        ASSERT_FALSE(failure) << *failure;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TurnStream,
    ::testing::Values(
        StreamCase{"Tcp", RelayTransport::Tcp, StreamCase::Trust::Ca, nullptr},
        StreamCase{"Tls", RelayTransport::Tls, StreamCase::Trust::Ca, nullptr},
        StreamCase{"TlsUntrustedCa", RelayTransport::Tls, StreamCase::Trust::OtherCa,
                   "the relay's certificate is not accepted (unable to get local issuer"},
        StreamCase{"TlsWrongName", RelayTransport::Tls, StreamCase::Trust::WrongName,
                   "the relay's certificate is not accepted (hostname mismatch)"}),
    [](const auto& info) { return std::string(info.param.name); });

// coturn killed under an allocation over TCP: the connection ends and the client fails at once
// with a reason that says so, instead of after its 39.5 s of unanswered requests.
TEST_F(TurnStream, AKilledRelayEndsTheAllocationAtOnce) {
    const StreamCase c{"Tcp", RelayTransport::Tcp, StreamCase::Trust::Ca, nullptr};
    TurnClient turn(ctx, config(c), callbacks());
    turn.start(Clock::now());
    ASSERT_TRUE(runUntil(turn, [&] { return relayed || failure; })) << coturn.log();
    ASSERT_FALSE(failure) << *failure;
    ASSERT_TRUE(coturn.restart()) << coturn.log();
    ASSERT_TRUE(runUntil(
        turn, [&] { return failure.has_value(); }, 3s))
        << "the client did not notice that the relay went away";
    EXPECT_EQ(failure->rfind("the TURN/TCP connection to the relay 127.0.0.1:", 0), 0u) << *failure;
    // A new allocation over a new connection works at once.
    failure.reset();
    relayed.reset();
    turn.start(Clock::now());
    ASSERT_TRUE(runUntil(turn, [&] { return relayed || failure; })) << coturn.log();
    EXPECT_FALSE(failure) << *failure;
}

} // namespace
} // namespace kw::node
