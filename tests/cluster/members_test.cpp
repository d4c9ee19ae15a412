// Members that act as one: real kwserver members on a real three-node NATS cluster, real
// nodes (the node library) logging in to different members.
#include "harness.h"
#include "tests/cluster/cluster_test.h"
#include "tests/cluster/members.h"
#include "tests/unit/server/raw_client.h"

#include "proto/messages.h"
#include "server/cluster/subjects.h"
#include "server/presence.h"

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <cstdlib>
#include <thread>

#include <sys/wait.h>

namespace kw::test {
namespace {

using namespace kw::itest;
using namespace std::chrono_literals;

// libnats keeps library-wide threads; closing them at the end keeps leak checkers quiet.
class NatsLibrary : public ::testing::Environment {
public:
    void TearDown() override { nats_CloseAndWait(2000); }
};
const auto* const g_natsLibrary = ::testing::AddGlobalTestEnvironment(new NatsLibrary);

// Both add each other as peers; both see the path up, direct, and ping each other over it.
void connectAndPing(TestNode& a, const std::string& aName, TestNode& b, const std::string& bName,
                    const ClusterMembers& members, std::size_t markA = 0, std::size_t markB = 0) {
    ASSERT_NE(a.node()->AddObject(bName.c_str(), "KW_CLASS_Peer", "", 0x10000), 0u);
    ASSERT_NE(b.node()->AddObject(aName.c_str(), "KW_CLASS_Peer", "", 0x10000), 0u);
    auto upA = a.recorder().waitForAction(bName, "1", 15s, markA);
    ASSERT_TRUE(upA) << aName << " never saw " << bName << "\n" << members.allLogs();
    EXPECT_EQ(upA->data.rfind("(Action){1}(Path){direct}", 0), 0u) << upA->data;
    EXPECT_EQ(upA->extra, bName);
    auto upB = b.recorder().waitForAction(aName, "1", 15s, markB);
    ASSERT_TRUE(upB) << bName << " never saw " << aName << "\n" << members.allLogs();
    EXPECT_EQ(upB->data.rfind("(Action){1}(Path){direct}", 0), 0u) << upB->data;
    for (auto [from, to, tag] : {std::tuple{&a, bName, "a"}, std::tuple{&b, aName, "b"}}) {
        const std::string param = std::string("ping-") + tag + std::to_string(markA + markB);
        auto reply = from->pingOnce(to, param);
        ASSERT_TRUE(reply) << "no answer to " << param;
        EXPECT_EQ(reply->code, 0u) << reply->data;
        EXPECT_NE(reply->data.find("(Path){direct}"), std::string::npos) << reply->data;
        EXPECT_GT(rttOf(reply->data), 0.0) << reply->data;
    }
}

// The notices "(Action){0}" about the server object.
std::size_t serverDownCalls(const std::vector<Call>& calls) {
    std::size_t n = 0;
    for (const auto& c : calls)
        if (!c.isReply && c.object == "kwConnectSvr" && c.data.rfind("(Action){0}", 0) == 0) ++n;
    return n;
}

// Member i's link to NATS is up again after its first loss.
bool rejoined(const ClusterMembers& members, int i, std::chrono::milliseconds deadline) {
    // libnats counts a reconnect once it is connected again.
    return members.waitForStatus(i, ", 1 reconnects", deadline) &&
           members.status(i).find("NATS connected to ") != std::string::npos;
}

// A NATS cluster, three members, and alice on m1 and bob on m2, logged in.
struct AliceAndBob {
    AliceAndBob() {
        EXPECT_EQ(alice.login("alice", "")->code, 0u);
        EXPECT_EQ(bob.login("bob", "")->code, 0u);
    }
    NatsCluster nats{3};
    ClusterMembers members{nats, 3};
    TestNode alice{{members.address(0)}};
    TestNode bob{{members.address(1)}};
};

TEST(ClusterStart, RefusesWhatItCannotUseWithAClearLine) {
    setenv("KWSERVER_CONFIG", "/dev/null", 1); // only the arguments count
    TempDir dir;
    const std::string creds = dir.file("creds");
    const std::string unreachable = "nats://127.0.0.1:" + std::to_string(unusedPort());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"--cluster", unreachable}, 3, "cluster mode:"},
        {{"--cluster", "http://127.0.0.1:4222"}, 2, "--cluster"},
        {{"--cluster", unreachable, "--cluster-creds", dir.file("missing")}, 2, "missing"},
        {{"--member", "m1"}, 2, "need --cluster"},
        {{"--cluster", unreachable, "--member", "m..1"}, 2, "a member name must"},
        {{"--cluster", unreachable, "--front", "--member", ".front"}, 2, "a front's name must"},
        {{"--cluster", unreachable, "--cluster-heartbeat-ms", "10"}, 2, "cluster-heartbeat-ms"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{kwserverPath(), "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string output;
        const int status = runProgram(argv, "", output, 20s);
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args.back() << ": " << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
}

TEST(Members, UsersOnDifferentMembersConnectAndWaitForEachOther) {
    KW_NEEDS_NATS_SERVER();
    AliceAndBob pair;
    auto& [nats, members, alice, bob] = pair;
    connectAndPing(alice, "alice", bob, "bob", members);
    // The introduction went across the members, over the bus.
    EXPECT_TRUE(members.waitForStatus(0, "intro=", 5s) || members.waitForStatus(1, "intro=", 5s))
        << members.status(0) << members.status(1);

    // carol is offline when alice asks for her, then logs in on the third member.
    const std::size_t mark = alice.recorder().size();
    ASSERT_NE(alice.node()->AddObject("carol", "KW_CLASS_Peer", "", 0x10000), 0u);
    // alice's Connect leaves at once over loopback; carol's handshake and login take longer.
    TestNode carol({members.address(2)});
    ASSERT_EQ(carol.login("carol", "")->code, 0u);
    auto up = alice.recorder().waitForAction("carol", "1", 15s, mark);
    ASSERT_TRUE(up) << "alice was never introduced to carol\n" << members.allLogs();
    EXPECT_EQ(up->data.rfind("(Action){1}(Path){direct}", 0), 0u) << up->data;
    auto reply = alice.pingOnce("carol", "to-carol");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 0u) << reply->data;
}

TEST(Members, SecondLoginOnAnotherMemberReplacesTheFirst) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    addAccounts(nats, {{"alice", "alice-secret"}});
    ClusterMembers members(nats, 3);
    TestNode first({members.address(0)});
    TestNode second({members.address(1)});
    ASSERT_EQ(first.login("alice", "alice-secret")->code, 0u);
    ASSERT_EQ(second.login("alice", "alice-secret")->code, 0u);

