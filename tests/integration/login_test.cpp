// Logging in: every answer that the server can give, the network failures, the codes that
// ObjectRequest returns at once, and the redirect carried out inside the reply handler.
#include "harness.h"
#include "tests/support/kwserver_process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kw::itest;
using kw::test::KwServerProcess;

TEST(Login, AnonymousUserGetsSuccessWithItsName) {
    KwServerProcess server;
    ASSERT_TRUE(server.running());
    TestNode node({server.address()});
    ASSERT_TRUE(node.started());
    auto reply = node.login("alice", "");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->object, "kwConnectSvr");
    EXPECT_EQ(reply->code, 0u);
    EXPECT_EQ(reply->data, "(User){alice}");
    EXPECT_EQ(reply->extra, "login");
}

struct AccountCase {
    const char* name;
    const char* user;
    const char* password;
    unsigned code;
};

void PrintTo(const AccountCase& c, std::ostream* os) { *os << c.name; }

class AccountLogin : public ::testing::TestWithParam<AccountCase> {};

TEST_P(AccountLogin, Code) {
    const AccountCase& c = GetParam();
    kw::test::TempDir dir;
    std::string db = dir.file("accounts.db");
    std::string out;
    int status = kw::test::runProgram({kw::test::kwserverPath(), "user", "add", "bob", "--db", db},
                                      "correct horse\n", out);
    ASSERT_EQ(status, 0) << out;
    KwServerProcess server({"--db", db});
    ASSERT_TRUE(server.running());
    TestNode node({server.address()});
    ASSERT_TRUE(node.started());
    auto reply = node.login(c.user, c.password);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, c.code);
    EXPECT_EQ(reply->data, std::string("(User){") + c.user + "}");
    // Whatever the outcome, the password appears in no log line.
    if (*c.password) {
        EXPECT_EQ(countLogLines(c.password), 0) << capturedLog();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AccountLogin,
    ::testing::Values(AccountCase{"right password", "bob", "correct horse", 0},
                      AccountCase{"wrong password", "bob", "battery staple", 9},
                      AccountCase{"unknown user with a password", "carol", "whatever", 9},
                      AccountCase{"account user without a password", "bob", "", 9}));

TEST(Login, RefusedAnonymousUserGetsBadUser) {
    KwServerProcess server({"--no-anonymous"});
    TestNode node({server.address()});
    ASSERT_TRUE(node.started());
    auto reply = node.login("dave", "");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, 8u);
}

TEST(Login, ObjectNameTheServerDoesNotServeGetsBadObject) {
    KwServerProcess server;
    NodeOptions o{server.address()};
    o.serverName = "kwTunnelSvr0";
    TestNode node(o);
    ASSERT_TRUE(node.started());
    auto reply = node.login("erin", "");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->object, "kwTunnelSvr0");
    EXPECT_EQ(reply->code, 5u);
}

TEST(Login, NobodyListeningGetsNetworkBeforeTheDeadline) {
    // A port that nothing binds: the ICMP port-unreachable is the answer under test.
    TestNode node({"127.0.0.1:" + std::to_string(freeUdpPort())});
    ASSERT_TRUE(node.started());
    // 11 comes from the ICMP port-unreachable, well before the 10 s timeout would give 12.
    auto reply = node.login("frank", "pw", 8s);
    ASSERT_TRUE(reply.has_value()) << "no reply before the timeout";
    EXPECT_EQ(reply->code, 11u);
}

TEST(Login, UnresolvableHostGetsNetwork) {
    TestNode node({"no-such-host.invalid:7781"});
    ASSERT_TRUE(node.started());
    auto reply = node.login("frank", "", 12s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, 11u);
}

TEST(Login, SilentServerGetsTimeout) {
    // A socket that swallows everything: no answer, no ICMP error.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    TestNode node({"127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
    ASSERT_TRUE(node.started());
    auto reply = node.login("gina", "pw", 14s);
    ::close(fd);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, 12u);
    EXPECT_EQ(reply->data, "(User){gina}");
}

