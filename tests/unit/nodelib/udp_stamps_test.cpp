// Receiving and sending with the system's stamps on real loopback sockets, and the move of a
// system stamp onto the steady clock.
#include "nodelib/socket_errors.h"
#include "nodelib/udp_stamps.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace kw::node {
namespace {

using namespace std::chrono_literals;

TEST(StampToSteady, MovesByTheAgeAndDistrustsSteps) {
    const TimePoint steadyNow = TimePoint(100s);
    const std::chrono::nanoseconds realNow = 1'700'000'000s;
    struct Case {
        const char* name;
        std::chrono::nanoseconds stamp;
        TimePoint expected;
    };
    const Case cases[] = {
        {"just now", realNow, steadyNow},
        {"250 us ago", realNow - 250us, steadyNow - 250us},
        {"one second ago", realNow - 1s, steadyNow - 1s},
        {"in the future: the clock stepped back", realNow + 5ms, steadyNow},
        {"over a second ago: the clock stepped forward", realNow - 1s - 1ns, steadyNow},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stampToSteady(c.stamp, realNow, steadyNow), c.expected) << c.name;
}

struct Received {
    std::size_t size;
    TimePoint arrived;
    Endpoint from;
};

class StampedReceive : public ::testing::Test {
protected:
    void SetUp() override {
        m_receiver.open(asio::ip::udp::v4());
        m_receiver.bind(Endpoint(asio::ip::address_v4::loopback(), 0));
        m_receiver.non_blocking(true);
        enableReceiveTimestamps(m_receiver);
        m_sender.open(asio::ip::udp::v4());
        m_sender.bind(Endpoint(asio::ip::address_v4::loopback(), 0));
    }
    // Arms one receive and runs the I/O context until its batch has ended.
    asio::error_code receiveBatch() {
        bool ended = false;
        asio::error_code result;
        m_io.restart(); // the previous batch left the context out of work, which stops it
        asyncReceiveStamped(
            m_receiver, m_buffer, m_from,
            [this](std::size_t size, TimePoint arrived) {
                m_got.push_back(Received{size, arrived, m_from});
            },
            [&](const asio::error_code& ec) {
                ended = true;
                result = ec;
            });
        const auto deadline = Clock::now() + 5s;
        while (!ended && Clock::now() < deadline) m_io.run_one_for(100ms);
        EXPECT_TRUE(ended) << "the receive never ended";
        return result;
    }

    asio::io_context m_io;
    asio::ip::udp::socket m_receiver{m_io}, m_sender{m_io};
    std::array<std::uint8_t, 2048> m_buffer{};
    Endpoint m_from;
    std::vector<Received> m_got;
};

TEST_F(StampedReceive, StampsTheArrivalNotTheRead) {
#if !defined(_WIN32)
    // Linux switches stamping on for the whole stack a moment after the first socket asks (the
    // switch is deferred to a work queue); until then a datagram gets the stamp of its read.
    bool on = false;
    for (const auto deadline = Clock::now() + 5s; !on && Clock::now() < deadline;) {
        m_sender.send_to(asio::buffer("probe", 5), m_receiver.local_endpoint());
        std::this_thread::sleep_for(3ms);
        const TimePoint readFrom = Clock::now();
        ASSERT_FALSE(receiveBatch());
        on = !m_got.empty() && m_got.back().arrived < readFrom;
        m_got.clear();
    }
    ASSERT_TRUE(on) << "the system never stamped a datagram before its read";
#endif
    const std::vector<std::size_t> sizes = {1, 80, 1400};
    const TimePoint before = Clock::now();
    for (std::size_t n : sizes)
        m_sender.send_to(asio::buffer(std::vector<std::uint8_t>(n, 0x42)),
                         m_receiver.local_endpoint());
    const TimePoint sent = Clock::now();
    // The datagrams wait in the socket while the clock runs on: a stamp taken at the read
    // would be at least this much later than the sends.
    std::this_thread::sleep_for(30ms);
    const TimePoint readFrom = Clock::now();
    int batches = 0;
    while (m_got.size() < sizes.size() && batches < 10) {
        ASSERT_FALSE(receiveBatch());
        ++batches;
    }
    ASSERT_EQ(m_got.size(), sizes.size());
#if !defined(_WIN32)
    EXPECT_EQ(batches, 1) << "every waiting datagram is read in one wake-up";
#endif
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(m_got[i].size, sizes[i]);
        EXPECT_EQ(m_got[i].from, m_sender.local_endpoint());
#if defined(_WIN32)
        (void)before;
        (void)sent;
        EXPECT_GE(m_got[i].arrived, readFrom);
#else
        // Loopback delivers within the send call; a few milliseconds cover the clock conversion
        // on a busy machine.
        EXPECT_GE(m_got[i].arrived, before - 5ms) << "datagram " << i;
        EXPECT_LE(m_got[i].arrived, sent + 5ms) << "datagram " << i;
        EXPECT_LT(m_got[i].arrived, readFrom) << "datagram " << i;
#endif
    }
}

