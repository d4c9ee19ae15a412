// The ping body, the reply text that the client prints, and the bookkeeping of pings in flight.
#include "nodelib/ping.h"

#include <gtest/gtest.h>

namespace {

using namespace kw::node;
using namespace std::chrono_literals;

// Checks three independent parts without a network or a real clock. Two are text conversions
// driven by tables: a row holds an input and the expected outcome, and gtest runs the
// parameterised test once for each row. The third walks one PingTracker through a sequence in
// which later steps rely on the state left by earlier ones. Times are passed in as arguments, so
// deadlines can be tested to the exact millisecond.
struct BodyCase {
    const char* body;
    bool ok;
    std::uint32_t size;
    std::uint32_t timeoutMs;
};

class PingBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(PingBody, Parse) {
    const BodyCase& c = GetParam();
    auto r = parsePingBody(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    // A rejected row stops here: r holds no value to read, and the zeros in its size and timeout
    // columns are not compared.
    if (!c.ok) return;
    EXPECT_EQ(r->size, c.size);
    EXPECT_EQ(r->timeoutMs, c.timeoutMs);
}

// The upper size limit is tested from both sides: 1200 passes, 1201 fails. A size of 0 is valid
// while a timeout of 0 is not, and a field left out takes its default.
INSTANTIATE_TEST_SUITE_P(
    Table, PingBody,
    ::testing::Values(BodyCase{"(Size){32}(Prio){2}(Timeout){3000}(Param){}", true, 32, 3000},
                      BodyCase{"", true, kDefaultPingSize, kDefaultPingTimeoutMs},
                      BodyCase{"(Timeout){150}", true, kDefaultPingSize, 150},
                      BodyCase{"(Size){0}", true, 0, kDefaultPingTimeoutMs},
                      BodyCase{"(Size){1200}", true, 1200, kDefaultPingTimeoutMs},
                      BodyCase{"(Size){1201}", false, 0, 0}, BodyCase{"(Size){-1}", false, 0, 0},
                      BodyCase{"(Size){x}", false, 0, 0}, BodyCase{"(Timeout){0}", false, 0, 0},
                      BodyCase{"(Timeout){600001}", false, 0, 0},
                      BodyCase{"(Prio){256}", false, 0, 0},
                      BodyCase{"(Size){32}(Timeout){3000", false, 0, 0},
                      BodyCase{"(Param){(Nested){x}}", true, kDefaultPingSize,
                               kDefaultPingTimeoutMs}));

struct RttCase {
    std::chrono::nanoseconds rtt;
    PathKind kind;
    std::uint32_t seq;
    const char* expected;
};

class PingReply : public ::testing::TestWithParam<RttCase> {};

TEST_P(PingReply, MillisecondsWithMicrosecondResolution) {
    const RttCase& c = GetParam();
    EXPECT_EQ(pingReplyData(c.rtt, c.kind, c.seq), c.expected);
}

// A negative round trip prints as 0.000. Rounding comes before the split at the point: 999999600
// ns becomes 1000000 us, hence 1000.000.
INSTANTIATE_TEST_SUITE_P(
    Table, PingReply,
    ::testing::Values(
        RttCase{52us, PathKind::Direct, 1, "(RTT){0.052}(Path){direct}(Seq){1}"},
        RttCase{25104us, PathKind::Direct, 7, "(RTT){25.104}(Path){direct}(Seq){7}"},
        RttCase{0us, PathKind::Relay, 2, "(RTT){0.000}(Path){relay}(Seq){2}"},
        RttCase{1000000us, PathKind::Direct, 3, "(RTT){1000.000}(Path){direct}(Seq){3}"},
        RttCase{-5us, PathKind::Direct, 4, "(RTT){0.000}(Path){direct}(Seq){4}"},
        // To the nearest microsecond, also across a millisecond.
        RttCase{4600ns, PathKind::Direct, 5, "(RTT){0.005}(Path){direct}(Seq){5}"},
        RttCase{52499ns, PathKind::Direct, 6, "(RTT){0.052}(Path){direct}(Seq){6}"},
        RttCase{52501ns, PathKind::Direct, 8, "(RTT){0.053}(Path){direct}(Seq){8}"},
        RttCase{999999600ns, PathKind::Relay, 9, "(RTT){1000.000}(Path){relay}(Seq){9}"}));

TEST(PingTracker, CompletesOnceAndExpiresAtTheDeadline) {
    PingTracker t;
    TimePoint t0{};
    // Declarators are evaluated left to right, so a is sure to get the first number.
    std::uint32_t a = t.nextSeq(), b = t.nextSeq();
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    t.add(a, "pa", t0, t0 + 3000ms);
    t.add(b, "pb", t0 + 10ms, t0 + 100ms);

    EXPECT_FALSE(t.complete(99, t0 + 1ms).has_value()); // a Pong nobody waits for
    auto done = t.complete(a, t0 + 2500us);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->param, "pa");
    EXPECT_EQ(done->rtt, 2500us);
    EXPECT_FALSE(t.complete(a, t0 + 3ms).has_value()); // a duplicated Pong

    EXPECT_TRUE(t.expire(t0 + 99ms).empty());
    // The deadline itself counts as expired: nothing at 99 ms, pb at 100 ms.
    auto expired = t.expire(t0 + 100ms);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].param, "pb");
    // Holds only if complete() removed pa, whose own deadline of 3000 ms is still ahead.
    EXPECT_TRUE(t.empty());

    t.add(t.nextSeq(), "pc", t0, t0 + 1s);
    auto all = t.takeAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].param, "pc");
    EXPECT_TRUE(t.empty());
}

} // namespace
