// Event routing: the login and ping routes over the whole code table, the connected
// notification, and the redirect with its limit.
#include <algorithm>

#include "client_test.h"
#include "routing.h"

namespace {

const char* const kCodeNames[] = {"",          "System error", "BadParam", "BadClass", "BadMethod",
                                  "BadObject", "BadStatus",    "BadFile",  "BadUser",  "BadPass",
                                  "NoLogin",   "Network",      "Timeout"};

// The lines each route prints for a code: 0..12 from the table, nothing above.
std::string loginLine(unsigned code) {
    if (code == 0) return "OnReply: selfId Login success\r\n";
    if (code > 12) return "";
    return std::string("OnReply: selfId Login error is ") + kCodeNames[code] + "\r\n";
}

std::string pingLine(unsigned code) {
    if (code == 0 || code > 12) return "";
    return std::string("OnReply: ping error is ") + kCodeNames[code] + "\r\n";
}

const std::string kPingRequest =
    "n1.ObjectRequest(bob,50,(Size){32}(Prio){2}(Timeout){3000}(Param){},demoPing)";

class RoutingTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        demoState().m_sUser = "alice";
        demoState().m_sPass = "pw";
        demoState().SetCallerd("bob");
        m_pClient = startCurrent();
    }
    int reply(const char* obj, unsigned code, const char* data, const char* param) {
        int r = -100;
        m_console += captureStdout([&] { r = OnReply(m_pClient, obj, code, data, param); });
        return r;
    }
    int ext(const char* obj, unsigned method, const char* data, const char* peer) {
        int r = -100;
        m_console += captureStdout(
            [&] { r = OnExtRequest(m_pClient, obj, method, data, 0, peer); });
        return r;
    }
    void clearAll() {
        m_console.clear();
        fake::clearCalls();
        fakeplat::reset();
    }
    CDEMOClient* m_pClient = nullptr;
    std::string m_console;
};

TEST_F(RoutingTest, CodeTableDrivesTheLoginAndThePingRoute) {
    for (unsigned code = 0; code <= 13; ++code) {
        SCOPED_TRACE(code);
        clearAll();
        EXPECT_EQ(reply("kwConnectSvr", code, "(User){alice}", "demoLogin"), 1);
        EXPECT_EQ(m_console,
                  " OnReply come in, lpszObj=kwConnectSvr, uErrCode=" + std::to_string(code) +
                      ", lpszData=(User){alice}, lpszParam=demoLogin. sThisUser=alice\n" +
                      loginLine(code) + "Add bob obj suceess\n");
        EXPECT_EQ(fakeplat::traces(),
                  (std::vector<std::string>{
                      " OnReply come in, lpszObj=kwConnectSvr, uErrCode=" + std::to_string(code) +
                          ", lpszData=(User){alice}, lpszParam=demoLogin. sThisUser=alice\n\r\n",
                      "Add bob obj suceess\n\r\n"}));
        EXPECT_EQ(calls(), std::vector<std::string>{"n1.AddObject(bob,KW_CLASS_Peer,,65536)"});

        clearAll();
        EXPECT_EQ(reply("bob", code, "(RTT){25.104}(Path){direct}(Seq){3}", "demoPing"), 1);
        if (code == 0) {
            EXPECT_EQ(m_console, "Callerd =bob   Round trip time = 25.104 ms\r\n");
            EXPECT_EQ(fakeplat::traces(), std::vector<std::string>{
                                              "Callerd =bob  Round trip time = 25.104 ms\r\n\r\n"});
        } else {
            EXPECT_EQ(m_console, pingLine(code));
            EXPECT_EQ(fakeplat::traces(),
                      std::vector<std::string>{"demoPing fail uErrCode=" + std::to_string(code) +
                                               "\r\n\r\n"});
        }
        EXPECT_EQ(fakeplat::sleeps(), std::vector<unsigned>{1000});
        EXPECT_EQ(calls(), std::vector<std::string>{kPingRequest});
    }
}

