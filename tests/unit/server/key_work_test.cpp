// The handshakes' key work on the key pool (--threads 4), against the real kwserver: the limits
// count handshakes whose work is still running, a ServerInit repeated meanwhile starts no second
// key exchange, and the server stops cleanly with work in flight. The loop answers in order,
// but a ServerResponse comes from a worker and may follow later answers, so these tests count
// what the server decided from its drop counters (SIGUSR1 logs them) instead of a marker.
#include "server_fixture.h"

#include <csignal>
#include <set>

namespace kw::test {
namespace {

using proto::PacketType;

proto::Cookie cookieFor(UdpSocket& socket, int port) {
    proto::EcKeyPair e;
    EXPECT_TRUE(proto::ecGenerate(e));
    socket.sendTo(port, serverInit(1, e.pub, proto::Cookie{}));
    auto reply = socket.receive(3s);
    auto cookie = reply ? proto::ServerHandshakeInitiator::parseCookieReply(*reply, 1)
                        : std::nullopt;
    EXPECT_TRUE(cookie) << "no CookieReply";
    return cookie.value_or(proto::Cookie{});
}

// ServerResponses on the socket until `count` have come, or the deadline.
std::vector<Bytes> responses(UdpSocket& socket, std::size_t count) {
    std::vector<Bytes> out;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
        auto d = socket.receive(100ms);
        if (d && proto::packetType(*d) == PacketType::ServerResponse) out.push_back(*d);
    }
    return out;
}

// The drop summary and session count, logged on SIGUSR1 after everything sent before.
bool countersSay(KwServerProcess& server, UdpSocket& socket, const std::string& text) {
    sendMarker(socket, server.port(), kMarker);
    if (!answersBeforeMarker(socket, kMarker)) return false;
    ::kill(server.pid(), SIGUSR1);
    return server.waitForLog(text, 5s);
}

struct LimitCase {
    const char* name;
    std::vector<std::string> args;
    std::size_t admitted;
    std::string counted; // what the drop summary says of the rest
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class KeyWorkLimits : public ::testing::TestWithParam<LimitCase> {};

// A burst of 40 handshakes from one source arrives before any key work is done: every limit
// must count the ones in flight, or all 40 would get in.
TEST_P(KeyWorkLimits, CountHandshakesInFlight) {
    std::vector<std::string> args{"--threads", "4", "--always-cookie"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    KwServerProcess server(args);
    UdpSocket socket;
    const proto::Cookie cookie = cookieFor(socket, server.port());
    constexpr std::uint32_t kBurst = 40;
    std::vector<proto::EcKeyPair> keys(kBurst);
    for (auto& k : keys) ASSERT_TRUE(proto::ecGenerate(k));
    for (std::uint32_t i = 0; i < kBurst; ++i)
        socket.sendTo(server.port(), serverInit(0x100 + i, keys[i].pub, cookie));
    const auto got = responses(socket, GetParam().admitted);
    EXPECT_EQ(got.size(), GetParam().admitted);
    // The rest were refused, none is still in flight: refused + held = the burst.
    EXPECT_TRUE(
        countersSay(server, socket,
                    GetParam().counted + "; " + std::to_string(GetParam().admitted) + " sessions"));
}

INSTANTIATE_TEST_SUITE_P(
    Burst, KeyWorkLimits,
    ::testing::Values(
        LimitCase{"HalfOpenPerSource", {}, 16, "half-open-limit=24"},
        LimitCase{"SessionsPerSource", {"--max-sessions-per-source", "5"}, 5, "source-limit=35"},
        LimitCase{"SessionTable", {"--max-sessions", "10"}, 10, "session-limit=30"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same ServerInit eight times in a row: one key exchange, one session, one answer repeated.
// Handshakes of another source keep the workers busy first, so the repeats find the first one
// still in flight (a lone handshake on an idle pool is done on the loop at once).
TEST(KwServerKeyWork, RepeatedServerInitStartsOneKeyExchange) {
    KwServerProcess server({"--threads", "2", "--always-cookie"});
    UdpSocket busy("127.0.0.2");
    const proto::Cookie busyCookie = cookieFor(busy, server.port());
    proto::EcKeyPair busyKey;
    ASSERT_TRUE(proto::ecGenerate(busyKey));
    UdpSocket socket;
    proto::ServerHandshakeInitiator hs;
    Bytes init;
    ASSERT_TRUE(hs.start(0x4242, init));
    socket.sendTo(server.port(), init);
    auto reply = socket.receive(3s);
    ASSERT_TRUE(reply);
    auto cookie = proto::ServerHandshakeInitiator::parseCookieReply(*reply, 0x4242);
    ASSERT_TRUE(cookie && hs.withCookie(*cookie, init));
    for (std::uint32_t i = 0; i < 16; ++i)
        busy.sendTo(server.port(), serverInit(0x100 + i, busyKey.pub, busyCookie));
    for (int i = 0; i < 8; ++i) socket.sendTo(server.port(), init);
    const auto first = responses(socket, 1);
    ASSERT_EQ(first.size(), 1u);
    // Whatever came meanwhile: repeats in flight are dropped, later ones get the stored answer.
    sendMarker(socket, server.port(), kMarker);
    auto later = answersBeforeMarker(socket, kMarker);
    ASSERT_TRUE(later);
    for (const Bytes& d : *later) {
        if (proto::packetType(d) == PacketType::ServerResponse) {
            EXPECT_EQ(d, first[0]);
        }
    }
    EXPECT_EQ(responses(busy, 16).size(), 16u);
    ::kill(server.pid(), SIGUSR1);
    EXPECT_TRUE(server.waitForLog("; 17 sessions", 5s));
    proto::EcPublic serverStatic{};
    auto keys = hs.finish(first[0], serverStatic);
    ASSERT_TRUE(keys) << "the answer completes the handshake";
}

// SIGTERM while hundreds of handshakes wait for the workers: the server stops at once and
// cleanly (the sanitizer presets check the rest).
TEST(KwServerKeyWork, StopsWithKeyWorkInFlight) {
    KwServerProcess server({"--threads", "2", "--always-cookie"});
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::vector<proto::Cookie> cookies;
    for (int i = 0; i < 16; ++i) {
        sockets.push_back(
            std::make_unique<UdpSocket>(("127.0.3." + std::to_string(i + 1)).c_str()));
        cookies.push_back(cookieFor(*sockets.back(), server.port()));
    }
    proto::EcKeyPair e;
    ASSERT_TRUE(proto::ecGenerate(e));
    for (std::uint32_t round = 0; round < 16; ++round)
        for (std::size_t s = 0; s < sockets.size(); ++s)
            sockets[s]->sendTo(server.port(), serverInit(0x1000 + round, e.pub, cookies[s]));
    const int status = server.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace kw::test
