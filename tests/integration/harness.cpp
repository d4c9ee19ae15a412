#include "harness.h"

#include "tests/support/kwserver_process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <algorithm>

namespace kw::itest {
namespace {

std::mutex g_logMutex;
std::vector<std::string> g_log;
const auto g_epoch = std::chrono::steady_clock::now();

void logHook(unsigned level, const char* text) {
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_epoch).count();
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%9.3f [%u] ", t, level);
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_log.size() < 20000) g_log.push_back(stamp + std::string(text ? text : ""));
    if (std::getenv("KW_TEST_LOG")) std::fprintf(stderr, "%s%s\n", stamp, text ? text : "");
}

std::string markupValue(const std::string& data, const std::string& name) {
    std::string open = "(" + name + "){";
    auto p = data.find(open);
    if (p == std::string::npos) return {};
    p += open.size();
    auto e = data.find('}', p);
    return e == std::string::npos ? std::string() : data.substr(p, e - p);
}

} // namespace

void installLogCapture() { kwLogExt(logHook); }

std::string capturedLog() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::string out;
    for (const auto& l : g_log) out += l + "\n";
    return out;
}

int countLogLines(const std::string& piece) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    int n = 0;
    for (const auto& l : g_log) n += l.find(piece) != std::string::npos;
    return n;
}

void resetLog() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.clear();
}

// ---- Recorder -------------------------------------------------------------------------------

int Recorder::OnReply(const char* lpszObj, unsigned uErrCode, const char* lpszData,
                      const char* lpszParam) {
    record(Call{true, lpszObj, uErrCode, lpszData, lpszParam});
    return 0;
}

int Recorder::OnExtRequest(const char* lpszObj, unsigned uMethod, const char* lpszData, unsigned,
                           const char* lpszPeer) {
    record(Call{false, lpszObj, uMethod, lpszData, lpszPeer});
    return 0;
}

void Recorder::record(Call c) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(c);
    }
    m_changed.notify_all();
    if (onCall) onCall(c);
}

bool Recorder::waitFor(const std::function<bool(const std::vector<Call>&)>& pred,
                       std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, deadline, [&] { return pred(m_calls); });
}

std::optional<Call> Recorder::waitForReply(const std::string& param,
                                           std::chrono::milliseconds deadline) {
    std::optional<Call> found;
    waitFor(
        [&](const std::vector<Call>& calls) {
            for (const Call& c : calls)
                if (c.isReply && c.extra == param) {
                    found = c;
                    return true;
                }
            return false;
        },
        deadline);
    return found;
}

std::optional<Call> Recorder::waitForAction(const std::string& obj, const std::string& action,
                                            std::chrono::milliseconds deadline, std::size_t from) {
    std::optional<Call> found;
    waitFor(
        [&](const std::vector<Call>& calls) {
            for (std::size_t i = from; i < calls.size(); ++i) {
                const Call& c = calls[i];
                if (!c.isReply && c.object == obj && c.code == 0 &&
                    markupValue(c.data, "Action") == action) {
                    found = c;
                    return true;
                }
            }
            return false;
        },
        deadline);
    return found;
}

std::vector<Call> Recorder::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::size_t Recorder::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls.size();
}

// ---- TestNode -------------------------------------------------------------------------------

TestNode::TestNode(NodeOptions options, Recorder* recorder)
    : m_options(std::move(options)), m_recorder(recorder ? recorder : &m_ownRecorder) {
    m_node = kwNewCPPNode();
    if (!m_node) return;
    m_node->ControlCfg = m_options.control.c_str();
    m_node->ClassCfg = "";
    m_node->ServerCfg = ("Name=" + m_options.serverName + ";Addr=" + m_options.serverAddr +
                         ";Digest=1" + m_options.serverExtra)
                            .c_str();
    m_node->LocalCfg = m_options.local.c_str();
    m_node->RelayCfg = m_options.relay.c_str();
    m_node->NodeCfg = m_options.node.c_str();
    m_node->Handler = m_recorder;
    m_started = m_node->Start(0) != 0;
    if (m_started) runEventsInThread();
}

