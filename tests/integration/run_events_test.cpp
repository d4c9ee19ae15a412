// RunEvents with a time limit, and Release from another thread while a handler call runs: the
// release does not wait for the handler, and the handler may still call the released node.
// The application's own threads here, as the header allows them, against a real kwserver.
#include "harness.h"
#include "tests/support/kwserver_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <utility>

namespace {

using namespace kw::itest;
using kw::test::KwServerProcess;
using Clock = std::chrono::steady_clock;

// A started node whose RunEvents the test calls itself; released at the end unless the test did.
class OwnNode {
public:
    OwnNode(const std::string& server, IKWCPPNodeProc* handler) : m_node(kwNewCPPNode()) {
        if (!m_node) return;
        m_node->Handler = handler;
        m_node->ServerCfg = ("Name=kwConnectSvr;Addr=" + server).c_str();
        // Left empty, LocalCfg gives an ephemeral port.
        m_started = m_node->Start(0) != 0;
    }
    ~OwnNode() {
        if (m_node) m_node->Release();
    }
    bool started() const { return m_started; }
    IKWCPPNode* get() { return m_node; }
    IKWCPPNode* take() { return std::exchange(m_node, nullptr); }

private:
    IKWCPPNode* m_node;
    bool m_started = false;
};

struct LimitCase {
    const char* name;
    unsigned mode;
    std::chrono::milliseconds atLeast; // RunEvents returns no earlier than this
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class RunEventsLimit : public ::testing::TestWithParam<LimitCase> {};

// With nothing to deliver, RunEvents returns 0 at once in mode 0 and after its limit in modes
// of 2 and up; it must return at all (the wait is bounded by the test, and Stop ends it).
TEST_P(RunEventsLimit, ReturnsWhenTheLimitHasPassed) {
    const LimitCase& c = GetParam();
    KwServerProcess server;
    ASSERT_TRUE(server.running());
    Recorder recorder;
    OwnNode node(server.address(), &recorder);
    ASSERT_TRUE(node.started());
    IKWCPPNode* n = node.get();
    auto begin = Clock::now();
    auto run = std::async(std::launch::async, [n, &c] { return n->RunEvents(c.mode); });
    bool returned = run.wait_for(c.atLeast + 20s) == std::future_status::ready;
    if (!returned) n->Stop(); // ends the RunEvents that did not keep its limit
    int delivered = run.get();
    ASSERT_TRUE(returned) << "RunEvents(" << c.mode << ") did not return by itself";
    EXPECT_EQ(delivered, 0);
    EXPECT_GE(Clock::now() - begin, c.atLeast);
}

INSTANTIATE_TEST_SUITE_P(Table, RunEventsLimit,
                         ::testing::Values(LimitCase{"mode0", 0, 0ms}, LimitCase{"mode2", 2, 2ms},
                                           LimitCase{"mode300", 300, 300ms}));

// A bounded RunEvents delivers what comes within its limit, as mode 1 does.
TEST(RunEvents, ALimitedCallDeliversTheReplyThatComesMeanwhile) {
    KwServerProcess server;
    ASSERT_TRUE(server.running());
    Recorder recorder;
    OwnNode node(server.address(), &recorder);
    ASSERT_TRUE(node.started());
    ASSERT_EQ(node.get()->ObjectRequest("kwConnectSvr", 32, loginBody("alice", "").c_str(), "in"),
              0);
    IKWCPPNode* n = node.get();
    auto run = std::async(std::launch::async, [n, &recorder] {
        int delivered = 0;
        auto end = Clock::now() + 15s;
        while (recorder.size() == 0 && Clock::now() < end) delivered += n->RunEvents(200);
        return delivered;
    });
    bool returned = run.wait_for(30s) == std::future_status::ready;
    if (!returned) n->Stop(); // ends a RunEvents that does not keep its limit
    int delivered = run.get();
    ASSERT_TRUE(returned) << "RunEvents(200) did not return by itself";
    ASSERT_EQ(recorder.size(), 1u) << capturedLog();
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(recorder.calls()[0].code, 0u);
    EXPECT_EQ(recorder.calls()[0].extra, "in");
}

// The handler of the login's reply waits until another thread has released the node; Release
// returns meanwhile, and the handler's calls on the released node are answered as on a stopped
// one instead of touching freed memory (the asan preset checks that).
TEST(RunEvents, ReleaseOnAnotherThreadDoesNotWaitForTheRunningHandler) {
    KwServerProcess server;
    ASSERT_TRUE(server.running());
    std::promise<void> inHandler, released;
    std::atomic<unsigned> added{99};
    std::atomic<int> requested{99};
    IKWCPPNode* n = nullptr;
    Recorder recorder;
    recorder.onCall = [&](const Call&) {
        inHandler.set_value();
        released.get_future().wait();
        added = n->AddObject("bob", KW_CLASS_PEER, "", KW_FLAG_PEER);
        requested = n->ObjectRequest("kwConnectSvr", 32, loginBody("alice", "").c_str(), "again");
    };
    OwnNode node(server.address(), &recorder);
    ASSERT_TRUE(node.started());
    n = node.get();
    ASSERT_EQ(n->ObjectRequest("kwConnectSvr", 32, loginBody("alice", "").c_str(), "in"), 0);
    auto run = std::async(std::launch::async, [n] { return n->RunEvents(1); });
    ASSERT_EQ(inHandler.get_future().wait_for(15s), std::future_status::ready) << capturedLog();

    auto release = std::async(std::launch::async, [&node] { node.take()->Release(); });
    bool releaseReturned = release.wait_for(10s) == std::future_status::ready;
    released.set_value(); // lets the handler go on either way, so that nothing hangs
    release.get();
    EXPECT_TRUE(releaseReturned) << "Release waited for the handler call";
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), 1);
    EXPECT_EQ(added.load(), 0u);
    EXPECT_EQ(requested.load(), 6);
}

} // namespace
