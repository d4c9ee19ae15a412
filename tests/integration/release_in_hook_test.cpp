// A log hook may release its node from the node's own I/O thread: the node must then end on
// that thread only after its event loop has returned, without touching freed memory (run it
// under the asan preset) and without leaking it. A process of its own, since the hook is
// process-wide.
#include "nodelib/kwDllNode.h"
#include "tests/support/kwserver_process.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::atomic<IKWCPPNode*> g_node{nullptr};
std::atomic<pid_t> g_releasedOn{0};

// Releases the node on the first line that only the I/O thread writes.
void releasingHook(unsigned, const char* text) {
    if (!std::strstr(text, "Logged in to")) return;
    IKWCPPNode* node = g_node.exchange(nullptr);
    if (!node) return;
    g_releasedOn.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    node->Release();
}

bool threadAlive(pid_t tid) {
    return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class Quiet : public IKWCPPNodeProc {
public:
    int OnReply(const char*, unsigned, const char*, const char*) override { return 0; }
    int OnExtRequest(const char*, unsigned, const char*, unsigned, const char*) override {
        return 0;
    }
};

TEST(ReleaseInLogHook, TheNodeEndsOnItsIoThreadAfterItsLoop) {
    kw::test::KwServerProcess server;
    ASSERT_TRUE(server.running());
    ASSERT_NE(kwCPPInitialize(), 0u);
    kwLogExt(releasingHook);

    Quiet handler;
    IKWCPPNode* node = kwNewCPPNode();
    ASSERT_NE(node, nullptr);
    node->ServerCfg = ("Name=kwConnectSvr;Addr=" + server.address() + ";Digest=1").c_str();
    node->LocalCfg = "Addr=0:0:0:127.0.0.1:0:0";
    node->ControlCfg = "LogLevel0=1;LogLevel1=1;LogLevel2=1;LogLevel3=1";
    node->Handler = &handler;
    ASSERT_NE(node->Start(0), 0u);
    g_node.store(node);
    ASSERT_EQ(node->ObjectRequest("kwConnectSvr", 32, "(User){alice}(Pass){}(Param){}", "login"),
              0);

    // The hook releases the node; its I/O thread is the last to hold it and ends with it.
    ASSERT_TRUE(waitUntil([] { return g_node.load() == nullptr; }, 15s)) << "never logged in";
    const pid_t ioThread = g_releasedOn.load();
    EXPECT_NE(ioThread, static_cast<pid_t>(::syscall(SYS_gettid)));
    EXPECT_TRUE(waitUntil([&] { return !threadAlive(ioThread); }, 10s))
        << "the node's I/O thread is still running";
    kwLogExt(nullptr);
    kwCPPClean();
}

} // namespace