    auto told = first.recorder().waitForAction("kwConnectSvr", "0", 10s);
    ASSERT_TRUE(told) << "the first node was never told\n" << members.allLogs();
    EXPECT_EQ(told->data.rfind("(Action){0}(Reason){replaced: ", 0), 0u) << told->data;
    EXPECT_TRUE(members.waitForLog(0, "replaced alice", 5s)) << members.log(0);
    // A reply after the notice: by then a repeated Replaced would have arrived too.
    ASSERT_EQ(first.login("carol", "")->code, 0u);
    EXPECT_EQ(serverDownCalls(first.recorder().calls()), 1u);
    EXPECT_EQ(serverDownCalls(second.recorder().calls()), 0u) << "the new session was told";
    EXPECT_EQ(countOf(members.log(1), "replaced alice"), 0) << members.log(1);

    // Without a password nothing proves that a node is the one online elsewhere. Once m3
    // knows eve is online on m1 (dave, on m3, has been introduced to her), another node's
    // anonymous login as eve on m3 is refused, as one server refuses it.
    TestNode eve({members.address(0)});
    TestNode dave({members.address(2)});
    ASSERT_EQ(dave.login("dave", "")->code, 0u);
    ASSERT_NE(dave.node()->AddObject("eve", "KW_CLASS_Peer", "", 0x10000), 0u);
    ASSERT_EQ(eve.login("eve", "")->code, 0u);
    ASSERT_TRUE(dave.recorder().waitForAction("eve", "1", 15s)) << members.allLogs();
    TestNode otherEve({members.address(2)});
    auto refused = otherEve.login("eve", "");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 8u) << refused->data;
    auto reply = dave.pingOnce("eve", "eve-still-there");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 0u) << reply->data;
}

TEST(Members, SameNodeOnAnotherMemberResumesSilently) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 3);
    auto portOf = [&](int i) { return std::stoi(members.address(i).substr(10)); };
    constexpr std::uint64_t kNode = 0x5eed0001;
    UdpSocket firstSocket, secondSocket, otherSocket;
    RawSession first(firstSocket, portOf(0));
    ASSERT_TRUE(first.handshake());
    ASSERT_EQ(first.login("alice", "", "kwConnectSvr", {}, kNode).result->code, 0u);
    RawSession second(secondSocket, portOf(1));
    ASSERT_TRUE(second.handshake());
    // m2 may not have heard of alice yet; either way the later login wins, and quietly.
    ASSERT_EQ(second.login("alice", "", "kwConnectSvr", {}, kNode).result->code, 0u);
    ASSERT_TRUE(members.waitForLog(0, "resumed alice on member m2", 5s)) << members.allLogs();
    EXPECT_FALSE(first.receiveType(proto::MessageType::Replaced, 300ms))
        << "the node was told Replaced";
    EXPECT_EQ(countOf(members.log(0), "replaced alice"), 0) << members.log(0);
    // Still one user online, on m2: another node cannot take the name on any member.
    for (int i : {0, 2}) {
        RawSession other(otherSocket, portOf(i));
        ASSERT_TRUE(other.handshake());
        EXPECT_EQ(other.login("alice", "", "kwConnectSvr", {}, kNode + 1).result->code, 8u)
            << members.name(i);
    }
}

