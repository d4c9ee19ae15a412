// The node's stream to the server on real loopback sockets, on every platform the library
// builds for: frames both ways whatever the cuts, and each way a connection ends.
#include "nodelib/server_stream.h"
#include "proto/stream_frame.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kw::node {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Runs the io_context until pred holds or 5 s pass.
bool runUntil(asio::io_context& io, const std::function<bool()>& pred) {
    // The predicate is tested before the deadline, so a condition that already holds returns true
    // without running a handler. Each pass runs at most 10 ms before the predicate is tested
    // again.
    const auto end = Clock::now() + 5s;
    while (!pred()) {
        if (Clock::now() > end) return false;
        // An io_context that runs out of work stays stopped, and run_for would then return at once
        // without running handlers queued later. restart clears that state.
        io.restart();
        io.run_for(10ms);
    }
    return true;
}

// closed keeps only the latest reason, so closes counts the calls separately and a repeated report
// shows up.
struct Seen {
    bool connected = false;
    std::vector<proto::Bytes> frames;
    std::optional<std::string> closed;
    int closes = 0;
};

// The callbacks hold a reference to seen, so it must outlive every call the stream makes. Frame
// bytes are copied out of the view, so the record does not depend on the stream's buffer.
ServerStream::Callbacks recordInto(Seen& seen) {
    ServerStream::Callbacks callbacks;
    callbacks.connected = [&seen] { seen.connected = true; };
    callbacks.frame = [&seen](proto::ByteView d) { seen.frames.emplace_back(d.begin(), d.end()); };
    callbacks.closed = [&seen](const std::string& why) {
        seen.closed = why;
        ++seen.closes;
    };
    return callbacks;
}

class ServerStreamTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last, after the acceptor and the socket that run on it.
    asio::io_context io;
    // Port 0 lets the system pick a free port; where() reads back the one it chose.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::optional<tcp::socket> server;
    Seen seen;

    Endpoint where() const {
        return Endpoint(acceptor.local_endpoint().address(), acceptor.local_endpoint().port());
    }

    // n bytes from the test's end, while the stream's own writes run on the same io_context.
    proto::Bytes readFromNode(std::size_t n) {
        proto::Bytes got(n);
        bool done = false;
        // async_read completes only with all n bytes or an error. An error leaves done false, so
        // the wait runs to its limit and the expectation fails.
        asio::async_read(*server, asio::buffer(got),
                         [&](const asio::error_code& ec, std::size_t) { done = !ec; });
        EXPECT_TRUE(runUntil(io, [&] { return done; }));
        return got;
    }

    // The stream connected and the test's end of it accepted.
    std::unique_ptr<ServerStream> connected() {
        // The accept is queued before the stream exists; both ends then progress inside the
        // runUntil below.
        acceptor.async_accept([this](const asio::error_code& ec, tcp::socket s) {
            if (!ec) server.emplace(std::move(s));
        });
        auto stream = std::make_unique<ServerStream>(io, where(), false, "127.0.0.1",
                                                     recordInto(seen));
        // The two completions may come in either order, so both are awaited. A failure here does
        // not stop the test, which is why callers assert server before dereferencing it.
        EXPECT_TRUE(runUntil(io, [&] { return seen.connected && server.has_value(); }));
        return stream;
    }
};

