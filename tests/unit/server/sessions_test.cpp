// The session table's limits count source addresses: an IPv4 address, or an IPv6 /64, never
// the port. Checked on the table itself, since the tests that drive a kwserver only have
// IPv4 loopback addresses.
#include "server/config.h"
#include "server/sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

namespace kw::server {
namespace {

udp::endpoint at(const char* address, std::uint16_t port) {
    return {asio::ip::make_address(address), port};
}

struct SourceCase {
    const char* name;
    const char* address;
    const char* key;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class SourceKey : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceKey, NamesTheAddressOrItsSlash64) {
    EXPECT_EQ(sourceKey(at(GetParam().address, 40000)), GetParam().key);
    EXPECT_EQ(sourceKey(at(GetParam().address, 1)), GetParam().key)
        << "the port counts for nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceKey,
    ::testing::Values(SourceCase{"IPv4", "203.0.113.7", "203.0.113.7"},
                      SourceCase{"IPv4EveryWidth", "0.10.100.255", "0.10.100.255"},
                      SourceCase{"IPv4Mapped", "::ffff:203.0.113.7", "203.0.113.7"},
                      SourceCase{"IPv6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                      SourceCase{"IPv6SameSlash64", "2001:db8:1:2:ffff::9", "2001:db8:1:2::/64"},
                      SourceCase{"IPv6Loopback", "::1", "::/64"}),
    [](const auto& info) { return std::string(info.param.name); });

std::unique_ptr<Session> sessionFrom(SessionTable& table, const udp::endpoint& from) {
    proto::HandshakeResult handshake;
    handshake.remoteIndex = 1;
    return std::make_unique<Session>(table.freshIndex(), handshake, from, Clock::time_point{});
}

// How each session of a case ends its login.
enum class Outcome {
    Pending,    // still half-open
    LoggedIn,   // left the half-open count: only the per-source cap counts
    Refused,    // finished, and still counted as half-open until it expires
    Redirected, // finished, but out of the half-open count, as a login
};

struct LimitCase {
    const char* name;
    SessionLimits limits;
    Outcome outcome;
    std::size_t admitted;
    SessionTable::Refusal refusal; // for one more session from the same /64
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class Limits : public ::testing::TestWithParam<LimitCase> {};

// Sessions from ever new ports and interface ids of one /64 fill its share; another /64 still
// gets in.
TEST_P(Limits, CountTheSlash64) {
    const LimitCase& c = GetParam();
    SessionTable table(c.limits);
    std::size_t admitted = 0;
    for (std::uint16_t i = 1; i <= 100; ++i) {
        const auto from = at(("2001:db8:1:2::" + std::to_string(i)).c_str(), 1000 + i);
        if (table.admits(from) != SessionTable::Refusal::None) break;
        Session& s = table.insert(sessionFrom(table, from));
        switch (c.outcome) {
        case Outcome::Pending: break;
        case Outcome::LoggedIn:
            s.state = SessionState::Online;
            table.markLoggedIn(s);
            break;
        case Outcome::Refused:
            s.state = SessionState::Finished;
            table.markRefused(s, Clock::time_point{});
            break;
        case Outcome::Redirected:
            s.state = SessionState::Finished;
            table.markRedirected(s, Clock::time_point{});
            break;
        }
        ++admitted;
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(table.admits(at("2001:db8:1:2:abcd::1", 9)), c.refusal);
    EXPECT_EQ(table.admits(at("2001:db8:1:3::1", 9)), SessionTable::Refusal::None)
        << "the next /64 is another source";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Limits,
    ::testing::Values(
        LimitCase{"HalfOpen",
                  {100, 50, 4},
                  Outcome::Pending,
                  4,
                  SessionTable::Refusal::HalfOpenLimit},
        // Answered refusals hold neither share: the
        // source keeps its latest 16 for repeats.
        LimitCase{"Refused", {100, 50, 4}, Outcome::Refused, 100, SessionTable::Refusal::None},
        LimitCase{"Redirected",
                  {100, 6, 4},
                  Outcome::Redirected,
                  6,
                  SessionTable::Refusal::SourceLimit},
        LimitCase{"PerSource",
                  {100, 6, 16},
                  Outcome::LoggedIn,
                  6,
                  SessionTable::Refusal::SourceLimit}),
    [](const auto& info) { return std::string(info.param.name); });

// A source's refused sessions: the latest kMaxRefusedPerSource are kept for repeats, the
// older ones go, and none counts as half-open.
TEST(SessionTable, KeepsTheLatestRefusedSessionsOfASource) {
    SessionTable table;
    std::vector<std::uint32_t> indices;
    const auto from = [](int i) {
        return at("198.51.100.7", static_cast<std::uint16_t>(2000 + i));
    };
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(table.admits(from(i)), SessionTable::Refusal::None) << i;
        Session& s = table.insert(sessionFrom(table, from(i)));
        indices.push_back(s.index);
        s.state = SessionState::Finished;
        table.markRefused(s, Clock::time_point{} + std::chrono::seconds(i));
    }
    EXPECT_EQ(table.size(), kMaxRefusedPerSource);
    EXPECT_EQ(table.refusedFrom(from(0)), kMaxRefusedPerSource);
    EXPECT_EQ(table.halfOpenFrom(from(0)), 0u);
    for (std::size_t i = 0; i < indices.size(); ++i)
        EXPECT_EQ(table.find(indices[i]) != nullptr, i >= indices.size() - kMaxRefusedPerSource)
            << i;
    // Expired or evicted, a refused session leaves the source's list too.
    table.erase(indices.back());
    EXPECT_EQ(table.refusedFrom(from(0)), kMaxRefusedPerSource - 1);
    while (table.evictFinished()) {
    }
    EXPECT_EQ(table.refusedFrom(from(0)), 0u);
    EXPECT_EQ(table.size(), 0u);
}

// Anonymous online sessions may fill 90% of the table; erasing one gives its room back.
TEST(SessionTable, AnonymousShareOfTheTable) {
    SessionTable table({20, 100, 100});
    std::vector<std::uint32_t> indices;
    for (int i = 0; i < 18; ++i) {
        ASSERT_TRUE(table.roomForAnonymous()) << i;
        Session& s = table.insert(sessionFrom(table, at("198.51.100.1", 1000 + i)));
        s.anonymous = true;
        s.state = SessionState::Online;
        table.markLoggedIn(s);
        indices.push_back(s.index);
    }
    EXPECT_FALSE(table.roomForAnonymous());
    EXPECT_EQ(table.admits(at("198.51.100.2", 1)), SessionTable::Refusal::None);
    table.erase(indices.front());
    EXPECT_TRUE(table.roomForAnonymous());
}

// A full table gives up the oldest session whose login was refused, and only such a session.
TEST(SessionTable, FullTableEvictsFinishedSessionsOldestFirst) {
    SessionTable table({3, 10, 10});
    Session& first = table.insert(sessionFrom(table, at("198.51.100.1", 1)));
    Session& second = table.insert(sessionFrom(table, at("198.51.100.1", 2)));
    table.insert(sessionFrom(table, at("198.51.100.1", 3)));
    EXPECT_EQ(table.admits(at("198.51.100.9", 1)), SessionTable::Refusal::SessionLimit);
    EXPECT_FALSE(table.evictFinished()) << "nothing finished yet";
    const std::uint32_t firstIndex = first.index, secondIndex = second.index;
    second.state = SessionState::Finished;
    table.markFinished(second, Clock::time_point{} + std::chrono::seconds(1));
    first.state = SessionState::Finished;
    table.markFinished(first, Clock::time_point{} + std::chrono::seconds(2));
    EXPECT_TRUE(table.evictFinished());
    EXPECT_EQ(table.find(secondIndex), nullptr);
    EXPECT_NE(table.find(firstIndex), nullptr);
    EXPECT_EQ(table.admits(at("198.51.100.9", 1)), SessionTable::Refusal::None);
}

// Half-open sessions of all sources fill 5% of the table at most (at least a source's share);
// a handshake beyond it takes the place of a half-open session of the source that holds the
// most, never of a lone login's, and only if that source holds more than its own.
TEST(SessionTable, HalfOpenShareEvictsFromTheBusiestSource) {
    SessionTable table({400, 100, 16});
    ASSERT_EQ(table.limits().halfOpen(), 20u);
    Session& lone = table.insert(sessionFrom(table, at("198.51.100.1", 1)));
    const std::uint32_t loneIndex = lone.index;
    for (std::uint16_t port = 1; port <= 19; ++port)
        table.insert(sessionFrom(table, at("203.0.113.7", port)));
    EXPECT_EQ(table.admits(at("198.51.100.9", 1)), SessionTable::Refusal::HalfOpenFull);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(table.evictHalfOpen(0));
        table.insert(sessionFrom(table, at("203.0.113.7", static_cast<std::uint16_t>(100 + i))));
        ASSERT_EQ(table.halfOpen(), 20u);
    }
    EXPECT_NE(table.find(loneIndex), nullptr) << "the flood's own sessions went";
    EXPECT_FALSE(table.evictHalfOpen(19)) << "the busiest source cannot make room for itself";
    // A logged-in session is never evicted, and leaves the share.
    lone.state = SessionState::Online;
    table.markLoggedIn(lone);
    EXPECT_EQ(table.halfOpen(), 19u);
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(table.evictHalfOpen(0));
    EXPECT_FALSE(table.evictHalfOpen(0));
    EXPECT_NE(table.find(loneIndex), nullptr);
    EXPECT_EQ(table.admits(at("198.51.100.9", 1)), SessionTable::Refusal::None);
}

// Sessions come and go in any order, logged in or not: the table finds exactly the live ones,
// each with its own fields (a reused slot or a reused session's place must not mix two), and
// every source's counts go back to nothing with its sessions.
TEST(SessionTable, ChurnKeepsEachSessionItsOwnAndTheSourceCounts) {
    constexpr std::size_t kPerSource = 3000;
    SessionTable table({100000, kPerSource, 100000});
    std::mt19937 rng(7);
    const char* sources[] = {"198.51.100.1", "198.51.100.2", "2001:db8::1", "2001:db8:0:1::1"};
    struct Expected {
        std::uint16_t port;
        bool online;
    };
    std::unordered_map<std::uint32_t, Expected> live;
    std::vector<std::uint32_t> order;
    auto check = [&] {
        ASSERT_EQ(table.size(), live.size());
        for (const auto& [index, e] : live) {
            const Session* s = table.find(index);
            ASSERT_NE(s, nullptr) << index;
            EXPECT_EQ(s->index, index);
            EXPECT_EQ(s->address.port(), e.port);
            EXPECT_EQ(s->user, "u" + std::to_string(index));
            EXPECT_EQ(s->state == SessionState::Online, e.online);
        }
    };
    for (int op = 0; op < 20000; ++op) {
        if (order.empty() || rng() % 100 < 55) {
            const auto port = static_cast<std::uint16_t>(1 + rng() % 60000);
            Session& s = table.insert(sessionFrom(table, at(sources[rng() % 4], port)));
            s.user = "u" + std::to_string(s.index);
            const bool online = rng() % 2 == 0;
            if (online) {
                s.state = SessionState::Online;
                table.markLoggedIn(s);
            }
            live[s.index] = {port, online};
            order.push_back(s.index);
        } else {
            const std::size_t at = rng() % order.size();
            const std::uint32_t index = order[at];
            order[at] = order.back();
            order.pop_back();
            table.erase(index);
            live.erase(index);
            ASSERT_EQ(table.find(index), nullptr);
        }
        if (op % 1000 == 0) check();
    }
    check();
    for (std::uint32_t index : order) table.erase(index);
    EXPECT_EQ(table.size(), 0u);
    // Each source starts again from zero: exactly its share fits.
    for (std::size_t i = 0; i < kPerSource; ++i) {
        ASSERT_EQ(table.admits(at(sources[2], 1)), SessionTable::Refusal::None) << i;
        table.insert(sessionFrom(table, at(sources[2], static_cast<std::uint16_t>(1 + i))));
    }
    EXPECT_EQ(table.admits(at(sources[2], 1)), SessionTable::Refusal::SourceLimit);
    EXPECT_EQ(table.admits(at(sources[0], 1)), SessionTable::Refusal::None);
}

// The limits are settings: defaults that fit a small machine, and values outside the range are
// usage errors (a non-zero exit with a line that names the option), never a table of zero
// sessions.
TEST(SessionLimitSettings, Table) {
    struct Case {
        std::vector<std::string> args;
        bool usageError;
        std::size_t maxSessions, perSource;
    };
    const Case cases[] = {
        {{}, false, 10000, 256},
        {{"--max-sessions", "500"}, false, 500, 256},
        {{"--max-sessions-per-source", "4"}, false, 10000, 4},
        {{"--max-sessions", "9"}, true, 0, 0},
        {{"--max-sessions", "lots"}, true, 0, 0},
        {{"--max-sessions-per-source", "0"}, true, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"kwserver"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Command command = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        if (c.usageError) {
            ASSERT_TRUE(std::holds_alternative<int>(command));
            EXPECT_NE(std::get<int>(command), 0);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ServerConfig>(command));
        EXPECT_EQ(std::get<ServerConfig>(command).maxSessions, c.maxSessions);
        EXPECT_EQ(std::get<ServerConfig>(command).maxSessionsPerSource, c.perSource);
    }
}

// The sweep's wheel must name exactly the sessions that a scan of the whole table would: none
// late (a session filed in the wrong slot, or not filed again after it was heard from) and none
// early, whatever the steps between sweeps.
struct WheelCase {
    const char* name;
    std::vector<std::chrono::milliseconds> steps; // between sweeps, repeated
};

void PrintTo(const WheelCase& c, std::ostream* os) { *os << c.name; }

class Wheel : public ::testing::TestWithParam<WheelCase> {};

TEST_P(Wheel, DueIsWhatAScanFinds) {
    using namespace std::chrono_literals;
    SessionTable table(SessionLimits{100000, 100000, 100000});
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
    Clock::time_point now{std::chrono::hours(1)};
    std::size_t ended = 0;
    const auto& steps = GetParam().steps;
    for (int sweep = 0; sweep < 400; ++sweep) {
        // A few sessions come, some log in, some online ones are heard from.
        for (int i = 0; i < 3; ++i) {
            proto::HandshakeResult handshake;
            auto s = std::make_unique<Session>(table.freshIndex(), handshake,
                                               at("198.51.100.1",
                                                  static_cast<std::uint16_t>(next())),
                                               now);
            Session& added = table.insert(std::move(s));
            if (next() % 3 != 0) {
                added.state = SessionState::Online;
                table.markLoggedIn(added);
            }
        }
        std::vector<Session*> online;
        table.forEach([&](const Session& s) {
            if (s.state == SessionState::Online) online.push_back(const_cast<Session*>(&s));
        });
        for (Session* s : online)
            if (next() % 4 == 0) s->lastHeard = now;

        now += steps[static_cast<std::size_t>(sweep) % steps.size()];
        std::vector<std::uint32_t> due = table.due(now);
        std::vector<std::uint32_t> scanned = table.expired(now);
        std::sort(due.begin(), due.end());
        due.erase(std::unique(due.begin(), due.end()), due.end());
        std::sort(scanned.begin(), scanned.end());
        ASSERT_EQ(due, scanned) << "sweep " << sweep;
        for (std::uint32_t index : due) table.erase(index);
        ended += due.size();
    }
    EXPECT_GT(ended, 100u) << "the timeline must let sessions expire";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Wheel,
    ::testing::Values(WheelCase{"EverySecond", {std::chrono::milliseconds(1000)}},
                      WheelCase{"EveryThirdOfASecond", {std::chrono::milliseconds(333)}},
                      WheelCase{"Irregular",
                                {std::chrono::milliseconds(1700), std::chrono::milliseconds(20),
                                 std::chrono::milliseconds(2900)}},
                      WheelCase{"LongerPausesThanTheWheel",
                                {std::chrono::milliseconds(900), std::chrono::seconds(70),
                                 std::chrono::milliseconds(1100)}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kw::server