TEST(Login, RequestsThatCanNeverSucceedAreRefusedAtOnce) {
    IKWCPPNode* fresh = kwNewCPPNode();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->RunEvents(0), -1); // never started
    EXPECT_EQ(fresh->ObjectRequest("kwConnectSvr", 32, loginBody("a", "").c_str(), "x"), 6);
    EXPECT_EQ(fresh->AddObject("bob", "KW_CLASS_Peer", "", 0x10000), 0u);
    fresh->Release();

    Recorder rec;
    // A server address where nothing answers: no request refused here can be answered later.
    TestNode node({"127.0.0.1:" + std::to_string(freeUdpPort())}, &rec);
    ASSERT_TRUE(node.started());
    IKWCPPNode* n = node.node();
    EXPECT_EQ(n->ObjectRequest("nobody", 50, pingBody(100).c_str(), "p"), 5);
    EXPECT_EQ(n->ObjectRequest("kwConnectSvr", 50, pingBody(100).c_str(), "p"), 4);
    EXPECT_EQ(n->ObjectRequest("kwConnectSvr", 32, "(User){a", "p"), 2);
    EXPECT_EQ(n->ObjectRequest("kwConnectSvr", 32, "(Pass){x}", "p"), 2);
    EXPECT_EQ(n->ObjectRequest("kwConnectSvr", 32, nullptr, "p"), 2);
    EXPECT_EQ(n->AddObject("bob", "KW_CLASS_Data", "", 0x10000), 0u);
    EXPECT_EQ(n->AddObject("", "KW_CLASS_Peer", "", 0x10000), 0u);
    EXPECT_EQ(n->AddObject("kwConnectSvr", "KW_CLASS_Peer", "", 0x10000), 0u);
    EXPECT_NE(n->AddObject("bob", "KW_CLASS_Peer", "", 0x10000), 0u);
    EXPECT_EQ(n->AddObject("bob", "KW_CLASS_Peer", "", 0x10000), 0u); // exists already
    EXPECT_EQ(n->ObjectRequest("bob", 51, pingBody(100).c_str(), "p"), 4);
    EXPECT_EQ(n->ObjectRequest("bob", 50, "(Size){x}", "p"), 2);
    EXPECT_EQ(n->ObjectRequest("bob", 50, pingBody(100).c_str(), "p"), 10); // never logged in
    n->DeleteObject("bob");
    EXPECT_EQ(n->ObjectRequest("bob", 50, pingBody(100).c_str(), "p"), 5);
    EXPECT_STREQ(n->ReadValue("(A){(B){x\\}y}}", "A.B").CStr(), "x}y");
    EXPECT_STREQ(n->ReadValue("(A){1", "A").CStr(), "");
    EXPECT_STREQ(n->ReadValue(nullptr, nullptr).CStr(), "");
    n->Stop();
    n->Stop(); // idempotent
    EXPECT_EQ(n->ObjectRequest("kwConnectSvr", 32, loginBody("a", "").c_str(), "x"), 6);
    EXPECT_EQ(rec.size(), 0u); // nothing that was refused at once is answered again later
}

TEST(Login, NodesNeedAnInitialisedLibrary) {
    kwCPPClean();
    EXPECT_EQ(kwNewCPPNode(), nullptr);
    ASSERT_NE(kwCPPInitialize(), 0u);
    IKWCPPNode* n = kwNewCPPNode();
    ASSERT_NE(n, nullptr);
    n->Release();
}

TEST(Login, StartRefusesBrokenSettingsWithALogLine) {
    IKWCPPNode* n = kwNewCPPNode();
    ASSERT_NE(n, nullptr);
    Recorder rec;
    n->Handler = &rec;
    n->ServerCfg = "Name=kwConnectSvr;Addr=127.0.0.1";
    EXPECT_EQ(n->Start(0), 0u);
    EXPECT_GE(countLogLines("ServerCfg Addr"), 1) << capturedLog();
    n->Release();
}