TEST_F(ServerStreamTest, FramesGoBothWaysWhateverTheCuts) {
    auto stream = connected();
    ASSERT_TRUE(server);
    EXPECT_TRUE(stream->send(proto::Bytes(89, 1)));
    EXPECT_TRUE(stream->send(proto::Bytes(1400, 2)));
    EXPECT_FALSE(stream->send(proto::Bytes(1401, 3))); // no sender may send it
    // Each payload follows a 2-byte length, giving 1493 bytes. The refused frame adds nothing to
    // the expected bytes.
    const proto::Bytes got = readFromNode(2 + 89 + 2 + 1400);
    proto::Bytes expected;
    proto::appendFrame(proto::Bytes(89, 1), expected);
    proto::appendFrame(proto::Bytes(1400, 2), expected);
    EXPECT_EQ(got, expected);

    proto::Bytes back;
    for (std::size_t n : {174u, 1u, 1368u}) proto::appendFrame(proto::Bytes(n, 7), back);
    // One byte, then the rest in two pieces: the frames come out whole and in order.
    for (auto [from, to] : {std::pair{0u, 1u}, std::pair{1u, 100u}, std::pair{100u, 0u}}) {
        const std::size_t end = to ? to : back.size();
        asio::write(*server, asio::buffer(back.data() + from, end - from));
        // Running the loop between writes lets the stream read each piece before the next is sent.
        io.restart();
        io.run_for(20ms);
    }
    ASSERT_TRUE(runUntil(io, [&] { return seen.frames.size() == 3; }));
    EXPECT_EQ(seen.frames[0].size(), 174u);
    EXPECT_EQ(seen.frames[1].size(), 1u);
    EXPECT_EQ(seen.frames[2].size(), 1368u);
    EXPECT_FALSE(seen.closed);
}

TEST_F(ServerStreamTest, EachEndIsReportedOnceWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(tcp::socket&)> act;
        const char* why;
    };
    // The explicit size 2 keeps the literal's terminating zero off the wire. Lengths are sent high
    // byte first: 0x05 0x79 is 5 * 256 + 121 = 1401, one above the limit.
    const Case cases[] = {
        {"the server closes", [](tcp::socket& s) { s.close(); }, "closed the connection"},
        {"a frame of length 0", [](tcp::socket& s) { asio::write(s, asio::buffer("\0\0", 2)); },
         "length 0 or above 1400"},
        {"a frame of length 1401",
         [](tcp::socket& s) { asio::write(s, asio::buffer("\x05\x79", 2)); },
         "length 0 or above 1400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen = {};
        // Emptying server makes connected() wait for this case's own accept instead of being
        // satisfied by the previous socket.
        server.reset();
        auto stream = connected();
        ASSERT_TRUE(server);
        c.act(*server);
        ASSERT_TRUE(runUntil(io, [&] { return seen.closed.has_value(); }));
        EXPECT_NE(seen.closed->find(c.why), std::string::npos) << *seen.closed;
        EXPECT_FALSE(stream->connected());
        EXPECT_FALSE(stream->send(proto::Bytes(10, 0)));
        // Keeps the loop going after the first report, so a second closed call would have time to
        // arrive and be counted.
        io.restart();
        io.run_for(20ms);
        EXPECT_EQ(seen.closes, 1);
    }
}

TEST_F(ServerStreamTest, NobodyListeningIsAFailedConnect) {
    // The endpoint has to be read while the acceptor is open, since a closed one has no local
    // address to give.
    const Endpoint gone = where();
    acceptor.close();
    ServerStream stream(io, gone, false, "127.0.0.1", recordInto(seen));
    ASSERT_TRUE(runUntil(io, [&] { return seen.closed.has_value(); }));
    EXPECT_NE(seen.closed->find("cannot connect"), std::string::npos) << *seen.closed;
    EXPECT_FALSE(seen.connected);
}

// A stream destroyed with frames still queued writes them and calls back no more.
TEST_F(ServerStreamTest, DestroyedStreamWritesWhatItQueuedAndIsSilent) {
    auto stream = connected();
    ASSERT_TRUE(server);
    EXPECT_TRUE(stream->send(proto::Bytes(33, 9)));
    // Nothing runs io between send and this reset, so any bytes still unwritten must go out from
    // handlers that run after the stream object is gone.
    stream.reset();
    const proto::Bytes got = readFromNode(2 + 33);
    // The low byte of the length field; 33 fits in it.
    EXPECT_EQ(got[1], 33);
    io.restart();
    io.run_for(50ms);
    EXPECT_FALSE(seen.closed);
}

} // namespace
} // namespace kw::node
