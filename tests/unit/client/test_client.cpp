// CDEMOClient: server names, node settings, start and teardown, and the three requests.
#include "client_test.h"

namespace {

using ClientStartTest = ClientTest;

TEST(DemoSvrName, ResolvesTheTwoFixedServerTypes) {
    const struct {
        const char* type;
        const char* name;
    } cases[] = {
        {"", ""},     {"0", "kwConnectSvr"}, {"1", "kwTunnelSvr0"}, {"kwOtherSvr", "kwOtherSvr"},
        {"01", "01"}, {"10", "10"},
    };
    for (const auto& c : cases) EXPECT_STREQ(demoSvrName(c.type).CStr(), c.name) << c.type;
}

struct SettingsCase {
    const char* name;
    const char* type;
    const char* address;
    const char* serverCfg;
    const char* console;
    const char* relayCfg;
};

const SettingsCase kSettingsCases[] = {
    {"tunnel server", "1", "10.0.0.5:7781", "Name=kwTunnelSvr0;Addr=10.0.0.5:7781;Digest=1",
     "SvrIP: 10.0.0.5\n\n", "(Relay0){(Type){0}(Load){0}(Addr){10.0.0.5:443}}"},
    {"connect server", "0", "127.0.0.1:7781", "Name=kwConnectSvr;Addr=127.0.0.1:7781;Digest=1",
     "SvrIP: 127.0.0.1\n\n", "(Relay0){(Type){0}(Load){0}(Addr){127.0.0.1:443}}"},
    {"no colon: the whole address is the host", "0", "myhost",
     "Name=kwConnectSvr;Addr=myhost;Digest=1", "SvrIP: myhost\n\n",
     "(Relay0){(Type){0}(Load){0}(Addr){myhost:443}}"},
    {"several colons: cut at the last", "0", "fe80::1:7781",
     "Name=kwConnectSvr;Addr=fe80::1:7781;Digest=1", "SvrIP: fe80::1\n\n",
     "(Relay0){(Type){0}(Load){0}(Addr){fe80::1:443}}"},
    {"bracketed IPv6", "kwX", "[::1]:7781", "Name=kwX;Addr=[::1]:7781;Digest=1", "SvrIP: [::1]\n\n",
     "(Relay0){(Type){0}(Load){0}(Addr){[::1]:443}}"},
    {"settings characters escaped", "my;svr=x\\", "a;b=c\\d:1",
     "Name=my\\;svr\\=x\\\\;Addr=a\\;b\\=c\\\\d:1;Digest=1", "SvrIP: a;b=c\\d\n\n",
     "(Relay0){(Type){0}(Load){0}(Addr){a;b=c\\\\d:443}}"},
    {"markup characters escaped", "x(y){z}", "h(o){s}t:5", "Name=x(y){z};Addr=h(o){s}t:5;Digest=1",
     "SvrIP: h(o){s}t\n\n", "(Relay0){(Type){0}(Load){0}(Addr){h\\(o\\)\\{s\\}t:443}}"},
};

TEST_F(ClientStartTest, FillsTheNodeSettings) {
    for (const SettingsCase& c : kSettingsCases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fakeplat::reset();
        CDEMOClient* pClient = nullptr;
        std::string out = captureStdout([&] { pClient = demoStart(c.address, "alice", c.type); });
        ASSERT_NE(pClient, nullptr);
        fake::FakeNode* n = fake::node(1);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(pClient->m_pNode, n);
        EXPECT_EQ(n->serverCfg, c.serverCfg);
        EXPECT_EQ(n->relayCfg, c.relayCfg);
        EXPECT_EQ(out, c.console);
        EXPECT_EQ(n->controlCfg, "Type=1;LogLevel0=1;LogLevel1=1;LogLevel2=1;LogLevel3=1;Debug=1");
        EXPECT_EQ(n->nodeCfg, "Type=0;SKTBufSize2=512;P2PTryTime=1;Option=129");
        EXPECT_EQ(n->classCfg, "KW_CLASS_Data:4;");
        EXPECT_EQ(n->localCfg, "Addr=0:0:0:127.0.0.1:0:0");
        EXPECT_EQ(n->handlerAtStart, &pClient->m_NodeProc);
        EXPECT_EQ(pClient->m_NodeProc.m_pOwner, pClient);
        EXPECT_STREQ(pClient->m_sThisUser.CStr(), "alice");
        EXPECT_STREQ(pClient->m_sSvrName.CStr(), demoSvrName(c.type).CStr());
        EXPECT_EQ(fakeplat::traces(),
                  std::vector<std::string>{
                      "sServer name= " + std::string(pClient->m_sSvrName.CStr()) + " \r\n\r\n"});
        // The hook is installed again once the node runs.
        EXPECT_EQ(fake::calls(),
                  (std::vector<std::string>{"kwNewCPPNode->n1", "n1.Start(0)", "kwLogExt"}));
        captureStdout([&] { demoStop(pClient); });
    }
}

TEST_F(ClientStartTest, HostOfMoreThan127CharactersIsRefused) {
    // 127 characters still fit the host field.
    std::string fits = std::string(127, 'h') + ":7781";
    CDEMOClient* pClient = nullptr;
    std::string out = captureStdout([&] { pClient = demoStart(fits.c_str(), "alice", "0"); });
    ASSERT_NE(pClient, nullptr);
    EXPECT_EQ(out, "SvrIP: " + std::string(127, 'h') + "\n\n");
    captureStdout([&] { demoStop(pClient); });

    fake::reset();
    fakeplat::reset();
    std::string tooLong = std::string(128, 'h') + ":7781";
    out = captureStdout([&] { pClient = demoStart(tooLong.c_str(), "alice", "0"); });
    EXPECT_EQ(pClient, nullptr);
    const std::string refusal =
        "Server host too long (at most 127 characters), the node is not started\n";
    EXPECT_EQ(out, refusal);
    EXPECT_EQ(fakeplat::traces(),
              (std::vector<std::string>{"sServer name= kwConnectSvr \r\n\r\n", refusal + "\r\n"}));
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{"kwNewCPPNode->n1", "n1.Release"}));
}

