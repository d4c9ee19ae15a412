// The whole program against the fake library: dialogue, defaults, teardown and final wait.
#include "client_test.h"
#include "ctrl.h"

int demoEntry();

namespace {

using fakeplat::endOfInput;
using fakeplat::line;

class EntryTest : public ClientTest {
protected:
    int run(std::vector<fakeplat::Input> input) {
        fakeplat::setInput(std::move(input));
        int r = -1;
        m_console = captureStdout([&] { r = demoEntry(); });
        return r;
    }
    std::string m_console;
};

const std::string kDialogue =
    " Input the velmorra Server type : \r\n"
    "(prompt: 0 is kwConnectSvr,1 is kwTunnelSvr0,0 is default,input realSvrName if need)\r\n"
    "\r\n Input the server address:\r\n"
    "(prompt: default is 127.0.0.1:7781 )\r\n"
    "\r\n Input the Full user name:\r\n"
    "(prompt: _LSN_123 is default)\r\n"
    "\r\n Input the user password:\r\n"
    "(prompt: If you don't need a password, just enter)\r\n"
    "\r\n Input called party user:\r\n"
    "(prompt: The called party directly enters the Enter key. )\r\n"
    "\r\n";

TEST_F(EntryTest, EnterAtEveryPromptTakesTheDefaults) {
    EXPECT_EQ(run({line(""), line(""), line(""), line(""), line(""), line("")}), 0);
    EXPECT_EQ(m_console, kDialogue + "SvrIP: 127.0.0.1\n\n");
    EXPECT_EQ(calls(),
              (std::vector<std::string>{
                  "kwLogExt", "kwCPPInitialize", "kwNewCPPNode->n1", "n1.Start(0)", "kwLogExt",
                  "n1.ObjectRequest(kwConnectSvr,32,(User){_LSN_123}(Pass){}(Param){},"
                  "demoLogin)",
                  "n1.RunEvents(1)", "n1.Stop", "n1.Release", "kwCPPClean"}));
    EXPECT_EQ(fake::node(1)->serverCfg, "Name=kwConnectSvr;Addr=127.0.0.1:7781;Digest=1");
    // Only the password is read without echo; the sixth read is the final wait.
    EXPECT_EQ(fakeplat::readEchoes(), (std::vector<bool>{true, true, true, false, true, true}));
    std::vector<fakeplat::CreatedThread> threads = fakeplat::createdThreads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0].routine, &ThreadProFunc);
    EXPECT_STREQ(demoState().Callerd().CStr(), "");
    EXPECT_STREQ(demoState().m_sUser.CStr(), "_LSN_123");
    EXPECT_EQ(demoState().Client(), nullptr);
}

TEST_F(EntryTest, TypedSettingsAreTrimmedAndUsed) {
    EXPECT_EQ(run({line(" \t1 \t"), line(" 10.0.0.5:7000 "), line("alice"), line(" pw "),
                   line("bob"), endOfInput()}),
              0);
    EXPECT_EQ(fake::node(1)->serverCfg, "Name=kwTunnelSvr0;Addr=10.0.0.5:7000;Digest=1");
    std::vector<std::string> own = callsOf(calls(), "n1");
    ASSERT_GE(own.size(), 2u);
    EXPECT_EQ(own[1], "ObjectRequest(kwTunnelSvr0,32,(User){alice}(Pass){pw}(Param){},demoLogin)");
    EXPECT_STREQ(demoState().Callerd().CStr(), "bob");
    EXPECT_STREQ(demoState().m_sPass.CStr(), "pw");
}

TEST_F(EntryTest, PasswordNeverReachesConsoleOrTrace) {
    fake::lib().onNewNode = [](fake::FakeNode& n) {
        n.onRunEvents = [](fake::FakeNode& self) {
            self.Handler->OnReply("kwConnectSvr", 9, "(User){alice}", "demoLogin");
        };
    };
    run({line(""), line(""), line("alice"), line("Zq7-secret-Zq7"), line("bob"), line("")});
    EXPECT_NE(m_console.find("OnReply: selfId Login error is BadPass\r\n"), std::string::npos);
    EXPECT_EQ(m_console.find("Zq7"), std::string::npos);
    for (const std::string& trace : fakeplat::traces())
        EXPECT_EQ(trace.find("Zq7"), std::string::npos) << trace;
}

TEST_F(EntryTest, LibraryThatCannotStartEndsAtOnceWithoutWaiting) {
    fake::lib().initResult = 0;
    EXPECT_EQ(run({line(""), line(""), line(""), line(""), line(""), line("left")}), 0);
    EXPECT_EQ(m_console, kDialogue);
    EXPECT_EQ(calls(), (std::vector<std::string>{"kwLogExt", "kwCPPInitialize"}));
    EXPECT_EQ(fakeplat::inputLeft(), 1u) << "no final wait";
}

TEST_F(EntryTest, ClientThatDoesNotStartGoesToCleanUpAndTheFinalWait) {
    fake::lib().onNewNode = [](fake::FakeNode& n) { n.startResult = 0; };
    EXPECT_EQ(run({line(""), line(""), line(""), line(""), line(""), line("")}), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"kwLogExt", "kwCPPInitialize", "kwNewCPPNode->n1",
                                                 "n1.Start(0)", "n1.Release", "kwCPPClean"}));
    EXPECT_EQ(fakeplat::createdThreads().size(), 0u);
    EXPECT_EQ(fakeplat::readEchoes().size(), 6u) << "the final wait reads once";
}

TEST_F(EntryTest, TeardownAfterARedirectTearsNothingDownTwice) {
    // n1 redirects; n2 (the redirect's client) ends; then the entry tears down what it owns.
    fake::lib().onNewNode = [](fake::FakeNode& n) {
        n.onRunEvents = [](fake::FakeNode& self) {
            if (self.name() == "n1")
                self.Handler->OnReply("kwConnectSvr", 0,
                                      "(Param){(Redirect){(SvrName){0}(SvrAddr){127.0.0.1:7782}}}",
                                      "demoLogin");
        };
    };
    EXPECT_EQ(run({line(""), line(""), line(""), line(""), line(""), line("")}), 0);
    std::vector<std::string> all = calls();
    EXPECT_EQ(callsOf(all, "n1"),
              (std::vector<std::string>{"Start(0)",
                                        "ObjectRequest(kwConnectSvr,32,(User){_LSN_123}(Pass){}"
                                        "(Param){},demoLogin)",
                                        "RunEvents(1)", "Stop", "Release"}));
    EXPECT_EQ(callsOf(all, "n2"),
              (std::vector<std::string>{"Start(0)",
                                        "ObjectRequest(kwConnectSvr,32,(User){_LSN_123}(Pass){}"
                                        "(Param){},demoLogin)",
                                        "RunEvents(1)", "Stop", "Release"}));
    EXPECT_EQ(fake::node(2)->serverCfg, "Name=kwConnectSvr;Addr=127.0.0.1:7782;Digest=1");
    ASSERT_GE(all.size(), 1u);
    EXPECT_EQ(all.back(), "kwCPPClean");
    EXPECT_EQ(demoState().Client(), nullptr);
}

} // namespace
