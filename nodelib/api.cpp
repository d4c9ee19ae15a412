// The public face of kwDllNode: the four global functions and the IKWCPPNode that the
// application holds. Each call checks its arguments, forwards to kw::node::Node and catches
// everything, so no exception ever crosses into the application.
#include "nodelib/kwDllNode.h"

#include "nodelib/codes.h"
#include "nodelib/log.h"
#include "nodelib/markup.h"
#include "nodelib/node.h"

#include <atomic>
#include <memory>
#include <new>

namespace kw::node {
namespace {

std::atomic<bool> g_initialized{false};

class NodeFacade final : public IKWCPPNode {
public:
    NodeFacade() : m_node(std::make_shared<Node>()) {}

    void ReadValueInto(const char* lpszText, const char* lpszPath, CKWCPPString* pValue) override {
        if (!pValue) return;
        try {
            pValue->Assign("");
            if (!lpszText || !lpszPath) return;
            if (auto value = markup::readValue(lpszText, lpszPath)) pValue->Assign(value->c_str());
        } catch (...) {
        }
    }

    unsigned AddObject(const char* lpszName, const char* lpszClass, const char* lpszGroup,
                       unsigned uFlags) override {
        try {
            return m_node->addObject(lpszName, lpszClass, lpszGroup, uFlags);
        } catch (...) {
            return 0;
        }
    }

    void DeleteObject(const char* lpszName) override {
        try {
            m_node->deleteObject(lpszName);
        } catch (...) {
        }
    }

    int ObjectRequest(const char* lpszObj, unsigned uMethod, const char* lpszData,
                      const char* lpszParam) override {
        try {
            return m_node->objectRequest(lpszObj, uMethod, lpszData, lpszParam);
        } catch (const std::bad_alloc&) {
            return kSystemError;
        } catch (...) {
            return kSystemError;
        }
    }

    unsigned Start(unsigned uFlags) override {
        try {
            SettingsTexts texts{ControlCfg.CStr(), ClassCfg.CStr(), ServerCfg.CStr(),
                                LocalCfg.CStr(),   RelayCfg.CStr(), NodeCfg.CStr()};
            return m_node->start(texts, Handler, uFlags);
        } catch (...) {
            return 0;
        }
    }

    void Stop() override {
        try {
            m_node->stop();
        } catch (...) {
        }
    }

    int RunEvents(unsigned uMode) override {
        // A handler, or another thread, may Release this node meanwhile: the façade then lives
        // on until the last RunEvents on it has returned, so that the handler may still call it.
        m_life.fetch_add(kOneRunner);
        int delivered = -1;
        try {
            delivered = m_node->runEvents(uMode);
        } catch (...) {
        }
        if (m_life.fetch_sub(kOneRunner) == (kReleased | kOneRunner)) delete this;
        return delivered;
    }

    void Release() override {
        try {
            // Stops the node and joins its I/O thread (unless this is that thread: a log hook);
            // the Node itself lives on until the last RunEvents or I/O thread that holds it has
            // returned.
            m_node->release();
        } catch (...) {
        }
        // Exactly one of Release and the last RunEvents to return sees the other done.
        if (m_life.fetch_or(kReleased) == 0) delete this;
    }

private:
    ~NodeFacade() = default;
    // Released flag and number of RunEvents calls running on the façade, in one word.
    static constexpr unsigned kReleased = 1;
    static constexpr unsigned kOneRunner = 2;
    std::atomic<unsigned> m_life{0};
    std::shared_ptr<Node> m_node;
};

} // namespace
} // namespace kw::node

extern "C" {

KW_API unsigned kwLogExt(KWLogHook hook) {
    kw::node::setLogHook(hook);
    return 1;
}

KW_API unsigned kwCPPInitialize() {
    try {
        // The system RNG must work before any key is made; better to fail here than at login.
        std::uint8_t probe[16];
        if (!kw::proto::randomBytes(probe)) return 0;
        kw::node::g_initialized.store(true);
        return 1;
    } catch (...) {
        return 0;
    }
}

KW_API void kwCPPClean() { kw::node::g_initialized.store(false); }

KW_API IKWCPPNode* kwNewCPPNode() {
    if (!kw::node::g_initialized.load()) return nullptr;
    try {
        return new kw::node::NodeFacade();
    } catch (...) {
        return nullptr;
    }
}

KW_API void kwEscapeMarkupInto(CKWCPPString* pValue, const char* lpszText) {
    if (!pValue) return;
    try {
        pValue->Assign("");
        if (lpszText) pValue->Assign(kw::node::markup::escape(lpszText).c_str());
    } catch (...) {
    }
}

} // extern "C"
