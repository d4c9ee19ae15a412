// A fake kwDllNode for the client's unit tests: the four global functions and a node that
// records every call, in one ordered log shared by the globals and every node, so a test can
// check the exact order of a teardown or a redirect. Nodes are kept (not freed) after Release,
// and any call on a released node is recorded as a violation instead of touching freed memory.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nodelib/kwDllNode.h"

namespace fake {

class FakeNode final : public IKWCPPNode {
public:
    explicit FakeNode(int id) : m_id(id) {}

    void ReadValueInto(const char* lpszText, const char* lpszPath, CKWCPPString* pValue) override;
    unsigned AddObject(const char* lpszName, const char* lpszClass, const char* lpszGroup,
                       unsigned uFlags) override;
    void DeleteObject(const char* lpszName) override;
    int ObjectRequest(const char* lpszObj, unsigned uMethod, const char* lpszData,
                      const char* lpszParam) override;
    unsigned Start(unsigned uFlags) override;
    void Stop() override;
    int RunEvents(unsigned uMode) override;
    void Release() override;

    std::string name() const { return "n" + std::to_string(m_id); }
    bool released() const { return m_released.load(); }

    // Results and hooks a test sets before the node is used.
    unsigned startResult = 1;
    unsigned addObjectResult = 1;
    int objectRequestResult = 0;
    int runEventsResult = 0;
    // Runs inside RunEvents(1), on the caller's thread, as the real library delivers events.
    std::function<void(FakeNode&)> onRunEvents;
    // Runs inside ObjectRequest (e.g. to hold a call open while another thread tears down).
    std::function<void()> onObjectRequest;

    // The settings as they were when Start was called.
    std::string controlCfg, classCfg, serverCfg, localCfg, relayCfg, nodeCfg;
    IKWCPPNodeProc* handlerAtStart = nullptr;

    // Calls in progress on this node right now, to catch a Release that overlaps one.
    std::atomic<int> callsInProgress{0};

private:
    void record(const std::string& call);
    const int m_id;
    std::atomic<bool> m_released{false};
};

struct Library {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<std::string> violations;
    std::vector<std::unique_ptr<FakeNode>> nodes;
    // kwCPPInitialize gives these in order, then initResult.
    std::vector<unsigned> initResults;
    unsigned initResult = 1;
    bool newNodeFails = false;
    KWLogHook hook = nullptr;
    // Configures every node as it is created.
    std::function<void(FakeNode&)> onNewNode;
};

Library& lib();
void reset();
void record(const std::string& call);
void violation(const std::string& what);
std::vector<std::string> calls();
std::vector<std::string> violations();
void clearCalls();
// The n-th node created (1-based), or null.
FakeNode* node(int n);
int nodeCount();

// The markup reader the fake's ReadValue uses: (Name){Value} elements, backslash escapes,
// dotted paths; empty for a missing element or malformed text.
std::string readMarkup(const std::string& text, const std::string& path);

} // namespace fake
