// The front: real nodes (the node library) log in to `kwserver --front`, follow its redirect to
// the member it picked, and meet nodes on the other members; accounts made by the account
// commands log in on every member.
#include "harness.h"
#include "tests/cluster/cluster_test.h"
#include "tests/cluster/members.h"

#include "server/cluster/subjects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <sys/wait.h>

namespace kw::test {
namespace {

using namespace kw::itest;
using namespace std::chrono_literals;

// The front knows every member that `members` started.
void waitUntilTheFrontHearsAll(ClusterMembers& members) {
    ASSERT_TRUE(members.frontHearsAll()) << members.frontStatus() << members.allLogs();
}

struct Redirect {
    unsigned code = 0;
    std::string name, address; // from (Param){(Redirect){(SvrName){..}(SvrAddr){..}}}
};

// A node logs in at the front as the console client does and reports where it was sent.
std::optional<Redirect> askTheFront(const std::string& front, const std::string& user,
                                    const std::string& object = "kwConnectSvr") {
    NodeOptions options{front};
    options.serverName = object;
    TestNode node(options);
    auto reply = node.login(user, "");
    if (!reply) return std::nullopt;
    Redirect r;
    r.code = reply->code;
    CKWCPPString param = node.node()->ReadValue(reply->data.c_str(), "Param");
    r.name = node.node()->ReadValue(param.CStr(), "Redirect.SvrName").CStr();
    r.address = node.node()->ReadValue(param.CStr(), "Redirect.SvrAddr").CStr();
    return r;
}

TEST(Front, FiftyNodesAreSpreadOverTheMembersAndEveryPairPings) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 3);
    members.startFront();
    ASSERT_NO_FATAL_FAILURE(waitUntilTheFrontHearsAll(members));

    constexpr int kNodes = 50;
    std::map<std::string, int> perMember;
    std::vector<std::unique_ptr<TestNode>> nodes;
    for (int i = 0; i < kNodes; ++i) {
        const std::string user = "n" + std::to_string(i);
        auto sent = askTheFront(members.front()->address(), user);
        ASSERT_TRUE(sent) << user << " got no answer from the front\n" << members.allLogs();
        ASSERT_EQ(sent->code, 0u) << user << "\n" << members.front()->log();
        ASSERT_EQ(sent->name, "kwConnectSvr");
        ++perMember[sent->address];
        nodes.push_back(std::make_unique<TestNode>(NodeOptions{sent->address}));
        auto login = nodes.back()->login(user, "");
        ASSERT_TRUE(login && login->code == 0u) << user << " at " << sent->address;
    }
    for (int i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(ClusterMembers::name(i));
        EXPECT_GE(perMember[members.address(i)], 1);
        EXPECT_LE(perMember[members.address(i)], kNodes / 2);
    }
    int total = 0;
    for (const auto& [address, count] : perMember) total += count;
    EXPECT_EQ(total, kNodes) << "a redirect named an address that is no member's";
    // The log is written by the front's own writer thread, a moment after the answer.
    waitFor([&] { return countOf(members.front()->log(), "(member m") >= kNodes; }, 5s);
    EXPECT_EQ(countOf(members.front()->log(), "(member m"), kNodes) << members.front()->log();

    // Pairs (n0, n1), (n2, n3), ... ask for each other, all at once; each pings the other.
    for (int i = 0; i < kNodes; ++i) {
        const std::string peer = "n" + std::to_string(i ^ 1);
        ASSERT_NE(nodes[i]->node()->AddObject(peer.c_str(), "KW_CLASS_Peer", "", 0x10000), 0u);
    }
    for (int i = 0; i < kNodes; ++i) {
        const std::string peer = "n" + std::to_string(i ^ 1);
        auto up = nodes[i]->recorder().waitForAction(peer, "1", 20s);
        ASSERT_TRUE(up) << "n" << i << " never reached " << peer << "\n" << members.allLogs();
        const std::string param = "ping-" + std::to_string(i);
        ASSERT_EQ(nodes[i]->ping(peer, param, 2000), 0);
    }
    for (int i = 0; i < kNodes; ++i) {
        auto reply = nodes[i]->recorder().waitForReply("ping-" + std::to_string(i), 5s);
        ASSERT_TRUE(reply) << "n" << i << " got no ping answer";
        EXPECT_EQ(reply->code, 0u) << "n" << i << ": " << reply->data;
    }
}

TEST(Front, MembersSendTheirUsersToMembersOnlyNotToFronts) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 3);
    TestNode alice({members.address(0)});
    ASSERT_EQ(alice.login("alice", "")->code, 0u);
    asio::io_context io;
    auto bus = memberBus(io, nats);
    std::vector<std::string> pushedTo;
    ASSERT_NE(bus->subscribe("kw.presence.state.>",
                             [&](const server::cluster::BusMessage& m) {
                                 pushedTo.push_back(m.subject);
                             }),
              0u);
    ASSERT_TRUE(bus->flush(5s));

    members.startFront({"--member", "front"});
    ASSERT_TRUE(members.waitForStatus(
        0, memberLine("front", members.front()->address(), true) + ", a front", 10s))
        << members.status(0);
    // m1 sends alice to a member that comes back; a push to the front would have left m1 first.
    members.restart(1);
    ASSERT_TRUE(runUntil(io, [&] {
        return std::count(pushedTo.begin(), pushedTo.end(),
                          server::cluster::directedSubject("kw.presence.state", "m2", "m1")) > 0;
    })) << members.allLogs();
    EXPECT_EQ(std::count(pushedTo.begin(), pushedTo.end(),
                         server::cluster::directedSubject("kw.presence.state", "front", "m1")),
              0);
}

