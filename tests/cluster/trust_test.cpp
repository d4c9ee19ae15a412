// The cluster's trust replayed as an attacker would try it: with a front's or another member's
// NATS credential, forge a heartbeat for a member "evil" at a fake server's address, forge a
// later login of a user online elsewhere, and read the account verifiers.
#include "harness.h"
#include "tests/cluster/cluster_test.h"
#include "tests/cluster/members.h"

#include "server/accounts.h"
#include "server/cluster/accounts_kv.h"
#include "server/cluster/member_table.h"
#include "server/cluster/remote_presence.h"
#include "server/cluster/signing.h"
#include "server/cluster/subjects.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kw::test {
namespace {

using namespace kw::itest;
using namespace server::cluster;
using namespace std::chrono_literals;

std::uint64_t unixMs(std::chrono::system_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

TEST(Trust, ForgedHeartbeatsAndPresenceFromAnotherCredentialAreRefused) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 2);
    KwServerProcess& front = members.startFront();
    ASSERT_TRUE(members.frontHearsAll()) << members.frontStatus() << front.log();
    TestNode dave({members.address(0)});
    ASSERT_EQ(dave.login("dave", "")->code, 0u);

    Heartbeat evil;
    evil.name = "evil";
    evil.boot = "0123456789abcdef";
    evil.seq = 1;
    evil.capacity = 1000000; // the least loaded by far
    evil.interval = 200ms;
    evil.address = "127.0.0.1:9";
    // dave "logs in again" on m2, an hour from now: the later login would win everywhere.
    OnlineEntry later{"m2", "dave", 7, 1, unixMs(std::chrono::system_clock::now() + 1h)};
    const std::string laterLogin = encodeOnline(later);
    later.member = "evil";
    const std::string laterOnEvil = encodeOnline(later);
    Heartbeat impostor = evil;
    impostor.name = "m2";

    struct Case {
        const char* credential; // whose NATS user publishes
        std::string subject, body;
        bool refusedByNats; // else delivered, and dropped by the members
    };
    const Case cases[] = {
        {"front", broadcastSubject(kHeartbeatKind, "evil"), encodeHeartbeat(evil), true},
        {"m2", broadcastSubject(kHeartbeatKind, "evil"), encodeHeartbeat(evil), true},
        {"front", broadcastSubject(kHeartbeatKind, "m2"), encodeHeartbeat(impostor), true},
        {"m2", broadcastSubject(kHeartbeatKind, "m2"), encodeHeartbeat(evil), false},
        {"front", broadcastSubject(kOnlineKind, "m2"), laterLogin, true},
        {"m1", broadcastSubject(kOnlineKind, "m2"), laterLogin, true},
        {"m2", broadcastSubject(kOnlineKind, "m2"), laterOnEvil, false},
        {"m2", directedSubject(kStateKind, "m1", "m2"), laterOnEvil, false},
        {"front", directedSubject(kStateKind, "m1", "m2"), laterLogin, true},
    };
    asio::io_context io;
    int dropped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.credential) + " on " + c.subject);
        auto bus = busWith(io, nats, nats.credentialsOf(c.credential));
        ASSERT_TRUE(bus->publish(c.subject, c.body));
        bus->flush(2s);
        if (c.refusedByNats) {
            // The server refuses it and says so to the sender only.
            EXPECT_TRUE(runUntil(io, [&] {
                return bus->lastError().find("Permissions Violation") != std::string::npos;
            })) << bus->lastError();
        } else {
            ++dropped;
            EXPECT_TRUE(members.waitForLog(0, "that speaks for another member than its sender", 5s,
                                           dropped == 1 ? 1 : 2))
                << members.log(0);
        }
    }
    // Nobody heard of evil, dave is still dave, and the front sends logins to members only.
    // The status lists members declared down or gone too, so evil would show either way.
    for (int i = 0; i < members.size(); ++i) {
        const std::string report = members.status(i);
        EXPECT_NE(report.find("\nmembers: "), std::string::npos) << report;
        EXPECT_EQ(countOf(report, "  evil at "), 0) << report;
        EXPECT_EQ(countOf(members.log(i), "replaced dave"), 0) << members.log(i);
    }
    const std::string frontReport = members.frontStatus();
    EXPECT_NE(frontReport.find("\nmembers: "), std::string::npos) << frontReport;
    EXPECT_EQ(countOf(frontReport, "  evil at "), 0) << frontReport;
    for (int i = 0; i < 3; ++i) {
        TestNode node({front.address()});
        const auto reply = node.login("user" + std::to_string(i), "");
        ASSERT_TRUE(reply);
        const std::string target =
            node.node()
                ->ReadValue(node.node()->ReadValue(reply->data.c_str(), "Param").CStr(),
                            "Redirect.SvrAddr")
                .CStr();
        EXPECT_TRUE(target == members.address(0) || target == members.address(1)) << target;
    }
    TestNode other({members.address(1)});
    EXPECT_EQ(other.login("dave", "")->code, 8u) << "dave must still be online on m1";
}

