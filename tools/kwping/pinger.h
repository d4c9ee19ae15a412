// One kwping run: a node logs in, asks the server for the peer, pings it at the interval and
// keeps the numbers for the summary. The node's handler calls arrive on an event thread (inside
// RunEvents) and are queued; one controller thread, the caller of run(), does everything else,
// so the run's state needs no lock of its own.
#pragma once

#include "nodelib/kwDllNode.h"
#include "options.h"
#include "stats.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kw::tools {

enum ExitStatus : int { kExitReplies = 0, kExitNoReplies = 1, kExitError = 2 };

// The node library's log: kept for the reason of an error, and shown with -v.
class LibraryLog {
public:
    static void install(bool verbose);
    // The last error or warning line the library logged, or empty.
    static std::string lastProblem();

private:
    static void hook(unsigned level, const char* text);
};

class Pinger {
public:
    Pinger(Options options, std::string password);
    ~Pinger();
    Pinger(const Pinger&) = delete;
    Pinger& operator=(const Pinger&) = delete;

    // Runs until the count is done, --until-direct is satisfied, interrupt() or an error; prints
    // the summary; returns the exit status.
    int run();
    // Ends the run as Ctrl+C does. Any thread.
    void interrupt();

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { LoggingIn, AwaitingPath, AwaitingNetcheck, Pinging, Draining, Done };

    struct Event {
        enum class Kind { Reply, Notify, Interrupt } kind = Kind::Reply;
        unsigned generation = 0;
        std::string object, data, param;
        unsigned code = 0;
    };
    class Handler;
    struct Path {
        std::string kind; // direct | relay
        std::string addr;
    };

    bool startNode(const std::string& server, const std::string& object);
    void stopNode();
    void push(Event event);
    void handle(const Event& event);
    void onLoginReply(const Event& event);
    void onPingReply(const Event& event);
    void onNotify(const Event& event);
    // --netcheck: the node's report on the server object (NodeCfg NetCheck=1).
    void onNetcheck(const Event& event);
    void onTimers(Clock::time_point now);
    void sendPing(Clock::time_point now);
    void beginPinging(Clock::time_point now);
    void failRun(const std::string& what);
    // Ends the run for cause ("interrupted", the deadline); before the first ping it keeps
    // why, for the summary.
    void stopRun(const std::string& cause);
    // Failed replies held until the path-down line that explains them is printed.
    void flushHeld();
    Clock::time_point nextWake() const;
    int finish();
    void say(const std::string& line) const; // stdout, unless -q
    std::string value(const std::string& text, const char* path) const;

    Options m_options;
    std::string m_password;
    std::string m_server;
    std::string m_object;
    int m_redirects = 0;

    IKWCPPNode* m_node = nullptr;
    Handler* m_handler = nullptr;
    std::thread m_events;
    unsigned m_generation = 0;

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Event> m_queue; // guarded by m_lock

    Phase m_phase = Phase::LoggingIn;
    bool m_failed = false;
    bool m_directReply = false;
    Clock::time_point m_phaseDeadline;
    Clock::time_point m_nextSend;
    std::optional<Clock::time_point> m_firstSend;
    long m_seq = 0;
    std::map<long, Clock::time_point> m_outstanding; // seq -> when it counts as lost
    std::optional<Path> m_path;
    std::string m_noPathReason; // the library's last reason for having no path
    bool m_peerOffline = false; // the server says the peer is not logged in
    bool m_netcheckDone = false;
    std::string m_stopReason; // why a run that sent nothing ended
    std::vector<std::string> m_held;
    Clock::time_point m_holdUntil = Clock::time_point::max();
    Clock::time_point m_runDeadline = Clock::time_point::max(); // -w
    PingStats m_stats;
};

} // namespace kw::tools
