// The cluster under faults, as operators meet them: a member stopped (SIGSTOP) past the
// membership bound and continued, with real members on a real three-node NATS cluster and
// real nodes.
#include "harness.h"
#include "tests/cluster/cluster_test.h"
#include "tests/cluster/members.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include <signal.h>
#include <sys/wait.h>

namespace kw::test {
namespace {

using namespace kw::itest;
using namespace std::chrono_literals;

// m2 beats every 200 ms, m1 and m3 every 1.5 s: m1 and m3 declare a stopped m2 down within
// about 0.7 s, while m2, continued 1 s later, still counts them as live (4.5 s bound). So m2
// has missed nobody and would send nobody its users by itself: the members that saw it come
// back must ask it. A stop past every bound (both sides declare the other down) is the case
// that worked before: each side then pushes its users to the one that came back.
TEST(Recovery, AMemberContinuedAfterAStopIsAskedForItsUsersByTheOthers) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 3,
                           MemberOptions{.heartbeats = {1500ms, 200ms, 1500ms}, .extraArgs = {}});
    TestNode bob({members.address(1)});
    ASSERT_EQ(bob.login("bob", "")->code, 0u);

    const pid_t m2 = members.process(1).pid();
    ASSERT_EQ(::kill(m2, SIGSTOP), 0);
    for (int i : {0, 2})
        ASSERT_TRUE(members.waitForStatus(i, memberLine("m2", members.address(1), false), 5s))
            << members.allLogs();
    // Users on m1 and m3 ask for bob while his member is stopped: their members hold the
    // watch, as for any offline user.
    struct Watcher {
        int member;
        std::string name;
        std::unique_ptr<TestNode> node;
    };
    std::vector<Watcher> watchers;
    watchers.push_back({0, "dave", nullptr});
    watchers.push_back({2, "gus", nullptr});
    for (auto& w : watchers) {
        w.node = std::make_unique<TestNode>(NodeOptions{members.address(w.member)});
        ASSERT_EQ(w.node->login(w.name, "")->code, 0u);
        ASSERT_NE(w.node->node()->AddObject("bob", "KW_CLASS_Peer", "", 0x10000), 0u);
    }
    const auto continued = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(m2, SIGCONT), 0);
    for (auto& w : watchers) {
        auto up = w.node->recorder().waitForAction("bob", "1", 5s);
        ASSERT_TRUE(up) << w.name << " was never introduced to bob after m2 continued\n"
                        << members.allLogs();
        EXPECT_EQ(up->data.rfind("(Action){1}(Path){direct}", 0), 0u) << up->data;
        std::printf("%s reached bob %.0f ms after SIGCONT\n", w.name.c_str(),
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              continued)
                        .count());
    }
    const std::string report = members.status(1);
    EXPECT_EQ(countOf(report, " down,"), 0) << "m2 missed the others: not this case\n" << report;
    for (auto& w : watchers) {
        auto reply = w.node->pingOnce("bob", "after-stop");
        ASSERT_TRUE(reply) << w.name;
        EXPECT_EQ(reply->code, 0u) << w.name << ": " << reply->data;
    }
}

// SIGTERM ends a member at once, whether NATS answers or not: with NATS, after its goodbye
// (the others drop it at once); without, after nothing that waits for NATS. A member that
// still waited would be killed at the stop's deadline, which its exit status shows.
TEST(Recovery, AMemberExitsOnSigtermAlsoWhileNatsIsDown) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(1);
    ClusterMembers members(nats, 3);
    TestNode alice({members.address(1)});
    ASSERT_EQ(alice.login("alice", "")->code, 0u);
    struct Case {
        int member;
        bool natsUp;
    };
    for (const Case c : {Case{2, true}, Case{1, false}}) {
        SCOPED_TRACE(ClusterMembers::name(c.member) + (c.natsUp ? " with NATS" : " without NATS"));
        if (!c.natsUp) {
            nats.kill(0);
            ASSERT_TRUE(members.waitForStatus(c.member, "NATS link down", 10s))
                << members.log(c.member);
        }
        const int status = members.process(c.member).stop(2s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                                   << members.log(c.member);
        if (c.natsUp) {
            EXPECT_TRUE(members.waitForStatus(0, memberLine("m3", members.address(2), false), 5s))
                << members.status(0);
        }
    }
}