// A credential that may publish every subject (a NATS node configured with one shared user, or
// a leaked broad one) still cannot speak for a member without its key once the members file
// lists the members' fingerprints.
TEST(Trust, WithTheMembersFileForgeriesWithoutTheMembersKeyAreRefused) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 2, MemberOptions{.extraArgs = {}, .membersFile = true});
    KwServerProcess& front = members.startFront();
    ASSERT_TRUE(members.frontHearsAll()) << members.frontStatus() << front.log();
    TestNode dave({members.address(0)});
    ASSERT_EQ(dave.login("dave", "")->code, 0u);
    // m2 accepted m1's signed announcement: it introduces its own user to dave...
    TestNode watcher({members.address(1)});
    ASSERT_EQ(watcher.login("watcher", "")->code, 0u);
    ASSERT_NE(watcher.node()->AddObject("dave", "KW_CLASS_Peer", "", 0x10000), 0u);
    ASSERT_TRUE(watcher.recorder().waitForAction("dave", "1", 10s)) << members.allLogs();
    // ... and, knowing dave online at m1, refuses a second anonymous dave there.
    TestNode early({members.address(1)});
    ASSERT_EQ(early.login("dave", "")->code, 8u);

    proto::EcKeyPair attacker;
    ASSERT_TRUE(proto::ecGenerate(attacker));
    Heartbeat evil;
    evil.name = "evil";
    evil.boot = "0123456789abcdef";
    evil.seq = 1;
    evil.capacity = 1000000;
    evil.interval = 200ms;
    evil.address = "127.0.0.1:9";
    evil.key = proto::toHex(attacker.pub);
    Heartbeat impostor = evil;
    impostor.name = "m2";
    const OnlineEntry later{"m2", "dave", 7, 1, unixMs(std::chrono::system_clock::now() + 1h)};
    struct Case {
        std::string subject, body, refusal; // refusal: what m1 logs
    };
    const std::string hb = broadcastSubject(kHeartbeatKind, "evil");
    const std::string hbM2 = broadcastSubject(kHeartbeatKind, "m2");
    const std::string online = broadcastSubject(kOnlineKind, "m2");
    const std::string state = directedSubject(kStateKind, "m1", "m2");
    const Case cases[] = {
        {hb, encodeHeartbeat(evil), "refused an unsigned or malformed heartbeat"},
        {hb, signBody(attacker, hb, encodeHeartbeat(evil)),
         "refused a heartbeat of member evil, which the members file does not list"},
        {hbM2, signBody(attacker, hbM2, encodeHeartbeat(impostor)),
         "refused a heartbeat of member m2 that is not signed with the key"},
        {online, signBody(attacker, online, encodeOnline(later)),
         "not signed with member m2's key (1 so far)"},
        {state, signBody(attacker, state, encodeOnline(later)),
         "not signed with member m2's key (2 so far)"},
    };
    asio::io_context io;
    auto bus = memberBus(io, nats);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        ASSERT_TRUE(bus->publish(c.subject, c.body));
        ASSERT_TRUE(bus->flush(2s));
        EXPECT_TRUE(members.waitForLog(0, c.refusal, 5s)) << members.log(0);
    }
    for (int i = 0; i < members.size(); ++i) {
        const std::string report = members.status(i);
        EXPECT_NE(report.find("\nmembers: "), std::string::npos) << report;
        EXPECT_EQ(countOf(report, "  evil at "), 0) << report;
        EXPECT_EQ(countOf(members.log(i), "replaced dave"), 0) << members.log(i);
    }
    const std::string frontReport = members.frontStatus();
    EXPECT_NE(frontReport.find("\nmembers: "), std::string::npos) << frontReport;
    EXPECT_EQ(countOf(frontReport, "  evil at "), 0) << frontReport;
    for (int i = 0; i < 3; ++i) {
        TestNode node({front.address()});
        const auto reply = node.login("user" + std::to_string(i), "");
        ASSERT_TRUE(reply);
        const std::string target =
            node.node()
                ->ReadValue(node.node()->ReadValue(reply->data.c_str(), "Param").CStr(),
                            "Redirect.SvrAddr")
                .CStr();
        EXPECT_TRUE(target == members.address(0) || target == members.address(1)) << target;
    }
    TestNode other({members.address(1)});
    EXPECT_EQ(other.login("dave", "")->code, 8u) << "dave must still be online on m1";
}

struct Followed {
    std::string address, key; // Redirect.SvrAddr and Redirect.Key of the front's answer
    unsigned code = 0;        // the login at that address, as the console client does it
};