struct StartFailureCase {
    const char* name;
    bool newNodeFails;
    const char* type;
    unsigned startResult;
    std::vector<std::string> calls;
    std::vector<std::string> traces;
    std::string console;
};

TEST_F(ClientStartTest, FailuresLeaveNothingBehind) {
    const StartFailureCase cases[] = {
        {"no node from the library", true, "0", 1, {"kwNewCPPNode->null"}, {}, ""},
        {"empty server name", false, "", 1, {"kwNewCPPNode->n1", "n1.Release"}, {}, ""},
        {"node does not start",
         false,
         "0",
         0,
         {"kwNewCPPNode->n1", "n1.Start(0)", "n1.Release"},
         {"sServer name= kwConnectSvr \r\n\r\n"},
         "SvrIP: 127.0.0.1\n\n"},
    };
    for (const StartFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fakeplat::reset();
        fake::lib().newNodeFails = c.newNodeFails;
        unsigned startResult = c.startResult;
        fake::lib().onNewNode = [startResult](fake::FakeNode& n) { n.startResult = startResult; };
        CDEMOClient* pClient = reinterpret_cast<CDEMOClient*>(1);
        std::string out = captureStdout(
            [&] { pClient = demoStart("127.0.0.1:7781", "alice", c.type); });
        EXPECT_EQ(pClient, nullptr);
        EXPECT_EQ(fake::calls(), c.calls);
        EXPECT_EQ(fakeplat::traces(), c.traces);
        EXPECT_EQ(out, c.console);
    }
}

TEST_F(ClientTest, StopTearsDownOnceInOrder) {
    demoStop(nullptr);
    EXPECT_EQ(calls(), std::vector<std::string>{});

    // A client without a node is only destroyed (ASan would see anything else).
    CDEMOClient* pBare = new CDEMOClient();
    demoStop(pBare);
    EXPECT_EQ(calls(), std::vector<std::string>{});

    CDEMOClient* pClient = startCurrent();
    ASSERT_EQ(demoState().Client(), pClient);
    demoStop(pClient);
    EXPECT_EQ(calls(), (std::vector<std::string>{"n1.Stop", "n1.Release"}));
    EXPECT_EQ(demoState().Client(), nullptr) << "a torn-down client is no longer current";
}

TEST_F(ClientTest, RunHandsTheThreadToTheNode) {
    EXPECT_EQ(demoRun(nullptr), 0);
    CDEMOClient bare;
    EXPECT_EQ(demoRun(&bare), 0);
    CDEMOClient* pClient = startCurrent();
    fake::node(1)->runEventsResult = 7;
    EXPECT_EQ(demoRun(pClient), 7);
    EXPECT_EQ(calls(), std::vector<std::string>{"n1.RunEvents(1)"});
}