TEST_F(RoutingTest, PingRouteWithTheSwitchOffOrAnotherParamEndsTheChain) {
    for (unsigned code : {0u, 11u, 13u}) {
        SCOPED_TRACE(code);
        clearAll();
        demoState().m_iPing = 0;
        EXPECT_EQ(reply("bob", code, "(RTT){1.5}", "demoPing"), 0);
        EXPECT_EQ(m_console, pingLine(code));
        demoState().m_iPing = 1;
        EXPECT_EQ(reply("bob", code, "(RTT){1.5}", "somethingElse"), 1);
        EXPECT_EQ(m_console, pingLine(code) + pingLine(code));
        EXPECT_EQ(fakeplat::traces(), std::vector<std::string>{});
        EXPECT_EQ(fakeplat::sleeps(), std::vector<unsigned>{});
        EXPECT_EQ(calls(), std::vector<std::string>{});
    }
}

TEST_F(RoutingTest, LoginRouteIgnoresOtherParamsAndStopsWithoutANode) {
    EXPECT_EQ(reply("kwConnectSvr", 0, "", "demoPing"), 1);
    EXPECT_EQ(m_console, "");

    IKWCPPNode* pNode = m_pClient->m_pNode;
    m_pClient->m_pNode = nullptr;
    EXPECT_EQ(reply("kwConnectSvr", 9, "", "demoLogin"), 0);
    m_pClient->m_pNode = pNode;
    EXPECT_EQ(m_console,
              " OnReply come in, lpszObj=kwConnectSvr, uErrCode=9, lpszData=, "
              "lpszParam=demoLogin. sThisUser=alice\n"
              "OnReply: selfId Login error is BadPass\r\n");
    EXPECT_EQ(calls(), std::vector<std::string>{});

    clearAll();
    m_pClient->m_pNode = nullptr;
    EXPECT_EQ(reply("bob", 0, "(RTT){1}", "demoPing"), 0);
    m_pClient->m_pNode = pNode;
    EXPECT_EQ(m_console, "");
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(RoutingTest, OtherObjectsAreIgnoredAndTheServerNameWins) {
    EXPECT_EQ(reply("carol", 0, "(RTT){1}", "demoPing"), 1);
    EXPECT_EQ(m_console, "");
    EXPECT_EQ(calls(), std::vector<std::string>{});

    // A called party named like the server object: its replies take the login route.
    demoState().SetCallerd("kwConnectSvr");
    EXPECT_EQ(reply("kwConnectSvr", 0, "(RTT){1}", "demoPing"), 1);
    EXPECT_EQ(m_console, "");
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(RoutingTest, ParamWithoutACompleteRedirectOnlyAddsThePeer) {
    // clang-format off
    const struct {
        const char* name;
        const char* data;
        std::vector<std::string> traces;
        std::string console;
    } cases[] = {
        {"no Redirect in Param", "(User){alice}(Param){(Other){1}}",
         {"iStartPos=-1\r\n\r\n", "Add bob obj suceess\n\r\n"}, "Add bob obj suceess\n"},
        {"name missing", "(Param){(Redirect){(SvrAddr){10.1.2.3:7000}}}",
         {" need Redirect and new ServerAddr=10.1.2.3:7000 ,new ServerName =\r\n\r\n",
          "Add bob obj suceess\n\r\n"},
         " need Redirect and new ServerAddr=10.1.2.3:7000 ,new ServerName =\r\nAdd bob obj suceess\n"},
        {"address missing", "(Param){(Redirect){(SvrName){kwX}}}",
         {" need Redirect and new ServerAddr= ,new ServerName =kwX\r\n\r\n",
          "Add bob obj suceess\n\r\n"},
         " need Redirect and new ServerAddr= ,new ServerName =kwX\r\nAdd bob obj suceess\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearAll();
        EXPECT_EQ(reply("kwConnectSvr", 0, c.data, "demoLogin"), 1);
        std::vector<std::string> traces = fakeplat::traces();
        ASSERT_FALSE(traces.empty());
        traces.erase(traces.begin()); // the come-in line
        EXPECT_EQ(traces, c.traces);
        std::string head = " OnReply come in, lpszObj=kwConnectSvr, uErrCode=0, lpszData=" +
                           std::string(c.data) + ", lpszParam=demoLogin. sThisUser=alice\n" +
                           "OnReply: selfId Login success\r\n";
        EXPECT_EQ(m_console, head + c.console);
        EXPECT_EQ(calls(), std::vector<std::string>{"n1.AddObject(bob,KW_CLASS_Peer,,65536)"});
        EXPECT_EQ(demoState().Client(), m_pClient);
    }
}

// What the server sent is printed with its control characters and its bytes that are not UTF-8
// written as \xNN: no colour, no title, no line of its own; valid UTF-8 prints as it came.
TEST_F(RoutingTest, ARedirectsControlCharactersArePrintedEscaped) {
    const std::string data =
        "(Param){(Redirect){(SvrName){kw\x1b]0;t\x07\r\nCallerd =bob\xc2\x9b\xff"
        "\xc3\xa9}}}";
    const std::string shown =
        "(Param){(Redirect){(SvrName){kw\\x1b]0;t\\x07\\x0d\\x0aCallerd "
        "=bob\\xc2\\x9b\\xff\xc3\xa9}}}";
    EXPECT_EQ(reply("kwConnectSvr", 0, data.c_str(), "demoLogin"), 1);
    EXPECT_EQ(m_console, " OnReply come in, lpszObj=kwConnectSvr, uErrCode=0, lpszData=" + shown +
                             ", lpszParam=demoLogin. sThisUser=alice\n"
                             "OnReply: selfId Login success\r\n"
                             " need Redirect and new ServerAddr= ,new ServerName =kw\\x1b]0;t"
                             "\\x07\\x0d\\x0aCallerd =bob\\xc2\\x9b\\xff\xc3\xa9\r\n"
                             "Add bob obj suceess\n");
}

TEST_F(RoutingTest, ConnectedNotificationStartsPingingOnlyForTheCalledParty) {
    const char* up = "(Action){1}(Path){direct}(Addr){127.0.0.1:40000}";
    // clang-format off
    const struct {
        const char* name;
        const char* obj;
        unsigned method;
        const char* data;
        const char* peer;
        int ping;
        std::vector<std::string> traces;
        std::string console;
        bool pinged;
    } cases[] = {
        {"called party connected", "bob", 0, up, "bob", 1, {" sAction=1 , m_sCallerd=bob \r\n\r\n"},
         " OnExtRequest:connect bob success,start PING\r\n", true},
        {"the switch is not consulted", "bob", 0, up, "bob", 0,
         {" sAction=1 , m_sCallerd=bob \r\n\r\n"}, " OnExtRequest:connect bob success,start PING\r\n",
         true},
        {"another peer is only traced", "bob", 0, up, "mallory", 1,
         {" sAction=1 , m_sCallerd=bob \r\n\r\n"}, "", false},
        {"path down is only traced", "bob", 0, "(Action){0}", "bob", 1,
         {" sAction=0 , m_sCallerd=bob \r\n\r\n"}, "", false},
        {"another method", "bob", 1, up, "bob", 1, {}, "", false},
        {"another object", "carol", 0, up, "carol", 1, {}, "", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearAll();
        demoState().m_iPing = c.ping;
        EXPECT_EQ(ext(c.obj, c.method, c.data, c.peer), 0);
        EXPECT_EQ(fakeplat::traces(), c.traces);
        EXPECT_EQ(m_console, c.console);
        EXPECT_EQ(calls(),
                  c.pinged ? std::vector<std::string>{kPingRequest} : std::vector<std::string>{});
        EXPECT_EQ(fakeplat::sleeps(),
                  c.pinged ? std::vector<unsigned>{500} : std::vector<unsigned>{});
    }
}

const char* const kRedirectData =
    "(User){alice}(Param){(Redirect){(SvrName){1}(SvrAddr){10.1.2.3:7000}}}";

TEST_F(RoutingTest, RedirectReplacesTheClientAndRunsTheNewOneInsideTheReply) {
    // The new node's life: its own login reply arrives, which creates the peer object there.
    fake::lib().onNewNode = [](fake::FakeNode& n) {
        n.onRunEvents = [](fake::FakeNode& self) {
            self.Handler->OnReply("kwTunnelSvr0", 0, "(User){alice}", "demoLogin");
        };
    };
    EXPECT_EQ(reply("kwConnectSvr", 0, kRedirectData, "demoLogin"), 1);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "n1.Stop", "n1.Release", "kwCPPClean", "kwLogExt", "kwCPPInitialize",
                           "kwNewCPPNode->n2", "n2.Start(0)", "kwLogExt",
                           "n2.ObjectRequest(kwTunnelSvr0,32,(User){alice}(Pass){pw}(Param){},"
                           "demoLogin)",
                           "n2.RunEvents(1)", "n2.AddObject(bob,KW_CLASS_Peer,,65536)", "n2.Stop",
                           "n2.Release"}));
    ASSERT_NE(fake::node(2), nullptr);
    EXPECT_EQ(fake::node(2)->serverCfg, "Name=kwTunnelSvr0;Addr=10.1.2.3:7000;Digest=1");
    EXPECT_STREQ(demoState().m_sRedirectName.CStr(), "1");
    EXPECT_STREQ(demoState().m_sRedirectAddr.CStr(), "10.1.2.3:7000");
    EXPECT_EQ(demoState().Client(), nullptr) << "the redirect tore down the client it started";
    const std::string expected =
        std::string(" OnReply come in, lpszObj=kwConnectSvr, uErrCode=0, lpszData=") +
        kRedirectData +
        ", lpszParam=demoLogin. sThisUser=alice\n"
        "OnReply: selfId Login success\r\n"
        " need Redirect and new ServerAddr=10.1.2.3:7000 ,new ServerName =1\r\n"
        "SvrIP: 10.1.2.3\n\n"
        " OnReply come in, lpszObj=kwTunnelSvr0, uErrCode=0, lpszData=(User){alice}, "
        "lpszParam=demoLogin. sThisUser=alice\n"
        "OnReply: selfId Login success\r\n"
        "Add bob obj suceess\n";
    EXPECT_EQ(m_console, expected);
    m_pClient = nullptr; // torn down by the redirect
}

TEST_F(RoutingTest, RedirectChainIsCutAfterTheLimit) {
    // Every server redirects again.
    fake::lib().onNewNode = [](fake::FakeNode& n) {
        n.onRunEvents = [](fake::FakeNode& self) {
            self.Handler->OnReply("kwTunnelSvr0", 0, kRedirectData, "demoLogin");
        };
    };
    EXPECT_EQ(reply("kwConnectSvr", 0, kRedirectData, "demoLogin"), 1);
    const int nodes = 1 + kDemoMaxRedirects;
    EXPECT_EQ(fake::nodeCount(), nodes);
    std::vector<std::string> all = calls();
    for (int i = 1; i <= nodes; ++i) {
        std::vector<std::string> own = callsOf(all, "n" + std::to_string(i));
        ASSERT_GE(own.size(), 2u);
        EXPECT_EQ(own[own.size() - 2], "Stop") << i;
        EXPECT_EQ(own.back(), "Release") << i;
        EXPECT_EQ(std::count(own.begin(), own.end(), "Release"), 1) << i;
        // Only the last one, whose redirect is not followed, adds the peer object.
        EXPECT_EQ(std::count(own.begin(), own.end(), "AddObject(bob,KW_CLASS_Peer,,65536)"),
                  i == nodes ? 1 : 0)
            << i;
    }
    const std::string limit =
        " Redirect not followed: the login was already redirected 4 times in a row\r\n";
    std::size_t at = m_console.find(limit);
    ASSERT_NE(at, std::string::npos) << m_console;
    EXPECT_EQ(m_console.find(limit, at + 1), std::string::npos);
    EXPECT_EQ(m_console.substr(at + limit.size()), "Add bob obj suceess\n");
    std::vector<std::string> traces = fakeplat::traces();
    EXPECT_EQ(std::count(traces.begin(), traces.end(), limit + "\r\n"), 1);
    EXPECT_EQ(demoState().Client(), nullptr);
    m_pClient = nullptr;
}

TEST_F(RoutingTest, RedirectWhoseLibraryDoesNotComeBackLeavesNoClient) {
    fake::lib().initResults = {0};
    EXPECT_EQ(reply("kwConnectSvr", 0, kRedirectData, "demoLogin"), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"n1.Stop", "n1.Release", "kwCPPClean", "kwLogExt",
                                                 "kwCPPInitialize"}));
    EXPECT_EQ(demoState().Client(), nullptr);
    m_pClient = nullptr;
}

TEST_F(RoutingTest, RedirectWhoseNewNodeDoesNotStartCleansUp) {
    fake::lib().onNewNode = [](fake::FakeNode& n) { n.startResult = 0; };
    EXPECT_EQ(reply("kwConnectSvr", 0, kRedirectData, "demoLogin"), 1);
    EXPECT_EQ(calls(), (std::vector<std::string>{"n1.Stop", "n1.Release", "kwCPPClean", "kwLogExt",
                                                 "kwCPPInitialize", "kwNewCPPNode->n2",
                                                 "n2.Start(0)", "n2.Release", "kwCPPClean"}));
    EXPECT_EQ(demoState().Client(), nullptr);
    m_pClient = nullptr;
}

} // namespace
