// kwserver over TCP and TLS (--listen-stream) with a real server process: nodes whose UDP to
// the server gets no answer log in over the stream, are introduced and ping each other; a
// session logged in over UDP moves to the stream that its login named when UDP stops; and the
// stream listener's limits close the connections that break them.
#include "harness.h"
#include "udp_forwarder.h"
#include "tests/support/kwserver_process.h"

#include "proto/handshake.h"
#include "proto/stream_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kw::itest;
using kw::test::KwServerProcess;
using kw::test::TempDir;

// The port of the first stream listener, from the server's start line.
int streamPort(const KwServerProcess& server) {
    if (!server.waitForLog("listening for streams on tcp ")) return 0;
    std::smatch m;
    const std::string log = server.log();
    if (!std::regex_search(log, m,
                           std::regex("listening for streams on tcp 127\\.0\\.0\\.1:(\\d+)")))
        return 0;
    return std::stoi(m[1]);
}

// A throwaway certificate, as an operator would make one with openssl.
bool writeCertificate(const TempDir& dir) {
    std::string out;
    const int status = kw::test::runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec",
                                             "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                             "-keyout", dir.file("key.pem"), "-out",
                                             dir.file("cert.pem"), "-days", "1", "-subj",
                                             "/CN=kw-test"},
                                            "", out);
    return status == 0;
}

