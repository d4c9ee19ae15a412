// Failed logins on a clock the test moves: the per-source back-off, the decaying per-account
// budget that strangers cannot use to lock out a source that logged in before, and the
// per-source budget over many names. A held-back attempt is answered with code 6 before any
// SCRAM work.
#include "clocked_server.h"
#include "server_fixture.h"

namespace kw::test {
namespace {

using namespace std::chrono_literals;

constexpr int kNoAnswer = -1;
constexpr int kHeldBack = 6;

struct Accounts {
    TempDir dir;
    std::unique_ptr<ClockedServer> server;
    Accounts() {
        server::ServerConfig config;
        config.dbPath = dir.file("accounts.db");
        server = std::make_unique<ClockedServer>(config);
        addUser(*config.dbPath, "alice", "right");
    }
    // One login attempt in a fresh session from this socket: the result code.
    int attempt(UdpSocket& socket, const std::string& user, const std::string& password) {
        RawSession session(socket, server->port());
        if (!session.handshake()) return kNoAnswer;
        auto login = session.login(user, password);
        return login.result ? login.result->code : kNoAnswer;
    }
};

struct Step {
    std::chrono::milliseconds advance;
    const char* user;
    const char* password;
    int code;
};

struct BackOffCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const BackOffCase& c, std::ostream* os) { *os << c.name; }

class BackOff : public ::testing::TestWithParam<BackOffCase> {};

TEST_P(BackOff, FromOneSource) {
    Accounts accounts;
    UdpSocket socket("127.0.0.2");
    int i = 0;
    for (const Step& step : GetParam().steps) {
        accounts.server->advance(step.advance);
        EXPECT_EQ(accounts.attempt(socket, step.user, step.password), step.code) << "step " << i;
        ++i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BackOff,
    ::testing::Values(
        // Three free failures, then each one doubles the wait: 1 s, 2 s, 4 s.
        BackOffCase{"DoublesAfterThreeFailures",
                    {{0ms, "alice", "wrong", 9},
                     {0ms, "alice", "wrong", 9},
                     {0ms, "alice", "wrong", 9},
                     {0ms, "alice", "wrong", 9},
                     {999ms, "alice", "wrong", kHeldBack},
                     {1ms, "alice", "wrong", 9},
                     {1999ms, "alice", "right", kHeldBack},
                     {1ms, "alice", "wrong", 9},
                     {3999ms, "alice", "wrong", kHeldBack},
                     {1ms, "alice", "wrong", 9}}},
        // The right password once the wait is over gets in, and clears the back-off.
        BackOffCase{"SuccessClearsIt",
                    {{0ms, "alice", "wrong", 9},
                     {0ms, "alice", "wrong", 9},
                     {0ms, "alice", "wrong", 9},
                     {0ms, "alice", "wrong", 9},
                     {1000ms, "alice", "right", 0},
                     {0ms, "alice", "wrong", 9},
                     {0ms, "alice", "wrong", 9},
                     {0ms, "alice", "right", 0}}},
        // A name without an account is held back the same way: the throttle tells no names.
        BackOffCase{"UnknownNameAlike",
                    {{0ms, "nobody", "x", 9},
                     {0ms, "nobody", "x", 9},
                     {0ms, "nobody", "x", 9},
                     {0ms, "nobody", "x", 9},
                     {0ms, "nobody", "x", kHeldBack},
                     {1000ms, "nobody", "x", 9}}},
        // Another name from the same source has its own back-off.
        BackOffCase{"PerAccount",
                    {{0ms, "alice", "wrong", 9},
                     {0ms, "alice", "wrong", 9},
                     {0ms, "alice", "wrong", 9},
                     {0ms, "alice", "wrong", 9},
                     {0ms, "alice", "right", kHeldBack},
                     {0ms, "bob", "x", 9}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Strangers from many addresses spend the account's budget (30 failures, one back per 10 s):
// a source that has logged in before still gets in at once, and so does a source that has not
// failed on that account (the user on a new network). Each such source has one try past the
// empty budget, then waits for it like the others, until a day has passed since its failure.
TEST(KwServerThrottle, StrangersCannotLockOutAKnownSource) {
    Accounts accounts;
    UdpSocket home("127.0.0.1");
    ASSERT_EQ(accounts.attempt(home, "alice", "right"), 0);
    for (int source = 0; source < 10; ++source) {
        UdpSocket stranger(("127.0.1." + std::to_string(source + 1)).c_str());
        for (int guess = 0; guess < 3; ++guess)
            ASSERT_EQ(accounts.attempt(stranger, "alice", "wrong"), 9) << source << "/" << guess;
    }
    UdpSocket newPlace("127.0.0.3"), guessedBefore("127.0.1.1"), newGuesser("127.0.2.1");
    EXPECT_EQ(accounts.attempt(newPlace, "alice", "right"), 0);
    EXPECT_EQ(accounts.attempt(guessedBefore, "alice", "right"), kHeldBack);
    EXPECT_EQ(accounts.attempt(newGuesser, "alice", "wrong"), 9) << "its one try";
    EXPECT_EQ(accounts.attempt(newGuesser, "alice", "right"), kHeldBack);
    UdpSocket homeAgain("127.0.0.1"); // home's socket holds the Replaced of its first session
    EXPECT_EQ(accounts.attempt(homeAgain, "alice", "right"), 0);
    accounts.server->advance(10s);
    EXPECT_EQ(accounts.attempt(guessedBefore, "alice", "right"), 0) << "the budget refilled by one";
    accounts.server->advance(24h);
    EXPECT_EQ(accounts.attempt(newGuesser, "alice", "wrong"), 9) << "a day later";
}

// One source trying many names spends its own budget (30 failures, one back per 2 s); other
// sources are not affected. Every 15 attempts the clock moves 10 s so that the half-open cap
// (16 per address for 10 s) does not stop the attempts first.
TEST(KwServerThrottle, OneSourceOverManyNames) {
    Accounts accounts;
    UdpSocket guesser("127.0.0.2");
    int firstHeldBack = 0;
    for (int i = 1; i <= 60 && firstHeldBack == 0; ++i) {
        if (i > 1 && (i - 1) % 15 == 0) accounts.server->advance(10s);
        const int code = accounts.attempt(guesser, "name" + std::to_string(i), "guess");
        if (code == kHeldBack)
            firstHeldBack = i;
        else
            ASSERT_EQ(code, 9) << "attempt " << i;
    }
    // 30 to start with, 5 back after each of the two 10 s steps.
    EXPECT_EQ(firstHeldBack, 41);
    UdpSocket other("127.0.0.4");
    EXPECT_EQ(accounts.attempt(other, "name1", "guess"), 9);
    EXPECT_EQ(accounts.attempt(other, "alice", "right"), 0);
}

// A user who logged in from an address before is not held back by guesses that someone else
// behind the same address makes for other names (a NAT shared with a guesser): a node that logs
// in again by itself takes a refusal as final, so it must never meet one for that.
TEST(KwServerThrottle, KnownSourceIgnoresTheSourceBudget) {
    Accounts accounts;
    UdpSocket shared("127.0.0.2");
    ASSERT_EQ(accounts.attempt(shared, "alice", "right"), 0);
    int heldBack = 0;
    for (int i = 1; i <= 45 && heldBack == 0; ++i) {
        if ((i - 1) % 15 == 0) accounts.server->advance(10s);
        if (accounts.attempt(shared, "other" + std::to_string(i), "guess") == kHeldBack)
            heldBack = i;
    }
    ASSERT_NE(heldBack, 0) << "the source budget never held the guesser back";
    EXPECT_EQ(accounts.attempt(shared, "newcomer", "guess"), kHeldBack);
    EXPECT_EQ(accounts.attempt(shared, "alice", "right"), 0);
}

} // namespace
} // namespace kw::test
