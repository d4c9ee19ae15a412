// What an operator sees of a running server with real nodes logged in: `kwserver status` over
// the control socket, and the same counters scraped over loopback HTTP for Prometheus.
#include "harness.h"
#include "tests/support/kwserver_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

    std::string response, body;
    const bool counted = kw::test::waitFor(
        [&] {
            // -D -: the response head first, then the page.
            const int rc = kw::test::runProgram({curl, "-sS", "-D", "-", "--max-time", "5", url},
                                                "", response, 10s);
            const auto end = response.find("\r\n\r\n");
            body = end == std::string::npos ? "" : response.substr(end + 4);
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
    // The text format as Prometheus expects it, with our families only.
    EXPECT_NE(response.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos)
        << response;
    EXPECT_NE(body.find("\nkwserver_build_info{version=\"" KW_VERSION "\"} 1\n"), std::string::npos)
        << body;
    for (const char* noise : {"exposer_", "NaN", "Nan", "nan"})
        EXPECT_EQ(body.find(noise), std::string::npos) << noise << "\n" << body;
    const std::string promtool = "/usr/bin/promtool";
    ASSERT_TRUE(std::filesystem::exists(promtool)) << "needs promtool: run scripts/setup";
    std::string lint;
    EXPECT_EQ(exitCode(kw::test::runProgram({promtool, "check", "metrics"}, body, lint, 30s)), 0)
        << lint << body;
    alice.shutdown();
    astray.shutdown();
    // civetweb's thread has read what the I/O thread wrote: under TSan a race would end
    // the server with a report and a non-zero status here.
    EXPECT_EQ(exitCode(server.stop()), 0) << server.log();
}

TEST(OperatorView, AMetricsPortInUseIsNamedAndEndsTheServer) {
    // A listening TCP socket of our own holds the port.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    std::string output;
    const int status = kw::test::runProgram({kw::test::kwserverPath(), "--listen", "127.0.0.1:0",
                                             "--metrics", taken},
                                            "", output);
    ::close(holder);
    EXPECT_EQ(exitCode(status), 1) << output;
    EXPECT_NE(output.find("error kwserver: cannot listen on " + taken +
                          " for metrics: Address already in use\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("CivetServer"), std::string::npos) << output;
}

} // namespace
