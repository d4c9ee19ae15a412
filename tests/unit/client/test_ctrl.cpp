// The console control handler and the control thread.
#include <stdexcept>

#include "client_test.h"
#include "ctrl.h"

namespace {

const std::string kStop = "\nSTOP PING Or If you want to test other accounts, please enter below\n";
const std::string kPing =
    "n1.ObjectRequest(bob,50,(Size){32}(Prio){2}(Timeout){3000}(Param){},demoPing)";

class CtrlTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        m_pClient = startCurrent();
    }
    int event(unsigned long dwEvent) {
        int r = -100;
        m_console = captureStdout([&] { r = demoCtrlHandler(dwEvent); });
        return r;
    }
    CDEMOClient* m_pClient = nullptr;
    std::string m_console;
};

TEST_F(CtrlTest, CtrlCStopsThenAnEmptyLineKeepsItOffThenCtrlCStartsAgain) {
    demoState().SetCallerd("bob");
    fakeplat::setInput({fakeplat::line("")});
    EXPECT_EQ(event(DEMO_CTRL_C_EVENT), 1);
    EXPECT_EQ(m_console, kStop);
    EXPECT_EQ(demoState().m_iPing.load(), 0);
    EXPECT_STREQ(demoState().Callerd().CStr(), "bob");
    EXPECT_EQ(calls(), std::vector<std::string>{});
    EXPECT_EQ(fakeplat::readEchoes(), std::vector<bool>{true});

    EXPECT_EQ(event(DEMO_CTRL_C_EVENT), 1);
    EXPECT_EQ(m_console, "\nSTART PING\n");
    EXPECT_EQ(demoState().m_iPing.load(), 1);
    EXPECT_EQ(calls(), std::vector<std::string>{kPing});
    EXPECT_EQ(fakeplat::readEchoes().size(), 1u) << "starting again asks nothing";
}

TEST_F(CtrlTest, NewCalledPartyReplacesThePeerObject) {
    const struct {
        const char* name;
        const char* old;
        std::vector<fakeplat::Input> input;
        std::vector<std::string> calls;
        std::string console;
    } cases[] = {
        {"bob to carol",
         "bob",
         {fakeplat::line("  carol \t")},
         {"n1.DeleteObject(bob)", "n1.AddObject(carol,KW_CLASS_Peer,,65536)"},
         kStop + "Add carol obj suceess\n"},
        {"nobody yet",
         "",
         {fakeplat::line("carol")},
         {"n1.AddObject(carol,KW_CLASS_Peer,,65536)"},
         kStop + "Add carol obj suceess\n"},
        {"over-long name asked again",
         "bob",
         {fakeplat::line(std::string(128, 'x')), fakeplat::line("carol")},
         {"n1.DeleteObject(bob)", "n1.AddObject(carol,KW_CLASS_Peer,,65536)"},
         kStop + "Input too long (at most 127 characters), please enter it again:\r\n" +
             "Add carol obj suceess\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::clearCalls();
        demoState().SetCallerd(c.old);
        demoState().m_iPing = 1;
        fakeplat::setInput(c.input);
        EXPECT_EQ(event(DEMO_CTRL_C_EVENT), 1);
        EXPECT_EQ(m_console, c.console);
        EXPECT_EQ(calls(), c.calls) << "no ping is sent by switching";
        EXPECT_STREQ(demoState().Callerd().CStr(), "carol");
        EXPECT_EQ(demoState().m_iPing.load(), 1);
    }
}

TEST_F(CtrlTest, EndOfInputAtThePromptLeavesPingingOff) {
    demoState().SetCallerd("bob");
    EXPECT_EQ(event(DEMO_CTRL_C_EVENT), 1);
    EXPECT_EQ(m_console, kStop);
    EXPECT_EQ(demoState().m_iPing.load(), 0);
    EXPECT_STREQ(demoState().Callerd().CStr(), "bob");
}

TEST_F(CtrlTest, CtrlBreakAndOtherEventsArePassedOn) {
    demoState().SetCallerd("bob");
    EXPECT_EQ(event(DEMO_CTRL_BREAK_EVENT), 0);
    EXPECT_EQ(m_console, "ctrl-break event\n\n");
    for (unsigned long dwEvent :
         std::vector<unsigned long>{DEMO_CTRL_CLOSE_EVENT, DEMO_CTRL_LOGOFF_EVENT,
                                    DEMO_CTRL_SHUTDOWN_EVENT, 3ul, 99ul}) {
        SCOPED_TRACE(dwEvent);
        EXPECT_EQ(event(dwEvent), 0);
        EXPECT_EQ(m_console, "");
    }
    EXPECT_EQ(demoState().m_iPing.load(), 1);
    EXPECT_EQ(calls(), std::vector<std::string>{});
    EXPECT_EQ(fakeplat::readEchoes(), std::vector<bool>{});
}

TEST_F(CtrlTest, WithoutACurrentClientNothingChanges) {
    demoState().SetCallerd("bob");
    CDEMOClient* pClient = demoState().TakeClient();
    captureStdout([&] { demoStop(pClient); });
    fake::clearCalls();
    fakeplat::setInput({fakeplat::line("carol")});
    for (int ping : {1, 0}) {
        SCOPED_TRACE(ping);
        demoState().m_iPing = ping;
        EXPECT_EQ(event(DEMO_CTRL_C_EVENT), 1);
        EXPECT_EQ(m_console, "No client is running.\n");
        EXPECT_EQ(demoState().m_iPing.load(), ping);
    }
    EXPECT_EQ(fakeplat::inputLeft(), 1u) << "the prompt is not shown";
    EXPECT_STREQ(demoState().Callerd().CStr(), "bob");
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(CtrlTest, ClientTornDownWhileThePromptWaitsIsNotTouched) {
    demoState().SetCallerd("bob");
    fakeplat::setInput({fakeplat::line("carol")});
    // The event thread ends the client (a redirect, the entry's teardown) during the read.
    fakeplat::onRead([] { demoStop(demoState().TakeClient()); });
    EXPECT_EQ(event(DEMO_CTRL_C_EVENT), 1);
    EXPECT_EQ(m_console, kStop + "No client is running.\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{"n1.Stop", "n1.Release"}));
    EXPECT_STREQ(demoState().Callerd().CStr(), "bob");
}

struct StopLoop : std::runtime_error {
    StopLoop() : std::runtime_error("stop") {}
};

TEST_F(CtrlTest, ControlThreadInstallsTheHandlerThenOnlySleeps) {
    fakeplat::setCtrlHandlerResult(false);
    EXPECT_EQ(ThreadProFunc(nullptr), 0ul);
    EXPECT_EQ(fakeplat::traces(),
              std::vector<std::string>{"ThreadProFunc: second Thread start\r\n\r\n"});
    EXPECT_EQ(fakeplat::sleeps(), std::vector<unsigned>{});

    fakeplat::reset();
    fakeplat::onSleep([](int count) {
        if (count == 3) throw StopLoop();
    });
    EXPECT_THROW(ThreadProFunc(nullptr), StopLoop);
    EXPECT_EQ(fakeplat::ctrlHandlers(), std::vector<DemoCtrlRoutine>{demoCtrlHandler});
    EXPECT_EQ(fakeplat::sleeps(), (std::vector<unsigned>{1000, 1000, 1000}));
}

} // namespace