std::string metricsUrlOf(const KwServerProcess& server) {
    const std::string key = "metrics for Prometheus on ";
    if (!server.waitForLog(key)) return {};
    const std::string log = server.log();
    const auto start = log.find(key) + key.size();
    return log.substr(start, log.find('\n', start) - start);
}

std::string scrape(const std::string& url) {
    std::string page;
    const int rc = runProgram({"/usr/bin/curl", "-sS", "--max-time", "5", url}, "", page, 10s);
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0 ? page : std::string();
}

// What an operator sees of the cluster: m1's status report and its /metrics follow bob's
// login on m2, m2's death and a front's redirect.
TEST(Visible, StatusAndMetricsShowTheMembersTheLinkAndRemotePresence) {
    KW_NEEDS_NATS_SERVER();
    if (!std::filesystem::exists("/usr/bin/curl")) {
        if (std::getenv("CI")) FAIL() << "needs curl";
        GTEST_SKIP() << "needs curl (apt-get install curl)";
    }
    NatsCluster nats(3);
    ClusterMembers members(nats, 2, MemberOptions{.extraArgs = {"--metrics", "127.0.0.1:0"}});
    members.startFront({"--member", "front", "--metrics", "127.0.0.1:0"});
    ASSERT_TRUE(members.frontHearsAll()) << members.frontStatus();
    const std::string m1 = metricsUrlOf(members.process(0));
    const std::string front = metricsUrlOf(*members.front());
    ASSERT_FALSE(m1.empty() || front.empty()) << members.allLogs();
    TestNode bob({members.address(1)});
    ASSERT_EQ(bob.login("bob", "")->code, 0u);
    TestNode viaFront({members.front()->address()});
    ASSERT_EQ(viaFront.login("carol", "")->code, 0u); // the redirect, which the node reports

    const std::string m2 = "member=\"m2\"";
    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> status;     // in m1's report
        std::vector<std::string> metrics;    // lines of m1's page
        std::vector<std::string> notMetrics; // m1's page has none of these
    };
    const std::vector<Step> steps{
        {"bob online on m2",
         [] {},
         {"cluster: member m1, NATS connected to nats://127.0.0.1:",
          memberLine("m2", members.address(1), true) + ", 1 of 10000 sessions",
          "users online on other members: 1 (m2=1)"},
         {"kwserver_cluster_nats_connected 1", "kwserver_cluster_remote_users{" + m2 + "} 1",
          "kwserver_cluster_member_up{address=\"" + members.address(1) + "\"," + m2 + "} 1",
          "kwserver_cluster_member_sessions{" + m2 + "} 1",
          "kwserver_cluster_bus_messages_total{direction=\"in\",kind=\"online\"} 1"},
         {}},
        {"m2 killed",
         [&] { members.kill(1); },
         {memberLine("m2", members.address(1), false), "users online on other members: 0"},
         {"kwserver_cluster_member_up{address=\"" + members.address(1) + "\"," + m2 + "} 0"},
         {"kwserver_cluster_remote_users{" + m2, "kwserver_cluster_member_sessions{" + m2}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        std::string report, page;
        const bool shown = waitFor(
            [&] {
                report = members.status(0);
                page = scrape(m1);
                for (const auto& text : step.status)
                    if (report.find(text) == std::string::npos) return false;
                for (const auto& line : step.metrics)
                    if (page.find("\n" + line + "\n") == std::string::npos) return false;
                for (const auto& text : step.notMetrics)
                    if (page.find(text) != std::string::npos) return false;
                return true;
            },
            members.bound() + 5s);
        EXPECT_TRUE(shown) << report << "\n" << page;
    }
    const std::string frontPage = scrape(front);
    EXPECT_NE(frontPage.find("kwserver_cluster_redirects_total{member=\"m1\"} 1\n"),
              std::string::npos)
        << frontPage;
    EXPECT_NE(frontPage.find("kwserver_cluster_refused_no_member_total 0\n"), std::string::npos)
        << frontPage;
}

} // namespace
} // namespace kw::test