TEST_F(StampedReceive, SendStampIsTheDepartureNotTheCall) {
    // The send waits before it sends: a stamp of the call would be at its start.
    std::vector<Endpoint> unreachable;
    const TimePoint called = Clock::now();
    const TimePoint left = sendStamped(
        m_receiver,
        [&] {
            std::this_thread::sleep_for(30ms);
            m_receiver.send_to(asio::buffer("x", 1), m_sender.local_endpoint());
        },
        unreachable);
    const TimePoint returned = Clock::now();
    EXPECT_TRUE(unreachable.empty());
    EXPECT_LE(left, returned + 5ms);
#if defined(_WIN32)
    EXPECT_GE(left, called);
#else
    EXPECT_GE(left, called + 25ms) << "the stamp is the clock before the send, not the system's";
#endif
}

#if !defined(_WIN32)
TEST_F(StampedReceive, ErrorReportsMetOnTheWayArePassedOn) {
    // A datagram to a closed port leaves an ICMP report on the error queue, ahead of the next
    // transmit stamp; reading the stamp must not swallow it.
    enableErrorReports(m_receiver);
    asio::ip::udp::socket closed(m_io);
    closed.open(asio::ip::udp::v4());
    closed.bind(Endpoint(asio::ip::address_v4::loopback(), 0));
    const Endpoint gone = closed.local_endpoint();
    closed.close();
    m_receiver.send_to(asio::buffer("x", 1), gone);
    std::vector<Endpoint> unreachable;
    sendStamped(
        m_receiver,
        [&] {
            // As the node does it: the report surfaces once as this send's error, and the
            // datagram goes on the second try.
            asio::error_code ec;
            for (int attempt = 0; attempt < 2; ++attempt) {
                m_receiver.send_to(asio::buffer("y", 1), m_sender.local_endpoint(), 0, ec);
                if (!ec) break;
            }
            EXPECT_FALSE(ec) << ec.message();
        },
        unreachable);
    ASSERT_EQ(unreachable.size(), 1u);
    EXPECT_EQ(unreachable[0], gone);
}
#endif

TEST_F(StampedReceive, ClosingEndsTheWaitWithAnError) {
    bool ended = false;
    asio::error_code result;
    asyncReceiveStamped(
        m_receiver, m_buffer, m_from, [this](std::size_t, TimePoint) { ADD_FAILURE(); },
        [&](const asio::error_code& ec) {
            ended = true;
            result = ec;
        });
    m_receiver.close();
    const auto deadline = Clock::now() + 5s;
    while (!ended && Clock::now() < deadline) m_io.run_one_for(100ms);
    ASSERT_TRUE(ended);
    // operation_aborted on POSIX; wine reports the closed socket with an error of its own.
    EXPECT_TRUE(result);
}

} // namespace
} // namespace kw::node
