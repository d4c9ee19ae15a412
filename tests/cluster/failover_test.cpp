// A member killed for good: its nodes log in again by themselves at another member or through
// the front, with the keys they hold, and their users are reachable again; the direct paths
// they had carry their pings meanwhile. A server at a listed member's address that proves
// another key than the list gave is refused. Real nats-server cluster, real kwserver members
// and front, real nodes.
#include "harness.h"
#include "tests/cluster/cluster_test.h"
#include "tests/cluster/members.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace kw::test {
namespace {

using namespace kw::itest;
using namespace std::chrono_literals;

// From the kill until the node is logged in elsewhere: its next idle Keepalive (at most 5 s),
// 3 s of them unanswered (1 s where the host reports the port closed, as here), a login; with
// room for a loaded machine.
constexpr auto kFailoverBound = 8s + 4s;

struct Placed {
    std::string user;
    std::unique_ptr<TestNode> node;
    std::string member; // the address it logged in to
};

// Logs in as the console client does: directly at `address`, or at the front and then, with a
// new node of only Name and Addr, at the member the front's redirect names.
Placed place(const std::string& user, const std::string& address, bool throughFront) {
    Placed p{user, nullptr, address};
    if (throughFront) {
        TestNode first({address});
        const auto reply = first.login(user, "");
        if (!reply || reply->code != 0) return p;
        const std::string param = first.node()->ReadValue(reply->data.c_str(), "Param").CStr();
        p.member = first.node()->ReadValue(param.c_str(), "Redirect.SvrAddr").CStr();
    }
    p.node = std::make_unique<TestNode>(NodeOptions{p.member});
    const auto login = p.node->login(user, "");
    if (!login || login->code != 0) p.node.reset();
    return p;
}

// The notices "(Action){0}" about the server object: what a console would print on a lost
// login.
std::size_t serverDownCalls(const std::vector<Call>& calls) {
    std::size_t n = 0;
    for (const auto& c : calls)
        if (!c.isReply && c.object == "kwConnectSvr" && c.data.rfind("(Action){0}", 0) == 0) ++n;
    return n;
}

std::size_t replies(const std::vector<Call>& calls) {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.isReply ? 1 : 0;
    return n;
}

TEST(Failover, NodesOfAKilledMemberLogInElsewhereByThemselvesAndAreReachableAgain) {
    KW_NEEDS_NATS_SERVER();
    struct Way {
        const char* name;
        bool throughFront;
    };
    for (const Way way : {Way{"direct logins", false}, Way{"through the front", true}}) {
        SCOPED_TRACE(way.name);
        NatsCluster nats(3);
        ClusterMembers members(nats, 3);
        KwServerProcess& front = members.startFront();
        for (int i = 0; i < members.size(); ++i)
            ASSERT_TRUE(front.waitForLog("cluster: member " + ClusterMembers::name(i) + " is up"))
                << front.log();

        // Six users; those on the victim's member each have a peer on another member.
        std::vector<Placed> users;
        for (int i = 0; i < 6; ++i) {
            users.push_back(place("u" + std::to_string(i),
                                  way.throughFront ? front.address() : members.address(i % 3),
                                  way.throughFront));
            ASSERT_TRUE(users.back().node) << users.back().user << "\n" << members.allLogs();
        }
        const std::string victimAddress = users[0].member;
        int victim = 0;
        while (members.address(victim) != victimAddress) ++victim;
        const int other = (victim + 1) % 3;
        std::vector<Placed*> stranded;
        std::vector<std::unique_ptr<TestNode>> peers;
        for (auto& u : users) {
            if (u.member != victimAddress) continue;
            stranded.push_back(&u);
            peers.push_back(std::make_unique<TestNode>(NodeOptions{members.address(other)}));
            const std::string peer = "peer-" + u.user;
            ASSERT_EQ(peers.back()->login(peer, "")->code, 0u);
            ASSERT_NE(peers.back()->node()->AddObject(u.user.c_str(), "KW_CLASS_Peer", "", 0x10000),
                      0u);
            ASSERT_NE(u.node->node()->AddObject(peer.c_str(), "KW_CLASS_Peer", "", 0x10000), 0u);
            ASSERT_TRUE(peers.back()->recorder().waitForAction(u.user, "1", 15s))
                << u.user << "\n"
                << members.allLogs();
        }
        ASSERT_FALSE(stranded.empty());
        std::vector<std::size_t> repliesBefore;
        for (Placed* u : stranded) repliesBefore.push_back(replies(u->node->recorder().calls()));

        const auto killed = std::chrono::steady_clock::now();
        members.kill(victim);
        // A node on a surviving member asks for each stranded user: it is introduced once the
        // user has logged in again elsewhere.
        std::vector<std::unique_ptr<TestNode>> watchers;
        for (Placed* u : stranded) {
            watchers.push_back(std::make_unique<TestNode>(NodeOptions{members.address(other)}));
            ASSERT_EQ(watchers.back()->login("watch-" + u->user, "")->code, 0u);
            ASSERT_NE(watchers.back()->node()->AddObject(u->user.c_str(), "KW_CLASS_Peer", "",
                                                         0x10000),
                      0u);
        }
        for (std::size_t i = 0; i < stranded.size(); ++i) {
            const std::string& user = stranded[i]->user;
            const auto left = kFailoverBound - (std::chrono::steady_clock::now() - killed);
            const auto up = watchers[i]->recorder().waitForAction(
                user, "1", std::chrono::duration_cast<std::chrono::milliseconds>(left));
            ASSERT_TRUE(up) << user << " was not reachable again within the bound\n"
                            << members.allLogs() << capturedLog();
            const auto reply = watchers[i]->pingOnce(user, "after-failover-" + user);
            ASSERT_TRUE(reply) << user;
            EXPECT_EQ(reply->code, 0u) << reply->data;
            // The path from before never needed the member.
            const auto before = peers[i]->pingOnce(user, "old-path-" + user);
            ASSERT_TRUE(before) << user;
            EXPECT_EQ(before->code, 0u) << before->data;
            // What a console would print: no reply it did not ask for, no lost login.
            const auto calls = stranded[i]->node->recorder().calls();
            EXPECT_EQ(replies(calls), repliesBefore[i]) << user;
            EXPECT_EQ(serverDownCalls(calls), 0u) << user;
        }
        std::printf(
            "[ failover ] %s: %zu nodes of the killed member reachable again %.2f s "
            "after the kill\n",
            way.name, stranded.size(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    }
}

TEST(Failover, AServerAtAListedMembersAddressThatProvesAnotherKeyIsRefused) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 2);
    TestNode alice({members.address(0)});
    ASSERT_EQ(alice.login("alice", "")->code, 0u);
    ASSERT_TRUE(waitFor([] { return countLogLines("The server lists 2 members") >= 1; }, 5s))
        << capturedLog();

    // m2 dies and a server with a key of its own takes its port; then m1 dies too.
    const int m2Port = std::stoi(members.address(1).substr(10));
    members.kill(1);
    auto impostor = std::make_unique<KwServerProcess>(std::vector<std::string>{}, m2Port);
    members.kill(0);
    ASSERT_TRUE(
        waitFor([] { return countLogLines("that this node's cluster gave for member m2") >= 1; },
                kFailoverBound))
        << capturedLog();
    EXPECT_EQ(countOf(impostor->log(), "login alice"), 0) << impostor->log();

    // The real m2, with its key, on the same port: alice logs in there by itself.
    impostor.reset();
    members.restart(1);
    EXPECT_TRUE(members.waitForLog(1, "login alice", 25s)) << members.allLogs() << capturedLog();
}

} // namespace
} // namespace kw::test