// Logs in at the front, then at the address it redirects to with a ServerCfg of only Name and
// Addr, as the console client does.
Followed followTheFront(const std::string& front, const std::string& user) {
    Followed f;
    TestNode first({front});
    const auto reply = first.login(user, "");
    if (!reply) return f;
    const std::string param = first.node()->ReadValue(reply->data.c_str(), "Param").CStr();
    f.address = first.node()->ReadValue(param.c_str(), "Redirect.SvrAddr").CStr();
    f.key = first.node()->ReadValue(param.c_str(), "Redirect.Key").CStr();
    TestNode next({f.address});
    const auto login = next.login(user, "");
    f.code = login ? login->code : 999u;
    return f;
}

TEST(Trust, TheFrontNamesTheMembersKeyAndTheNodeThatFollowsPinsIt) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 1);
    KwServerProcess& front = members.startFront();
    ASSERT_TRUE(members.frontHearsAll()) << members.frontStatus() << front.log();
    const std::string log = members.log(0);
    const auto at = log.find("static key fingerprint ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string fingerprint = log.substr(at + 23, 64);

    const Followed real = followTheFront(front.address(), "erin");
    EXPECT_EQ(real.address, members.address(0));
    EXPECT_EQ(real.key, fingerprint);
    EXPECT_EQ(real.code, 0u) << capturedLog();
    EXPECT_EQ(countLogLines("this node pins " + fingerprint), 1) << capturedLog();

    // A server that is not the member at the address a heartbeat names (published here with a
    // credential that may publish everything, and no members file): the node that follows the
    // redirect finds another key there and does not log in.
    KwServerProcess impostor;
    proto::EcKeyPair claimed;
    ASSERT_TRUE(proto::ecGenerate(claimed));
    Heartbeat fake;
    fake.name = "a9"; // before m1 on a tie
    fake.boot = "0123456789abcdef";
    fake.capacity = 1000000;
    fake.interval = 200ms;
    fake.address = impostor.address();
    fake.key = proto::toHex(claimed.pub);
    asio::io_context io;
    auto bus = memberBus(io, nats);
    const std::string subject = broadcastSubject(kHeartbeatKind, "a9");
    auto beat = [&] {
        ++fake.seq;
        bus->publish(subject, encodeHeartbeat(fake));
        bus->flush(2s);
    };
    beat();
    ASSERT_TRUE(members.waitForFrontStatus(memberLine("a9", fake.address, true), 5s))
        << members.frontStatus() << front.log();
    beat();
    const Followed forged = followTheFront(front.address(), "frank");
    EXPECT_EQ(forged.address, impostor.address());
    EXPECT_EQ(forged.key, proto::toHex(proto::sha256(claimed.pub)));
    EXPECT_NE(forged.code, 0u);
    EXPECT_EQ(countLogLines("which is not the key that ServerCfg Key pins"), 1) << capturedLog();
    EXPECT_EQ(countOf(impostor.log(), "logged in"), 0) << impostor.log();
}

TEST(Trust, VerifiersAreReadableByMembersAndTheAdminOnly) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    addAccounts(nats, {{"alice", "alice-secret"}});
    AccountsKvOptions quick;
    quick.timeout = 1500ms; // a refused request gets no answer: this bounds the wait
    struct Case {
        std::string credentials;
        bool reads, writes;
    };
    const Case cases[] = {
        {nats.adminCredentials(), true, true},
        {nats.credentialsOf("m1"), true, false},
        {nats.credentialsOf("front"), false, false},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credentials);
        auto bus = busWith(io, nats, c.credentials);
        // The bucket's own subject carries every verifier that is written.
        std::vector<BusMessage> seen;
        bus->subscribe("$KV.kw_accounts.>", [&](const BusMessage& m) { seen.push_back(m); });
        std::string error;
        auto kv = AccountsKv::open(*bus, quick, error);
        proto::ScramVerifier v;
        const bool read = kv && kv->find("alice", v) == server::AccountStore::Result::Done;
        EXPECT_EQ(read, c.reads) << error;
        const auto verifier = server::makeVerifier("bob-secret");
        ASSERT_TRUE(verifier);
        const bool wrote = kv && kv->add("bob-" + std::to_string(&c - cases), *verifier) ==
                                     AccountsKv::Result::Done;
        EXPECT_EQ(wrote, c.writes);
        // Another account written now reaches a reader's subscription, never the front's.
        addAccounts(nats, {{"carol-" + std::to_string(&c - cases), "carol-secret"}});
        if (c.reads)
            EXPECT_TRUE(runUntil(io, [&] { return !seen.empty(); }));
        else
            EXPECT_FALSE(runUntil(
                io, [&] { return !seen.empty(); }, 500ms));
    }
}

} // namespace
} // namespace kw::test
