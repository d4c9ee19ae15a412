// The server key that a node's first login saw is the only one its logins again by itself
// accept. kwserver --db keeps its static key in the database, so the same server restarted is
// taken back; a server with another database has another key, and the node, which cannot tell
// it from an impostor at that address, does not log in to it by itself and keeps trying.
#include "harness.h"
#include "tests/support/kwserver_process.h"

#include <gtest/gtest.h>

namespace {

using namespace kw::itest;
using kw::test::KwServerProcess;

struct RestartCase {
    const char* name;
    bool sameDatabase;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class ServerKeyAfterRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(ServerKeyAfterRestart, OnlyTheSameKeyIsLoggedInToAgain) {
    const RestartCase& c = GetParam();
    kw::test::TempDir dir;
    const std::string firstDb = dir.file("first.db");
    const std::string restartDb = c.sameDatabase ? firstDb : dir.file("other.db");
    const std::string control = dir.file("control");
    KwServerProcess server({"--db", firstDb, "--control", control});
    ASSERT_TRUE(server.running());
    resetLog();
    TestNode alice({server.address()});
    ASSERT_TRUE(alice.started());
    ASSERT_EQ(alice.login("alice", "")->code, 0u);
    const std::size_t callsAfterLogin = alice.recorder().size();

    server.restart({"--db", restartDb, "--control", control});
    ASSERT_TRUE(server.running());

    if (c.sameDatabase) {
        // The restarted server knows nobody: alice online there has logged in again.
        std::string report;
        EXPECT_TRUE(waitForStatus(
            control, [](const std::string& r) { return listedOnline(r, "alice"); }, 20s, report))
            << report;
    } else {
        // Refused twice: once, and again after the backoff.
        EXPECT_TRUE(
            kw::test::waitFor([] { return countLogLines("that the first login saw") >= 2; }, 20s))
            << capturedLog();
        const std::string report = statusReport(control);
        EXPECT_NE(report.find("\nlogins: none\n"), std::string::npos) << report;
        EXPECT_FALSE(listedOnline(report, "alice")) << report;
        // The user name travels only in LoginStart, after the key check: the server never
        // heard it.
        EXPECT_EQ(server.log().find("alice"), std::string::npos) << server.log();
    }
    EXPECT_EQ(alice.recorder().size(), callsAfterLogin)
        << "a login again, or its refusal, is nothing the application is told about";
}

INSTANTIATE_TEST_SUITE_P(Databases, ServerKeyAfterRestart,
                         ::testing::Values(RestartCase{"same_database", true},
                                           RestartCase{"other_database", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