// The redirect as the console client does it: inside the login reply of the first node, stop
// and release that node, clean and initialise the library, start a second node, log it in and
// run its events nested on the same thread; then return into the first node's RunEvents.
TEST(Login, RedirectInsideTheReplyHandler) {
    KwServerProcess target;
    KwServerProcess redirector({"--redirect", "kwConnectSvr@" + target.address()});
    ASSERT_TRUE(target.running());
    ASSERT_TRUE(redirector.running());

    IKWCPPNode* first = kwNewCPPNode();
    ASSERT_NE(first, nullptr);
    Recorder firstRec, secondRec;
    std::string redirectData, svrName, svrAddr;
    std::optional<Call> secondLogin;
    int nestedDelivered = -2;

    IKWCPPNode* second = nullptr;
    secondRec.onCall = [&](const Call& c) {
        if (c.isReply && c.extra == "login") {
            secondLogin = c;
            // The second node ends its own RunEvents, as a client that quits would.
            second->Stop();
        }
    };
    firstRec.onCall = [&](const Call& c) {
        if (!c.isReply || c.extra != "login") return;
        redirectData = c.data;
        CKWCPPString param = first->ReadValue(c.data.c_str(), "Param");
        svrName = first->ReadValue(param.CStr(), "Redirect.SvrName").CStr();
        svrAddr = first->ReadValue(param.CStr(), "Redirect.SvrAddr").CStr();
        first->Stop();
        first->Release();
        kwCPPClean();
        kwCPPInitialize();
        second = kwNewCPPNode();
        if (!second) return;
        second->ControlCfg = "LogLevel0=1;LogLevel1=1;LogLevel2=1";
        second->ServerCfg = ("Name=" + svrName + ";Addr=" + svrAddr + ";Digest=1").c_str();
        second->LocalCfg = "Addr=0:0:0:127.0.0.1:0:0";
        second->Handler = &secondRec;
        if (second->Start(0)) {
            second->ObjectRequest(svrName.c_str(), 32, loginBody("hank", "").c_str(), "login");
            nestedDelivered = second->RunEvents(1);
        }
        second->Stop();
        second->Release();
    };

    first->ControlCfg = "LogLevel0=1;LogLevel1=1;LogLevel2=1";
    first->ServerCfg = ("Name=kwConnectSvr;Addr=" + redirector.address() + ";Digest=1").c_str();
    first->LocalCfg = "Addr=0:0:0:127.0.0.1:0:0";
    first->Handler = &firstRec;
    ASSERT_NE(first->Start(0), 0u);
    ASSERT_EQ(first->ObjectRequest("kwConnectSvr", 32, loginBody("hank", "").c_str(), "login"), 0);
    // Returns once the handler has released this node: the first node is gone by then.
    int delivered = first->RunEvents(1);
    EXPECT_EQ(delivered, 1);

    EXPECT_EQ(redirectData, "(User){hank}(Param){(Redirect){(SvrName){kwConnectSvr}(SvrAddr){" +
                                target.address() + "}}}");
    EXPECT_EQ(svrName, "kwConnectSvr");
    EXPECT_EQ(svrAddr, target.address());
    ASSERT_TRUE(secondLogin.has_value());
    EXPECT_EQ(secondLogin->code, 0u);
    EXPECT_EQ(secondLogin->data, "(User){hank}");
    EXPECT_EQ(nestedDelivered, 1);
}

} // namespace

namespace {

// A server where bob has a password account: a second login of bob takes the session over
// (an anonymous login could not take an online name from another node).
std::string accountsWithBob(const kw::test::TempDir& dir) {
    const std::string db = dir.file("accounts.db");
    std::string out;
    EXPECT_EQ(kw::test::runProgram({kw::test::kwserverPath(), "user", "add", "bob", "--db", db},
                                   "bob-secret\n", out),
              0)
        << out;
    return db;
}

std::size_t serverDownCalls(const std::vector<Call>& calls) {
    std::size_t n = 0;
    for (const Call& c : calls)
        if (!c.isReply && c.object == "kwConnectSvr" && c.data.rfind("(Action){0}", 0) == 0) ++n;
    return n;
}

} // namespace

TEST(Login, ReplacedSessionIsToldToTheHandlerOnce) {
    kw::test::TempDir dir;
    KwServerProcess server({"--db", accountsWithBob(dir)});
    TestNode first({server.address()});
    TestNode second({server.address()});
    ASSERT_EQ(first.login("bob", "bob-secret")->code, 0u);
    ASSERT_EQ(second.login("bob", "bob-secret")->code, 0u);

    auto told = first.recorder().waitForAction("kwConnectSvr", "0", 10s);
    ASSERT_TRUE(told.has_value()) << "the replaced node's application was never told";
    EXPECT_EQ(told->code, 0u);
    EXPECT_EQ(told->extra, "kwConnectSvr");
    EXPECT_EQ(told->data.rfind("(Action){0}(Reason){replaced: ", 0), 0u) << told->data;
    // A reply that comes after the notice: by then a repeat would have been queued too.
    ASSERT_EQ(first.login("carol", "")->code, 0u);
    EXPECT_EQ(serverDownCalls(first.recorder().calls()), 1u);
    EXPECT_EQ(serverDownCalls(second.recorder().calls()), 0u) << "the new session was told";
}

TEST(Login, TwoNodesInOneProcessLogUnderTheirOwnNames) {
    KwServerProcess server;
    TestNode alice({server.address()});
    TestNode bob({server.address()});
    ASSERT_EQ(alice.login("alice", "")->code, 0u);
    ASSERT_EQ(bob.login("bob", "")->code, 0u);
    const std::string at = " at " + server.address() + " as ";
    EXPECT_EQ(countLogLines("kwDllNode[alice]: Logged in to kwConnectSvr" + at + "alice"), 1)
        << capturedLog();
    EXPECT_EQ(countLogLines("kwDllNode[bob]: Logged in to kwConnectSvr" + at + "bob"), 1)
        << capturedLog();
    EXPECT_EQ(countLogLines("kwDllNode: "), 0) << "a line that names no node";
}
