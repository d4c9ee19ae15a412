#include "fake_node.h"

#include <cstring>

namespace fake {

namespace {

std::string str(const char* p) { return p ? p : "(null)"; }

// Reads one element at text[pos]: "(Name){Value}" with backslash escapes. Returns false when
// malformed; name is unescaped, rawValue keeps its escapes (it may hold elements itself).
bool readElement(const std::string& text, std::size_t& pos, std::string& name,
                 std::string& rawValue) {
    if (pos >= text.size() || text[pos] != '(') return false;
    ++pos;
    name.clear();
    while (pos < text.size() && text[pos] != ')') {
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        name.push_back(text[pos++]);
    }
    if (pos >= text.size()) return false;
    ++pos; // ')'
    if (pos >= text.size() || text[pos] != '{') return false;
    ++pos;
    std::size_t start = pos;
    int depth = 1;
    while (pos < text.size()) {
        char c = text[pos];
        if (c == '\\') {
            pos += 2;
            continue;
        }
        if (c == '{') ++depth;
        if (c == '}' && --depth == 0) break;
        ++pos;
    }
    if (pos >= text.size()) return false;
    rawValue = text.substr(start, pos - start);
    ++pos; // '}'
    return true;
}

bool findRaw(const std::string& text, const std::string& name, std::string& raw) {
    std::size_t pos = 0;
    std::string elementName;
    std::string value;
    while (pos < text.size()) {
        if (!readElement(text, pos, elementName, value)) return false;
        if (elementName == name) {
            raw = value;
            return true;
        }
    }
    return false;
}

std::string unescape(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        out.push_back(raw[i]);
    }
    return out;
}

} // namespace

std::string readMarkup(const std::string& text, const std::string& path) {
    std::string current = text;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = path.find('.', start);
        std::string part = path.substr(start,
                                       dot == std::string::npos ? std::string::npos : dot - start);
        std::string raw;
        if (!findRaw(current, part, raw)) return "";
        if (dot == std::string::npos) return unescape(raw);
        current = raw;
        start = dot + 1;
    }
}

Library& lib() {
    static Library library;
    return library;
}

void reset() {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.lock);
    l.calls.clear();
    l.violations.clear();
    l.nodes.clear();
    l.initResults.clear();
    l.initResult = 1;
    l.newNodeFails = false;
    l.hook = nullptr;
    l.onNewNode = nullptr;
}

void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(lib().lock);
    lib().calls.push_back(call);
}

void violation(const std::string& what) {
    std::lock_guard<std::mutex> lock(lib().lock);
    lib().violations.push_back(what);
}

std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(lib().lock);
    return lib().calls;
}

std::vector<std::string> violations() {
    std::lock_guard<std::mutex> lock(lib().lock);
    return lib().violations;
}

void clearCalls() {
    std::lock_guard<std::mutex> lock(lib().lock);
    lib().calls.clear();
}

FakeNode* node(int n) {
    std::lock_guard<std::mutex> lock(lib().lock);
    if (n < 1 || n > static_cast<int>(lib().nodes.size())) return nullptr;
    return lib().nodes[static_cast<std::size_t>(n - 1)].get();
}

int nodeCount() {
    std::lock_guard<std::mutex> lock(lib().lock);
    return static_cast<int>(lib().nodes.size());
}

void FakeNode::record(const std::string& call) {
    if (m_released.load()) violation(name() + "." + call + " after Release");
    fake::record(name() + "." + call);
}

void FakeNode::ReadValueInto(const char* lpszText, const char* lpszPath, CKWCPPString* pValue) {
    if (m_released.load()) violation(name() + ".ReadValue after Release");
    pValue->Assign(readMarkup(lpszText ? lpszText : "", lpszPath ? lpszPath : "").c_str());
}

unsigned FakeNode::AddObject(const char* lpszName, const char* lpszClass, const char* lpszGroup,
                             unsigned uFlags) {
    ++callsInProgress;
    record("AddObject(" + str(lpszName) + "," + str(lpszClass) + "," + str(lpszGroup) + "," +
           std::to_string(uFlags) + ")");
    --callsInProgress;
    return addObjectResult;
}

void FakeNode::DeleteObject(const char* lpszName) {
    ++callsInProgress;
    record("DeleteObject(" + str(lpszName) + ")");
    --callsInProgress;
}

int FakeNode::ObjectRequest(const char* lpszObj, unsigned uMethod, const char* lpszData,
                            const char* lpszParam) {
    ++callsInProgress;
    record("ObjectRequest(" + str(lpszObj) + "," + std::to_string(uMethod) + "," + str(lpszData) +
           "," + str(lpszParam) + ")");
    if (onObjectRequest) onObjectRequest();
    --callsInProgress;
    return objectRequestResult;
}

unsigned FakeNode::Start(unsigned uFlags) {
    controlCfg = ControlCfg.CStr();
    classCfg = ClassCfg.CStr();
    serverCfg = ServerCfg.CStr();
    localCfg = LocalCfg.CStr();
    relayCfg = RelayCfg.CStr();
    nodeCfg = NodeCfg.CStr();
    handlerAtStart = Handler;
    record("Start(" + std::to_string(uFlags) + ")");
    return startResult;
}

void FakeNode::Stop() { record("Stop"); }

int FakeNode::RunEvents(unsigned uMode) {
    record("RunEvents(" + std::to_string(uMode) + ")");
    if (uMode == 1 && onRunEvents) onRunEvents(*this);
    return runEventsResult;
}

void FakeNode::Release() {
    if (callsInProgress.load() != 0) violation(name() + ".Release while a call is in progress");
    record("Release");
    m_released.store(true);
}

} // namespace fake

extern "C" {

unsigned kwLogExt(KWLogHook hook) {
    {
        std::lock_guard<std::mutex> lock(fake::lib().lock);
        fake::lib().hook = hook;
    }
    fake::record("kwLogExt");
    return 1;
}

unsigned kwCPPInitialize() {
    unsigned result;
    {
        std::lock_guard<std::mutex> lock(fake::lib().lock);
        fake::Library& l = fake::lib();
        result = l.initResult;
        if (!l.initResults.empty()) {
            result = l.initResults.front();
            l.initResults.erase(l.initResults.begin());
        }
    }
    fake::record("kwCPPInitialize");
    return result;
}

void kwCPPClean() { fake::record("kwCPPClean"); }

IKWCPPNode* kwNewCPPNode() {
    fake::FakeNode* created = nullptr;
    std::function<void(fake::FakeNode&)> configure;
    {
        std::lock_guard<std::mutex> lock(fake::lib().lock);
        fake::Library& l = fake::lib();
        if (!l.newNodeFails) {
            l.nodes.push_back(
                std::make_unique<fake::FakeNode>(static_cast<int>(l.nodes.size()) + 1));
            created = l.nodes.back().get();
            configure = l.onNewNode;
        }
    }
    fake::record(created ? "kwNewCPPNode->" + created->name() : "kwNewCPPNode->null");
    if (created && configure) configure(*created);
    return created;
}

} // extern "C"
