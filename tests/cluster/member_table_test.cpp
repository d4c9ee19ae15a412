// The member table on given times: when a member counts as up, restarted, gone and dead, and
// which one a front picks.
#include "server/cluster/member_table.h"

#include <gtest/gtest.h>

#include <map>

namespace kw::server::cluster {
namespace {

using namespace std::chrono_literals;
using Kind = MemberEvent::Kind;

// No test here reads the real clock or sleeps: the times passed in are t0 plus an offset, which
// makes the bounds exact to the millisecond.
const MemberClock::time_point t0{};

// The defaults describe an ordinary member, so a case spells out only what it varies. The port
// depends on the length of the name alone: m1 and m2 both get 7002, so members are told apart by
// name, not by address.
Heartbeat beat(const std::string& name, std::uint64_t seq, std::uint32_t sessions = 0,
               std::uint32_t capacity = 100, const std::string& boot = "00000000000000aa",
               std::chrono::milliseconds interval = 500ms) {
    Heartbeat h;
    h.name = name;
    h.boot = boot;
    h.seq = seq;
    h.sessions = sessions;
    h.capacity = capacity;
    h.interval = interval;
    h.address = "127.0.0.1:" + std::to_string(7000 + name.size());
    return h;
}

std::vector<Kind> kinds(const std::vector<MemberEvent>& events) {
    std::vector<Kind> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
}

// One table runs through all the steps, so each row depends on the state left by the rows before
// it; a step put in between can change what later ones must give.
TEST(MemberTable, Lifecycle) {
    // Each step is one input to the table at a time after t0, and the events it must give.
    struct Step {
        // Only a Beat uses seq, a Leave ignores the time and an Expire ignores the boot; such
        // values in a row are fillers.
        enum class Input { Beat, Leave, Expire } input;
        std::chrono::milliseconds at;
        std::uint64_t seq;
        const char* boot;
        std::vector<Kind> expected;
        const char* why;
    };
    const char* a = "00000000000000aa";
    const char* b = "00000000000000bb";
    // With 500 ms beats and a factor of 3, the beat at 500 ms covers the member up to and
    // including 2000 ms. Had the repeated beat at 2000 ms counted, the check at 2001 ms would find
    // nothing. Likewise boot b, last heard at 2200 ms, still lives at 3700 ms.
    const Step steps[] = {
        {Step::Input::Beat, 0ms, 1, a, {Kind::Up}, "first heartbeat"},
        {Step::Input::Beat, 500ms, 2, a, {}, "the next beat says nothing"},
        {Step::Input::Expire, 2000ms, 0, a, {}, "exactly 3 x 500 ms after the last beat: alive"},
        {Step::Input::Beat, 2000ms, 2, a, {}, "a repeated beat does not refresh liveness"},
        {Step::Input::Expire, 2001ms, 0, a, {Kind::Down}, "one ms past the bound: dead"},
        {Step::Input::Beat, 2100ms, 3, a, {Kind::Up}, "heard again: up again"},
        {Step::Input::Beat, 2200ms, 1, b, {Kind::Restarted}, "a new boot is a restart"},
        {Step::Input::Beat, 2300ms, 9, a, {}, "the old boot's late beat is ignored"},
        {Step::Input::Leave, 2400ms, 0, a, {}, "the old boot's goodbye is ignored"},
        {Step::Input::Expire, 3700ms, 0, a, {}, "the new boot's last beat is 1500 ms old"},
        {Step::Input::Leave, 3700ms, 0, b, {Kind::Left}, "goodbye of the live boot"},
        {Step::Input::Expire, 9000ms, 0, a, {}, "a member that left is not declared dead"},
        {Step::Input::Beat, 9100ms, 5, b, {}, "a beat sent before the goodbye stays ignored"},
        {Step::Input::Beat, 9200ms, 1, "00000000000000cc", {Kind::Up}, "the next run is up"},
    };
    MemberTable table(3);
    for (const auto& s : steps) {
        std::vector<MemberEvent> events;
        switch (s.input) {
        case Step::Input::Beat:
            events = table.heard(beat("m1", s.seq, 0, 100, s.boot), t0 + s.at);
            break;
        case Step::Input::Leave: events = table.left("m1", s.boot); break;
        case Step::Input::Expire: events = table.expire(t0 + s.at); break;
        }
        EXPECT_EQ(kinds(events), s.expected) << s.why;
        for (const auto& e : events) EXPECT_EQ(e.name, "m1") << s.why;
    }
    // After three boots, a death and a goodbye there is still a single entry: a restart adds no
    // second one under the same name.
    EXPECT_EQ(table.names(), std::vector<std::string>{"m1"});
}

// The bounds are 3 x 100 = 300 ms for fast and 3 x 2000 = 6000 ms for slow, each checked on the
// last live millisecond and one past it.
TEST(MemberTable, EachMemberJudgedByItsOwnInterval) {
    MemberTable table(3);
    table.heard(beat("fast", 1, 0, 100, "00000000000000aa", 100ms), t0);
    table.heard(beat("slow", 1, 0, 100, "00000000000000aa", 2000ms), t0);
    EXPECT_EQ(kinds(table.expire(t0 + 300ms)), std::vector<Kind>{});
    const auto events = table.expire(t0 + 301ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "fast");
    // The empty list also shows that fast, already reported dead, is not reported again.
    EXPECT_EQ(kinds(table.expire(t0 + 6000ms)), std::vector<Kind>{});
    EXPECT_EQ(kinds(table.expire(t0 + 6001ms)), std::vector<Kind>{Kind::Down});
}

TEST(MemberTable, LeastLoaded) {
    struct Member {
        const char* name;
        std::uint32_t sessions, capacity;
    };
    struct Case {
        std::vector<Member> members;
        const char* expected; // nullptr: nobody has room
        const char* why;
    };
    // In the last row the loads are about 93% and 75%. Comparing them by cross products would mean
    // numbers like 4000000000 x 4000000000, far beyond 32 bits.
    const Case cases[] = {
        {{{"m1", 10, 100}, {"m2", 2, 100}, {"m3", 7, 100}}, "m2", "fewest sessions"},
        {{{"m1", 50, 1000}, {"m2", 10, 100}}, "m1", "relative to capacity: 5% beats 10%"},
        {{{"m2", 5, 100}, {"m1", 5, 100}}, "m1", "a tie goes to the lower name"},
        {{{"front", 0, 0}, {"m1", 90, 100}}, "m1", "a front (capacity 0) takes no logins"},
        {{{"m1", 100, 100}, {"m2", 99, 100}}, "m2", "a full member is skipped"},
        {{{"m1", 100, 100}, {"front", 0, 0}}, nullptr, "nobody has room"},
        {{}, nullptr, "an empty table"},
        {{{"m1", 4000000000u, 4294967295u}, {"m2", 3000000000u, 4000000000u}},
         "m2",
         "no overflow with 32-bit counts"},
    };
    for (const auto& c : cases) {
        MemberTable table;
        for (const auto& m : c.members) table.heard(beat(m.name, 1, m.sessions, m.capacity), t0);
        const auto best = table.leastLoaded();
        if (!c.expected) {
            EXPECT_FALSE(best) << c.why;
        } else {
            ASSERT_TRUE(best) << c.why;
            EXPECT_EQ(best->last.name, c.expected) << c.why;
        }
    }
}

// 50 logins over three equal members come to 17, 17 and 16. Without assign() each pick would see
// three idle members, and the tie would go to m1 every time.
TEST(MemberTable, AssignedLoginsSpreadUntilTheNextHeartbeat) {
    MemberTable table;
    for (const char* name : {"m1", "m2", "m3"}) table.heard(beat(name, 1, 0, 1000), t0);
    std::map<std::string, int> picks;
    for (int i = 0; i < 50; ++i) {
        auto best = table.leastLoaded();
        ASSERT_TRUE(best);
        ++picks[best->last.name];
        table.assign(best->last.name);
    }
    for (const auto& [name, count] : picks) {
        EXPECT_GE(count, 16) << name;
        EXPECT_LE(count, 17) << name;
    }
    // The member's own count replaces the estimate once it reports.
    table.heard(beat("m1", 2, 0, 1000), t0 + 500ms);
    EXPECT_EQ(table.find("m1")->load(), 0u);
    // m2 and m3 still carry their assigned logins, so m1 wins here by load and not by the tie
    // rule.
    EXPECT_EQ(table.leastLoaded()->last.name, "m1");
}

} // namespace
} // namespace kw::server::cluster