TEST(Front, RefusesWithBadStatusWhileNoMemberIsLive) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 1);
    members.startFront();
    ASSERT_NO_FATAL_FAILURE(waitUntilTheFrontHearsAll(members));
    const std::string front = members.front()->address();

    auto sent = askTheFront(front, "alice");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->code, 0u);
    EXPECT_EQ(sent->address, members.address(0));
    // An object that neither the front nor its members serve.
    auto other = askTheFront(front, "alice", "kwOtherSvr");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->code, 5u);
    EXPECT_EQ(other->address, "");

    members.stop(0);
    ASSERT_TRUE(members.waitForFrontStatus(memberLine("m1", members.address(0), false), 10s))
        << members.frontStatus() << members.allLogs();
    auto none = askTheFront(front, "bob");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->code, 6u);
    EXPECT_EQ(none->address, "");
    EXPECT_TRUE(members.waitForFrontStatus("refused, no member with room: 1", 10s))
        << members.frontStatus();

    members.restart(0);
    ASSERT_TRUE(members.waitForFrontStatus(memberLine("m1", members.address(0), true), 10s))
        << members.frontStatus() << members.allLogs();
    auto again = askTheFront(front, "bob");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, 0u);
    EXPECT_EQ(again->address, members.address(0));
}

TEST(Front, AFreshFrontHoldsItsFirstLoginsUntilItHasHeardTheMembers) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 3);
    // Twice: a first start, and a restart after SIGKILL, as an operator's would be. Each time
    // three nodes log in at once as soon as the front's port is open, before it can have
    // heard a heartbeat: each is redirected (none refused with BadStatus), one to each member.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 0) {
            members.startFront();
        } else {
            members.front()->kill();
            members.front()->restart(); // on the same port
        }
        const std::string front = members.front()->address();
        std::vector<std::optional<Redirect>> sent(3);
        std::vector<std::thread> logins;
        for (std::size_t i = 0; i < sent.size(); ++i)
            logins.emplace_back([&, i] { sent[i] = askTheFront(front, "u" + std::to_string(i)); });
        for (auto& t : logins) t.join();
        std::set<std::string> to;
        for (const auto& r : sent) {
            ASSERT_TRUE(r) << members.front()->log();
            EXPECT_EQ(r->code, 0u) << members.front()->log();
            to.insert(r->address);
        }
        EXPECT_EQ(to.size(), 3u) << "the first logins all went to the member heard first";
        const std::string report = members.frontStatus();
        EXPECT_NE(report.find("refused, no member with room: 0"), std::string::npos) << report;
        EXPECT_NE(report.find("redirects: m1=1, m2=1, m3=1;"), std::string::npos) << report;
    }
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// One login with a password; its result code, or -1 without an answer.
int loginCode(const std::string& address, const std::string& user, const std::string& password) {
    TestNode node({address});
    auto reply = node.login(user, password);
    return reply ? static_cast<int>(reply->code) : -1;
}

TEST(Front, AccountsFromTheCommandsLogInOnEveryMember) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 3, MemberOptions{.extraArgs = {"--no-anonymous"}});
    // The account commands have a NATS user of their own: the members' may not write.
    const std::vector<std::string> onCluster{"--cluster", nats.url(1), "--cluster-creds",
                                             nats.adminCredentials()};
    auto command = [&](std::vector<std::string> args, const std::string& input) {
        args.insert(args.begin(), kwserverPath());
        std::string output;
        const int code = exitCode(runProgram(args, input, output, 20s));
        EXPECT_EQ(code, 0) << output;
        return output;
    };
    // carol through the account command, dave through an import of a SQLite file.
    std::vector<std::string> add{"user", "add", "carol"};
    add.insert(add.end(), onCluster.begin(), onCluster.end());
    command(add, "carol-secret\n");
    TempDir dir;
    command({"user", "add", "dave", "--db", dir.file("old.db")}, "dave-secret\n");
    std::vector<std::string> import{"user", "import", "--db", dir.file("old.db")};
    import.insert(import.end(), onCluster.begin(), onCluster.end());
    EXPECT_NE(command(import, "").find("1 added"), std::string::npos);

    for (const auto& [user, password] :
         {std::pair{"carol", "carol-secret"}, {"dave", "dave-secret"}}) {
        for (int i = 0; i < members.size(); ++i) {
            SCOPED_TRACE(std::string(user) + " on " + ClusterMembers::name(i));
            // The member's copy follows the bucket at once; a login may still overtake it.
            int code = -1;
            EXPECT_TRUE(
                waitFor([&] { return (code = loginCode(members.address(i), user, password)) == 0; },
                        5s))
                << "code " << code << "\n"
                << members.log(i);
            EXPECT_EQ(loginCode(members.address(i), user, "wrong-secret"), 9);
        }
    }
}

} // namespace
} // namespace kw::test
