// What an operator sees of a running server with real nodes logged in: `kwserver status` over
// the control socket, and the same counters scraped over loopback HTTP for Prometheus.
#include "harness.h"
#include "tests/support/kwserver_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <sys/wait.h>

namespace {

using namespace kw::itest;
using kw::test::KwServerProcess;
using kw::test::TempDir;

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(OperatorView, StatusListsTheNodesOnlineAndCountsLoginsByCode) {
    TempDir dir;
    const std::string control = dir.file("control");
    KwServerProcess server({"--control", control});
    TestNode alice({server.address()});
    TestNode bob({server.address()});
    TestNode astray({server.address(), "elsewhere"});
    ASSERT_TRUE(alice.started() && bob.started() && astray.started());
    ASSERT_EQ(alice.login("alice", "").value_or(Call{}).code, 0u);
    ASSERT_EQ(bob.login("bob", "").value_or(Call{}).code, 0u);
    auto refused = astray.login("carol", "");
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->code, 5u);

    std::string output;
    ASSERT_EQ(serverStatus(control, output), 0) << output;
    EXPECT_NE(output.find("online users: 2\n"), std::string::npos) << output;
    static const std::regex user(R"(  (alice|bob) \(anonymous\) at 127\.0\.0\.1:\d+ since )"
                                 R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\n)");
    auto listed = std::distance(std::sregex_iterator(output.begin(), output.end(), user),
                                std::sregex_iterator());
    EXPECT_EQ(listed, 2) << output;
    EXPECT_NE(output.find("2 online"), std::string::npos) << output;
    EXPECT_NE(output.find("code 0 Success=2"), std::string::npos) << output;
    EXPECT_NE(output.find("code 5 BadObject=1"), std::string::npos) << output;
    EXPECT_NE(output.find("\ndropped: "), std::string::npos) << output;

    bob.shutdown(); // logs out
    const bool gone = kw::test::waitFor(
        [&] {
            return serverStatus(control, output) == 0 && output.find(" bob ") == std::string::npos;
        },
        10s);
    EXPECT_TRUE(gone) << output;
    EXPECT_NE(output.find("online users: 1\n  alice "), std::string::npos) << output;
    alice.shutdown();
    astray.shutdown();
    EXPECT_EQ(exitCode(server.stop()), 0) << server.log(); // and no sanitizer report at exit
    EXPECT_FALSE(std::filesystem::exists(control));
}

std::string metricsUrl(const KwServerProcess& server) {
    const std::string key = "metrics for Prometheus on ";
    if (!server.waitForLog(key)) return {};
    const std::string log = server.log();
    const auto start = log.find(key) + key.size();
    return log.substr(start, log.find('\n', start) - start);
}

TEST(OperatorView, MetricsAreScrapedOverLoopbackHttp) {
    const std::string curl = "/usr/bin/curl";
    if (!std::filesystem::exists(curl)) GTEST_SKIP() << "needs curl (apt-get install curl)";
    KwServerProcess server({"--metrics", "127.0.0.1:0"});
    const std::string url = metricsUrl(server);
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << server.log();
    TestNode alice({server.address()});
    ASSERT_TRUE(alice.started());
    ASSERT_EQ(alice.login("alice", "").value_or(Call{}).code, 0u);
    TestNode astray({server.address(), "elsewhere"});
    ASSERT_TRUE(astray.started());
    ASSERT_EQ(astray.login("carol", "").value_or(Call{}).code, 5u);

    std::string body;
    const bool counted = kw::test::waitFor(
        [&] {
            const int rc = kw::test::runProgram({curl, "-sS", "--max-time", "5", url}, "", body,
                                                10s);
            return exitCode(rc) == 0 &&
                   body.find("kwserver_sessions{state=\"online\"} 1\n") != std::string::npos &&
                   body.find("kwserver_logins_total{code=\"0\",result=\"Success\"} 1\n") !=
                       std::string::npos &&
                   body.find("kwserver_logins_total{code=\"5\",result=\"BadObject\"} 1\n") !=
                       std::string::npos;
        },
        10s);
    EXPECT_TRUE(counted) << body;
    EXPECT_NE(body.find("# TYPE kwserver_dropped_datagrams_total counter"), std::string::npos)
        << body;
    alice.shutdown();
    astray.shutdown();
    // The exposer's threads have read what the I/O thread wrote: under TSan a race would end
    // the server with a report and a non-zero status here.
    EXPECT_EQ(exitCode(server.stop()), 0) << server.log();
}

} // namespace