TestNode::~TestNode() { shutdown(); }

void TestNode::runEventsInThread() {
    m_events = std::thread([node = m_node] { node->RunEvents(1); });
}

void TestNode::shutdown() {
    if (!m_node) return;
    m_node->Stop();
    if (m_events.joinable()) m_events.join();
    m_node->Release();
    m_node = nullptr;
}

int TestNode::requestLogin(const std::string& user, const std::string& password,
                           const std::string& param) {
    return m_node->ObjectRequest(m_options.serverName.c_str(), 32,
                                 loginBody(user, password).c_str(), param.c_str());
}

std::optional<Call> TestNode::login(const std::string& user, const std::string& password,
                                    std::chrono::milliseconds deadline) {
    if (requestLogin(user, password) != 0) return std::nullopt;
    return m_recorder->waitForReply("login", deadline);
}

int TestNode::ping(const std::string& peer, const std::string& param, unsigned timeoutMs) {
    return m_node->ObjectRequest(peer.c_str(), 50, pingBody(timeoutMs).c_str(), param.c_str());
}

std::optional<Call> TestNode::pingOnce(const std::string& peer, const std::string& param,
                                       unsigned timeoutMs) {
    if (ping(peer, param, timeoutMs) != 0) return std::nullopt;
    return m_recorder->waitForReply(param, std::chrono::milliseconds(timeoutMs) + 3s);
}

std::string loginBody(const std::string& user, const std::string& password) {
    return "(User){" + user + "}(Pass){" + password + "}(Param){}";
}

std::string pingBody(unsigned timeoutMs, unsigned size) {
    return "(Size){" + std::to_string(size) + "}(Prio){2}(Timeout){" + std::to_string(timeoutMs) +
           "}(Param){}";
}

// A loopback UDP port that nothing holds now, taken below the system's ephemeral range: the
// sockets that the tests' own nodes and servers open on port 0 are never given one of these, so
// a port meant to stay dead is not taken by one of them in the meantime.
int freeUdpPort() {
    int low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1) low = 32768;
        std::fclose(f);
    }
    const int first = 10000, span = std::max(1, low - first);
    std::random_device seed;
    std::mt19937 pick(seed());
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int port = first + static_cast<int>(pick() % static_cast<unsigned>(span));
        if (port == 7781) continue; // the console client's default, which some tests serve
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

double rttOf(const std::string& data) {
    std::string v = markupValue(data, "RTT");
    if (v.empty()) return -1;
    return std::atof(v.c_str());
}

int serverStatus(const std::string& control, std::string& output) {
    const int status = kw::test::runProgram({kw::test::kwserverPath(), "status", "--control",
                                             control},
                                            "", output, 10s);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string statusReport(const std::string& control) {
    std::string output;
    return serverStatus(control, output) == 0 ? output : std::string();
}

bool waitForStatus(const std::string& control, const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds deadline, std::string& report) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        report = statusReport(control);
        if (pred(report)) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// The report's line reads "logins: code 0 Success=2, code 5 BadObject=1" (or "none").
unsigned long long loginsCounted(const std::string& report, unsigned code) {
    const auto line = report.find("\nlogins:");
    if (line == std::string::npos) return 0;
    const auto end = report.find('\n', line + 1);
    const std::string piece = " code " + std::to_string(code) + " ";
    const auto at = report.find(piece, line);
    if (at == std::string::npos || at > end) return 0;
    const auto equals = report.find('=', at);
    return equals < end ? std::strtoull(report.c_str() + equals + 1, nullptr, 10) : 0;
}

bool listedOnline(const std::string& report, const std::string& user) {
    return report.find("\n  " + user + " (") != std::string::npos;
}

} // namespace kw::itest