// The next Intro, acknowledged as a node does, so that its member stops resending it.
std::optional<proto::Intro> nextIntro(RawSession& s, std::chrono::milliseconds deadline) {
    auto payload = s.receiveType(proto::MessageType::Intro, deadline);
    proto::Intro intro;
    if (!payload || !proto::decode(*payload, intro)) return std::nullopt;
    s.send(proto::encode(proto::IntroAck{intro.introId}));
    return intro;
}

TEST(Members, ResumeOnTheSameMemberKeepsItsPairsAcrossMembers) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 3);
    auto portOf = [&](int i) { return std::stoi(members.address(i).substr(10)); };
    constexpr std::uint64_t kNode = 0x5eed0002;
    UdpSocket bobSocket, firstSocket, secondSocket, carolSocket;
    RawSession bob(bobSocket, portOf(1));
    ASSERT_TRUE(bob.handshake());
    ASSERT_EQ(bob.login("bob", "").result->code, 0u);
    for (const char* user : {"alice", "carol"}) {
        bob.send(proto::encode(proto::Connect{user, true}));
        ASSERT_TRUE(bob.receiveType(proto::MessageType::ConnectAck)) << user;
    }
    RawSession first(firstSocket, portOf(0));
    ASSERT_TRUE(first.handshake());
    ASSERT_EQ(first.login("alice", "", "kwConnectSvr", {}, kNode).result->code, 0u);
    auto intro = nextIntro(bob, 10s);
    ASSERT_TRUE(intro) << "bob was never introduced to alice\n" << members.allLogs();
    EXPECT_EQ(intro->user, "alice");

    // Past the rate limit of introductions, so that only the kept pair holds a second one back.
    std::this_thread::sleep_for(server::kIntroRateLimit + 200ms);
    RawSession second(secondSocket, portOf(0));
    ASSERT_TRUE(second.handshake());
    ASSERT_EQ(second.login("alice", "", "kwConnectSvr", {}, kNode).result->code, 0u);
    ASSERT_TRUE(members.waitForLog(0, "resumed alice at", 5s)) << members.log(0);
    // m1 announces carol after alice's new session, and the bus keeps one publisher's order:
    // an introduction to alice again would reach bob first.
    RawSession carol(carolSocket, portOf(0));
    ASSERT_TRUE(carol.handshake());
    ASSERT_EQ(carol.login("carol", "").result->code, 0u);
    intro = nextIntro(bob, 10s);
    ASSERT_TRUE(intro) << "bob was never introduced to carol\n" << members.allLogs();
    EXPECT_EQ(intro->user, "carol") << "the resumed session was introduced again";
    EXPECT_EQ(countOf(members.log(0), "resumed alice"), 1) << members.log(0);
}

TEST(Members, AKilledMemberGoesOfflineWithinTheBoundAndADirectPathOutlivesIt) {
    KW_NEEDS_NATS_SERVER();
    AliceAndBob pair;
    auto& [nats, members, alice, bob] = pair;
    connectAndPing(alice, "alice", bob, "bob", members);

    const std::size_t mark = alice.recorder().size();
    const auto killed = std::chrono::steady_clock::now();
    members.kill(1);
    ASSERT_TRUE(
        members.waitForStatus(0, memberLine("m2", members.address(1), false), members.bound() + 1s))
        << members.status(0) << members.log(0);
    const auto offlineAfter = std::chrono::steady_clock::now() - killed;
    // Its last beat left up to one interval before the kill: three missed beats are at least
    // two intervals after it.
    EXPECT_GE(offlineAfter, 2 * 200ms) << "declared down before it missed its heartbeats";
    // m1 tells alice that bob went offline; the direct path between them never needed the
    // member, answers its probe, and stays, with its pings.
    ASSERT_TRUE(kw::test::waitFor(
        [&] { return countLogLines("The server says bob went offline; the path") >= 1; }, 5s))
        << capturedLog();
    int answered = 0;
    for (int i = 0; i < 10; ++i)
        if (auto reply = alice.pingOnce("bob", "after-kill-" + std::to_string(i), 300);
            reply && reply->code == 0)
            ++answered;
    EXPECT_EQ(answered, 10) << "the direct path went down with the member";
    EXPECT_FALSE(alice.recorder().waitForAction("bob", "0", 1ms, mark))
        << "alice was told bob went offline, though the path to bob answers";

    // bob's node logs in again by itself at a member that m2 listed (failover_test.cpp), with
    // its node id: the path carries on, and alice is told nothing.
    ASSERT_TRUE(kw::test::waitFor(
        [&] {
            const std::string text = "  bob (anonymous) at ";
            return members.status(0).find(text) != std::string::npos ||
                   members.status(2).find(text) != std::string::npos;
        },
        15s))
        << members.allLogs();
    auto reply = alice.pingOnce("bob", "after-failover");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 0u) << reply->data;
    EXPECT_FALSE(alice.recorder().waitForAction("bob", "0", 1ms, mark));
}

