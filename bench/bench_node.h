// What the benchmarks that drive real nodes share: a node whose handler records logins, path
// reports and ping replies; a kwserver on a chosen host; a thread's visit to another network
// namespace; percentiles of a run's samples.
#pragma once

#include "nodelib/kwDllNode.h"
#include "tests/support/kwserver_process.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kw::bench {

using Clock = std::chrono::steady_clock;

inline double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Runs f with the calling thread in network namespace name (empty: where it is). Sockets keep
// the namespace they were made in, and threads the one they were started in, so a node started
// inside stays there.
template <class F>
bool inNetns(const std::string& name, F f) {
    if (name.empty()) {
        f();
        return true;
    }
    int home = open("/proc/self/ns/net", O_RDONLY);
    int there = open(("/run/netns/" + name).c_str(), O_RDONLY);
    bool ok = home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
    if (ok) {
        f();
        ok = setns(home, CLONE_NEWNET) == 0;
    }
    if (home >= 0) close(home);
    if (there >= 0) close(there);
    if (!ok) std::perror("bench: network namespace");
    return ok;
}

// A kwserver listening on host: the tests' own starter, so that a benchmark's server reads only
// its arguments as a test's does.
class ServerOn {
public:
    explicit ServerOn(const std::string& host) : m_process({}, 0, host) {}
    std::string address() const { return m_process.address(); }
    int port() const { return m_process.port(); }

private:
    kw::test::KwServerProcess m_process;
};

struct Stats {
    double median = 0, p90 = 0, p99 = 0, max = 0;
};

inline Stats summarize(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto at = [&](std::size_t percent) {
        return v[std::min(v.size() - 1, v.size() * percent / 100)];
    };
    s.median = v[v.size() / 2];
    s.p90 = at(90);
    s.p99 = at(99);
    s.max = v.back();
    return s;
}

// A node whose handler records what the benchmarks need. Its events run on a thread of its own.
class BenchNode : public IKWCPPNodeProc {
public:
    BenchNode(const std::string& user, const std::string& server, int port,
              const std::string& local = "127.0.0.1")
        : m_user(user) {
        m_node = kwNewCPPNode();
        m_node->ServerCfg = ("Name=kwConnectSvr;Addr=" + server + ";Digest=1").c_str();
        m_node->LocalCfg = ("Addr=0:0:0:" + local + ":" + std::to_string(port) + ":0").c_str();
        m_node->NodeCfg = "Type=0;P2PTryTime=1";
        m_node->ControlCfg = "LogLevel0=1";
        m_node->Handler = this;
    }
    ~BenchNode() {
        m_node->Stop();
        if (m_events.joinable()) m_events.join();
        m_node->Release();
    }
    BenchNode(const BenchNode&) = delete;
    BenchNode& operator=(const BenchNode&) = delete;

    bool start() {
        if (!m_node->Start(0)) return false;
        m_events = std::thread([this] { m_node->RunEvents(1); });
        return true;
    }
    void login(const std::string& password) {
        std::string body = "(User){" + m_user + "}(Pass){" + password + "}(Param){}";
        m_node->ObjectRequest("kwConnectSvr", 32, body.c_str(), "login");
    }
    void call(const std::string& peer) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_peer = peer;
        }
        m_node->AddObject(peer.c_str(), "KW_CLASS_Peer", "", 0x10000);
    }
    // Pings the called peer as soon as the path is up, count times, interval apart.
    void pingOnPath(int count, int intervalMs) {
        m_wanted = count;
        m_intervalMs = intervalMs;
    }
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, deadline, [&] { return pred(*this); });
    }

    int OnReply(const char* obj, unsigned code, const char* data, const char* param) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (std::string(param) == "login") {
            m_loginCode = static_cast<int>(code);
            m_loggedInAt = Clock::now();
        } else if (m_peer == obj) {
            if (code == 0)
                m_rtts.push_back(std::atof(m_node->ReadValue(data, "RTT").CStr()));
            else
                ++m_failed;
            if (static_cast<int>(m_rtts.size()) + m_failed < m_wanted) {
                if (m_intervalMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(m_intervalMs));
                ping();
                // The waiting thread hears of the run only when it is over. Woken for every
                // reply, it would be the one thread ready to run between a ping's send and
                // its echo on one CPU, inside the RTT: a third thread the bare echo has not.
                return 0;
            }
        }
        m_cv.notify_all();
        return 0;
    }
    int OnExtRequest(const char* obj, unsigned method, const char* data, unsigned,
                     const char*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (method == 0 && std::string(m_node->ReadValue(data, "Action").CStr()) == "1") {
            ++m_pathsUp;
            if (m_peer == obj && !m_pathUp) {
                m_pathUp = true;
                m_pathAt = Clock::now();
                if (m_wanted > 0) ping();
            }
        }
        m_cv.notify_all();
        return 0;
    }

    // Written by the events thread under the node's mutex; read them inside wait's predicate,
    // or once the wait is over.
    std::vector<double> m_rtts;
    int m_failed = 0;
    int m_loginCode = -1;
    bool m_pathUp = false;
    int m_pathsUp = 0; // paths to anyone, the called peer or a caller
    Clock::time_point m_loggedInAt{}, m_pathAt{};

private:
    void ping() {
        m_node->ObjectRequest(m_peer.c_str(), 50, "(Size){32}(Prio){2}(Timeout){3000}(Param){}",
                              "bench");
    }
    IKWCPPNode* m_node;
    std::string m_user, m_peer;
    int m_wanted = 0, m_intervalMs = 0;
    std::thread m_events;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

inline bool loggedIn(BenchNode& n) { return n.m_loginCode >= 0; }

} // namespace kw::bench