struct LoginCase {
    const char* user;
    const char* password;
    const char* body;
};

TEST_F(ClientTest, LoginBodyEscapesUserAndPasswordAndIsNeverShown) {
    const LoginCase cases[] = {
        {"alice", "", "(User){alice}(Pass){}(Param){}"},
        {"alice", "s3cret", "(User){alice}(Pass){s3cret}(Param){}"},
        {"a(b){c}\\", "p)w{x", "(User){a\\(b\\)\\{c\\}\\\\}(Pass){p\\)w\\{x}(Param){}"},
        {"eve", "x}(User){mallory", "(User){eve}(Pass){x\\}\\(User\\)\\{mallory}(Param){}"},
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.body);
        fake::reset();
        fakeplat::reset();
        CDEMOClient* pClient = startCurrent(c.user);
        std::string out = captureStdout([&] { demoLogin(pClient, CKWCPPString(c.password)); });
        EXPECT_EQ(calls(), std::vector<std::string>{"n1.ObjectRequest(kwConnectSvr,32," +
                                                    std::string(c.body) + ",demoLogin)"});
        // The fake reads the body back as the library would: the structure is intact.
        EXPECT_EQ(fake::readMarkup(c.body, "User"), c.user);
        EXPECT_EQ(fake::readMarkup(c.body, "Pass"), c.password);
        EXPECT_EQ(out, "");
        EXPECT_EQ(fakeplat::traces(), std::vector<std::string>{});
        demoStop(demoState().TakeClient());
    }
}

TEST_F(ClientTest, PingWithoutCalledPartySendsNothing) {
    CDEMOClient* pClient = startCurrent();
    std::string out = captureStdout([&] { demoPing(pClient); });
    EXPECT_EQ(out, "demoPing return because m_sCallerd is null \n");
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(ClientTest, PingReportsOnlyAPositiveRefusal) {
    const struct {
        int result;
        const char* console;
        std::vector<std::string> traces;
    } cases[] = {
        {0, "", {}},
        {-1, "", {}},
        {5,
         "demoPing obj:bob ObjectRequest fail iErr=5\n",
         {"demoPing obj:bob ObjectRequest fail iErr =5\n\r\n"}},
        {10,
         "demoPing obj:bob ObjectRequest fail iErr=10\n",
         {"demoPing obj:bob ObjectRequest fail iErr =10\n\r\n"}},
    };
    CDEMOClient* pClient = startCurrent();
    demoState().SetCallerd("bob");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        fake::clearCalls();
        fakeplat::reset();
        fake::node(1)->objectRequestResult = c.result;
        std::string out = captureStdout([&] { demoPing(pClient); });
        EXPECT_EQ(calls(),
                  std::vector<std::string>{
                      "n1.ObjectRequest(bob,50,(Size){32}(Prio){2}(Timeout){3000}(Param){},"
                      "demoPing)"});
        EXPECT_EQ(out, c.console);
        EXPECT_EQ(fakeplat::traces(), c.traces);
    }
}

TEST_F(ClientTest, AddAndDeletePeerObjectOfTheCalledParty) {
    CDEMOClient* pClient = startCurrent();
    unsigned added = 1;
    std::string out = captureStdout([&] { added = demoAddPeer(pClient); });
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(demoDelPeer(pClient), -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(calls(), std::vector<std::string>{});

    demoState().SetCallerd("bob");
    out = captureStdout([&] { added = demoAddPeer(pClient); });
    EXPECT_EQ(added, 1u);
    EXPECT_EQ(out, "Add bob obj suceess\n");
    EXPECT_EQ(fakeplat::traces(), std::vector<std::string>{"Add bob obj suceess\n\r\n"});

    fakeplat::reset();
    fake::node(1)->addObjectResult = 0;
    out = captureStdout([&] { added = demoAddPeer(pClient); });
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(out, "Add bob obj failed\n");
    EXPECT_EQ(fakeplat::traces(), std::vector<std::string>{"Add bob obj failed\n\r\n"});

    EXPECT_EQ(demoDelPeer(pClient), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"n1.AddObject(bob,KW_CLASS_Peer,,65536)",
                                                 "n1.AddObject(bob,KW_CLASS_Peer,,65536)",
                                                 "n1.DeleteObject(bob)"}));
}

} // namespace