TEST(Members, LoginsAndIntroductionsGoOnWhenANatsNodeDies) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 3);
    TestNode bob({members.address(1)});
    ASSERT_EQ(bob.login("bob", "")->code, 0u);
    nats.kill(1); // the node that m2 is connected to
    ASSERT_TRUE(rejoined(members, 1, 15s)) << members.status(1) << members.log(1);
    // bob logged in before; alice and carol after, on the other members.
    TestNode alice({members.address(0)});
    TestNode carol({members.address(2)});
    ASSERT_EQ(alice.login("alice", "")->code, 0u);
    ASSERT_EQ(carol.login("carol", "")->code, 0u);
    connectAndPing(alice, "alice", bob, "bob", members);
    connectAndPing(carol, "carol", bob, "bob", members, 0, bob.recorder().size());
    EXPECT_EQ(countOf(members.log(0), "cluster: member m2 is down"), 0) << members.log(0);
}

TEST(Members, WithoutNatsAMemberServesItsOwnUsersAndRejoinsByItself) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(1);
    ClusterMembers members(nats, 2);
    nats.kill(0);
    ASSERT_TRUE(members.waitForStatus(0, "NATS link down", 10s)) << members.log(0);
    TestNode alice({members.address(0)});
    TestNode carol({members.address(0)});
    ASSERT_EQ(alice.login("alice", "")->code, 0u);
    ASSERT_EQ(carol.login("carol", "")->code, 0u);
    connectAndPing(alice, "alice", carol, "carol", members);

    std::string why;
    ASSERT_TRUE(nats.restart(0, why)) << why;
    for (int i : {0, 1}) ASSERT_TRUE(rejoined(members, i, 10s)) << members.allLogs();
    // alice logged in while the bus was gone: the other member learns of her after the rejoin.
    TestNode bob({members.address(1)});
    ASSERT_EQ(bob.login("bob", "")->code, 0u);
    connectAndPing(bob, "bob", alice, "alice", members, 0, alice.recorder().size());
    EXPECT_EQ(countOf(members.log(0), "lost the link to NATS"), 1) << members.log(0);
}

TEST(Members, MalformedAndForgedBusMessagesAreDroppedAndCounted) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 2);
    TestNode alice({members.address(0)});
    ASSERT_EQ(alice.login("alice", "")->code, 0u);
    asio::io_context io;
    auto bus = memberBus(io, nats);
    // 616c696365 is "alice" in hex; the sealed key below was sealed for nobody.
    const std::string forged =
        "v=1 id=0123456789abcdef from=m2 initiator=6576 "
        "responder=616c696365 endpoints=127.0.0.1:9 sealed=" +
        std::string(96, 'a');
    for (auto [subject, body] : std::vector<std::pair<std::string, std::string>>{
             {"kw.presence.online.m2", "garbage"},
             {"kw.presence.offline.m2", "v=1 member=m2 user=zz session=1"},
             {server::cluster::directedSubject("kw.intro", "m1", "m2"), "v=1 id=0123 from=m2"},
             {server::cluster::directedSubject("kw.intro", "m1", "m2"), forged},
             {server::cluster::directedSubject("kw.presence.state", "m1", "m2"),
              std::string(600000, 'x')},
         })
        ASSERT_TRUE(bus->publish(subject, body));
    ASSERT_TRUE(bus->flush(2s));
    for (const char* line : {"dropped a malformed presence message (1 so far)",
                             "dropped a malformed presence message (2 so far)",
                             "dropped a malformed introduction message",
                             "did not open with its key", "dropped a malformed state message"})
        EXPECT_TRUE(members.waitForLog(0, line, 5s)) << line << "\n" << members.log(0);
    // alice was never introduced to anyone, and her member still serves.
    EXPECT_EQ(countLogLines("Introduced to"), 0) << capturedLog();
    TestNode bob({members.address(1)});
    ASSERT_EQ(bob.login("bob", "")->code, 0u);
    connectAndPing(alice, "alice", bob, "bob", members);
}

} // namespace
} // namespace kw::test