struct StreamCase {
    const char* name;
    bool tls;
    // UDP to Addr vanishes without a word (a firewall's DROP) instead of being refused.
    bool silent = false;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamLogin : public ::testing::TestWithParam<StreamCase> {};

// UDP to Addr reaches nothing: the nodes log in over the stream, the introduction and the
// candidates travel over it, and the direct path between the nodes (UDP on loopback) comes up.
TEST_P(StreamLogin, WithoutUdpToTheServerNodesLogInMeetAndPing) {
    const StreamCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args{"--listen-stream", "127.0.0.1:0"};
    if (c.tls) {
        ASSERT_TRUE(writeCertificate(dir));
        args.insert(args.end(),
                    {"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
    }
    KwServerProcess server(args);
    const int port = streamPort(server);
    ASSERT_NE(port, 0) << server.log();
    UdpForwarder blackHole(freeUdpPort(), [](Toward, std::vector<std::uint8_t>&) { return false; });
    NodeOptions options{c.silent ? blackHole.address()
                                 : "127.0.0.1:" + std::to_string(freeUdpPort())};
    options.serverExtra = ";Stream=127.0.0.1:" + std::to_string(port) +
                          (c.tls ? ";StreamTls=1" : ";StreamTls=0");
    TestNode alice(options), bob(options);
    ASSERT_TRUE(alice.started() && bob.started());
    for (TestNode* node : {&alice, &bob}) {
        auto reply = node->login(node == &alice ? "alice" : "bob", "");
        ASSERT_TRUE(reply) << capturedLog();
        ASSERT_EQ(reply->code, 0u) << capturedLog();
    }
    const std::string over = c.tls ? "over TLS 127.0.0.1:" : "over TCP 127.0.0.1:";
    EXPECT_EQ(countLogLines("Logged in to kwConnectSvr at " + options.serverAddr + " as alice " +
                            over + std::to_string(port)),
              1)
        << capturedLog();
    ASSERT_NE(alice.node()->AddObject("bob", "KW_CLASS_Peer", "", 0x10000), 0u);
    ASSERT_TRUE(alice.recorder().waitForAction("bob", "1", 10s)) << capturedLog();
    auto pong = alice.pingOnce("bob", "p1");
    ASSERT_TRUE(pong) << capturedLog();
    EXPECT_EQ(pong->code, 0u) << pong->data;
    // Its Logout still leaves over the stream when the node stops: the session ends at once.
    alice.shutdown();
    EXPECT_TRUE(server.waitForLog("logout alice at 127.0.0.1:", 5s)) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Table, StreamLogin,
                         ::testing::Values(StreamCase{"tcp", false}, StreamCase{"tls", true},
                                           StreamCase{"tcp_udp_dropped", false, true}));

// The server's other answers to a login come over the stream as over UDP: a redirect, and a
// refusal with its reason.
struct AnswerCase {
    const char* name;
    std::vector<std::string> serverArgs;
    unsigned code;
    const char* dataHas;   // in the reply's data
    const char* loggedHas; // in the library's log
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class StreamAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(StreamAnswers, LoginAnswerArrivesOverTheStream) {
    const AnswerCase& c = GetParam();
    std::vector<std::string> args{"--listen-stream", "127.0.0.1:0"};
    args.insert(args.end(), c.serverArgs.begin(), c.serverArgs.end());
    KwServerProcess server(args);
    const int port = streamPort(server);
    ASSERT_NE(port, 0) << server.log();
    NodeOptions options{"127.0.0.1:" + std::to_string(freeUdpPort())};
    options.serverExtra = ";Stream=127.0.0.1:" + std::to_string(port);
    TestNode node(options);
    ASSERT_TRUE(node.started());
    auto reply = node.login("carol", "");
    ASSERT_TRUE(reply) << capturedLog();
    EXPECT_EQ(reply->code, c.code) << capturedLog();
    EXPECT_NE(reply->data.find(c.dataHas), std::string::npos) << reply->data;
    EXPECT_EQ(countLogLines(c.loggedHas), 1) << capturedLog();
    EXPECT_EQ(countLogLines("Logging in to kwConnectSvr at " + options.serverAddr +
                            " over TCP 127.0.0.1:" + std::to_string(port)),
              1)
        << capturedLog();
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamAnswers,
    ::testing::Values(AnswerCase{"redirect",
                                 {"--redirect", "kwOther@192.0.2.7:7781"},
                                 0,
                                 "(Redirect){(SvrName){kwOther}(SvrAddr){192.0.2.7:7781}}",
                                 "redirects this node to object kwOther at 192.0.2.7:7781"},
                      AnswerCase{"refused",
                                 {"--no-anonymous"},
                                 8,
                                 "(User){carol}",
                                 "the server says anonymous logins are not allowed here"}));

// A node logged in over UDP learns the stream endpoint from its login; when UDP to the server
// stops answering, the session goes on over TCP after a path check, without a new login, and
// the server still introduces it.
TEST(Stream, SessionMovesToTheStreamItsLoginNamedWhenUdpStops) {
    KwServerProcess server({"--listen-stream", "127.0.0.1:0"});
    ASSERT_NE(streamPort(server), 0) << server.log();
    std::atomic<bool> cut{false};
    UdpForwarder forwarder(server.port(), [&](Toward, std::vector<std::uint8_t>&) { return !cut; });
    TestNode alice({forwarder.address()}), bob({server.address()});
    ASSERT_TRUE(alice.started() && bob.started());
    ASSERT_EQ(alice.login("alice", "")->code, 0u);
    ASSERT_EQ(bob.login("bob", "")->code, 0u);
    ASSERT_EQ(countLogLines("as alice over UDP "), 1) << capturedLog();
    cut = true;
    ASSERT_TRUE(
        kw::test::waitFor([] { return countLogLines("The session with kwConnectSvr at ") == 1; },
                          15s))
        << capturedLog();
    ASSERT_TRUE(server.waitForLog("address of alice moved from", 5s)) << server.log();
    // The session is the same: no login again, and it asks for a peer over the stream.
    ASSERT_NE(alice.node()->AddObject("bob", "KW_CLASS_Peer", "", 0x10000), 0u);
    ASSERT_TRUE(alice.recorder().waitForAction("bob", "1", 10s)) << capturedLog();
    EXPECT_EQ(countLogLines("Logged in again"), 0) << capturedLog();
}

// ---- the listener's limits, with raw sockets -------------------------------------------------

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // A small window, so that a reader that stops reading fills up soon.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the server has closed fd (EOF or a reset) within the deadline; what it sent
// before is read and thrown away.
bool closedByServer(int fd, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
}

kw::proto::Bytes serverInitFrame() {
    kw::proto::ServerHandshakeInitiator initiator;
    kw::proto::Bytes init, frame;
    initiator.start(0x01020304, init);
    kw::proto::appendFrame(init, frame);
    return frame;
}

struct LimitCase {
    const char* name;
    // What the connection under test does after two others from the same source are open.
    enum class Act { Third, Dribble, BadLength, NeverReads } act;
    const char* logged; // the server's line for it
    // The cap of three connections that Third meets.
    const char* cap = "--max-stream-connections-per-source";
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class StreamLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(StreamLimits, ConnectionThatBreaksALimitIsClosed) {
    const LimitCase& c = GetParam();
    KwServerProcess server({"--listen-stream", "127.0.0.1:0", c.cap, "3"});
    const int port = streamPort(server);
    ASSERT_NE(port, 0) << server.log();
    // Two well-behaved connections, each with a handshake answered, stay open throughout.
    const kw::proto::Bytes init = serverInitFrame();
    int good[2];
    for (int& fd : good) {
        fd = connectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, init.data(), init.size(), 0), static_cast<ssize_t>(init.size()));
    }
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    int third = -1; // the source's last allowed connection, while a fourth tries
    switch (c.act) {
    case LimitCase::Act::Third:
        third = fd;
        fd = connectTo(port);
        ASSERT_GE(fd, 0);
        break;
    case LimitCase::Act::Dribble:
        // Half of a frame's header, and then nothing.
        ASSERT_EQ(::send(fd, "\x00", 1, 0), 1);
        break;
    case LimitCase::Act::BadLength: ASSERT_EQ(::send(fd, "\x05\x79", 2, 0), 2); break;
    case LimitCase::Act::NeverReads: {
        // The same ServerInit again and again gets its ServerResponse (174 bytes) each time:
        // twice what it sends, while it reads nothing.
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        kw::proto::Bytes many;
        for (int i = 0; i < 64; ++i) many.insert(many.end(), init.begin(), init.end());
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t n = ::send(fd, many.data(), many.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break; // reset: closed
            if (server.log().find(c.logged) != std::string::npos) break;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 20);
        }
        break;
    }
    }
    EXPECT_TRUE(closedByServer(fd, 8s));
    EXPECT_TRUE(server.waitForLog(c.logged, 2s)) << server.log();
    ::close(fd);
    if (third >= 0) ::close(third);
    // The well-behaved ones were not closed for it.
    for (int g : good) {
        EXPECT_FALSE(closedByServer(g, 100ms));
        ::close(g);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamLimits,
    ::testing::Values(
        LimitCase{"fourth_from_one_source", LimitCase::Act::Third,
                  "holds its --max-stream-connections-per-source"},
        LimitCase{"fourth_of_all", LimitCase::Act::Third,
                  "the server holds its --max-stream-connections", "--max-stream-connections"},
        LimitCase{"slowloris", LimitCase::Act::Dribble, "no whole frame in time (slowloris)"},
        LimitCase{"frame_too_long", LimitCase::Act::BadLength, "a frame of length 0 or above"},
        LimitCase{"slow_reader", LimitCase::Act::NeverReads, "its reader is too slow"}));

} // namespace
