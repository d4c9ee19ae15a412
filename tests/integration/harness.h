// Test harness for the node library against a real kwserver: a recording handler, a node with
// its own RunEvents thread, and the library's log lines kept for failure reports.
#pragma once

#include "nodelib/kwDllNode.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kw::itest {

using namespace std::chrono_literals;

// Every library log line since the last reset, for the failure message of a test.
void installLogCapture();
std::string capturedLog();
int countLogLines(const std::string& piece);
void resetLog();

struct Call {
    bool isReply = false;
    std::string object;
    unsigned code = 0; // reply code, or method of an OnExtRequest
    std::string data;
    std::string extra; // reply param, or peer of an OnExtRequest
};

// Records every handler call; a test may add an action that runs inside the handler, on the
// RunEvents thread, exactly as an application's handler would.
class Recorder : public IKWCPPNodeProc {
public:
    virtual ~Recorder() = default;
    int OnReply(const char* lpszObj, unsigned uErrCode, const char* lpszData,
                const char* lpszParam) override;
    int OnExtRequest(const char* lpszObj, unsigned uMethod, const char* lpszData, unsigned uHandle,
                     const char* lpszPeer) override;

    std::function<void(const Call&)> onCall;

    // Waits until pred holds for the calls recorded so far; false at the deadline.
    bool waitFor(const std::function<bool(const std::vector<Call>&)>& pred,
                 std::chrono::milliseconds deadline);
    std::optional<Call> waitForReply(const std::string& param, std::chrono::milliseconds deadline);
    // An OnExtRequest for obj whose data holds (Action){action}.
    std::optional<Call> waitForAction(const std::string& obj, const std::string& action,
                                      std::chrono::milliseconds deadline, std::size_t from = 0);
    std::vector<Call> calls() const;
    std::size_t size() const;

private:
    void record(Call c);
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

struct NodeOptions {
    std::string serverAddr;
    std::string serverName = "kwConnectSvr";
    std::string control = "LogLevel0=1;LogLevel1=1;LogLevel2=1;LogLevel3=1";
    std::string local = "Addr=0:0:0:127.0.0.1:0:0";
    std::string node = "P2PTryTime=1";
    std::string relay = "";       // RelayCfg, empty for none
    std::string serverExtra = ""; // more ServerCfg keys, ";Key=Value..."
};

// A started node with a RunEvents thread. The destructor stops it, joins the thread and
// releases it, so every test ends with its nodes gone.
class TestNode {
public:
    explicit TestNode(NodeOptions options, Recorder* recorder = nullptr);
    ~TestNode();
    TestNode(const TestNode&) = delete;
    TestNode& operator=(const TestNode&) = delete;

    bool started() const { return m_started; }
    IKWCPPNode* node() { return m_node; }
    Recorder& recorder() { return *m_recorder; }
    const NodeOptions& options() const { return m_options; }

    // Sends the login (method 32) with param "login" and waits for its reply.
    std::optional<Call> login(const std::string& user, const std::string& password,
                              std::chrono::milliseconds deadline = 15s);
    int requestLogin(const std::string& user, const std::string& password,
                     const std::string& param = "login");
    int ping(const std::string& peer, const std::string& param, unsigned timeoutMs = 1000);
    // Pings peer once and waits for its reply; nullopt when the ping is refused or no reply
    // comes within the ping's own timeout and 3 s more.
    std::optional<Call> pingOnce(const std::string& peer, const std::string& param,
                                 unsigned timeoutMs = 1000);
    void runEventsInThread();
    // Stops, joins RunEvents and releases now.
    void shutdown();

private:
    NodeOptions m_options;
    Recorder m_ownRecorder;
    Recorder* m_recorder;
    IKWCPPNode* m_node = nullptr;
    bool m_started = false;
    std::thread m_events;
};

std::string loginBody(const std::string& user, const std::string& password);
std::string pingBody(unsigned timeoutMs, unsigned size = 32);
// A UDP port on 127.0.0.1 that nothing listens on right now, below the ephemeral range. Only
// for an address that must stay dead, which nothing of the test binds: a server is started on
// port 0 and restarted on the port it reported (KwServerProcess::restart).
int freeUdpPort();
// The number in (RTT){...}, or -1.
double rttOf(const std::string& data);

// What the server itself counts, asked with `kwserver status` over the control socket that
// its --control names: the exit status, and the report (or what went wrong) in output.
int serverStatus(const std::string& control, std::string& output);
// The report alone; empty when the server does not answer.
std::string statusReport(const std::string& control);
// Asks until pred holds for the report, every 50 ms since each ask starts a process; false at
// the deadline. report is the last one.
bool waitForStatus(const std::string& control, const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds deadline, std::string& report);
// How many logins the report counts with this result code (0 when it lists none).
unsigned long long loginsCounted(const std::string& report, unsigned code);
// Whether the report lists user among the users online.
bool listedOnline(const std::string& report, const std::string& user);

} // namespace kw::itest
