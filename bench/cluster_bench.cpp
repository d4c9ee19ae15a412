// Figures for cluster mode, measured the same way on one server and on a cluster in one run:
// how long an introduction takes (a peer object added until its direct path is up), what goes
// over the bus per login and per introduction, and what a member's memory holds for its own
// sessions and for the users of the other members. Prints "key value" lines; nothing asserts
// them. Everything runs on loopback and stops by itself.
//
//   cluster_bench [--pairs N] [--sessions N]
//   cluster_bench --sigstop RUNS [--held N]    (a member stopped 10 s under load, RUNS times)
#include "harness.h"
#include "tests/cluster/members.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <nats/nats.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>

namespace {

using namespace kw::itest;
using namespace kw::test;
using Clock = std::chrono::steady_clock;

long long residentBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}

// Waits until the process's resident size has not changed for half a second (at most 20 s).
long long settledResident(pid_t pid) {
    long long last = residentBytes(pid);
    auto stableSince = Clock::now();
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end && Clock::now() - stableSince < std::chrono::milliseconds(500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long long now = residentBytes(pid);
        if (now != last) {
            last = now;
            stableSince = Clock::now();
        }
    }
    return last;
}

struct Latency {
    double median = -1, p90 = -1;
};

// `pairs` pairs log in on a[i] and b[i]; then each a adds its b, one pair at a time, and the
// time until a reports the direct path is taken.
Latency introductions(const std::vector<std::string>& a, const std::vector<std::string>& b,
                      int pairs, const std::string& tag) {
    std::vector<std::unique_ptr<TestNode>> nodes;
    for (int i = 0; i < pairs; ++i) {
        nodes.push_back(std::make_unique<TestNode>(NodeOptions{a[i % a.size()]}));
        nodes.push_back(std::make_unique<TestNode>(NodeOptions{b[i % b.size()]}));
        auto x = nodes[2 * i]->login(tag + "a" + std::to_string(i), "");
        auto y = nodes[2 * i + 1]->login(tag + "b" + std::to_string(i), "");
        if (!x || x->code != 0 || !y || y->code != 0) {
            std::fprintf(stderr, "cluster_bench: a login failed\n");
            return {};
        }
    }
    std::vector<double> ms;
    for (int i = 0; i < pairs; ++i) {
        TestNode& x = *nodes[2 * i];
        const std::string peer = tag + "b" + std::to_string(i);
        const auto start = Clock::now();
        x.node()->AddObject(peer.c_str(), "KW_CLASS_Peer", "", 0x10000);
        if (!x.recorder().waitForAction(peer, "1", std::chrono::seconds(10))) continue;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)]};
}

// Counts what crosses the bus by subject, on a thread of its own.
class BusCounter {
public:
    explicit BusCounter(const NatsCluster& nats)
        : m_work(asio::make_work_guard(m_io)), m_bus(memberBus(m_io, nats)) {
        m_bus->subscribe("kw.>", [this](const kw::server::cluster::BusMessage& m) {
            std::string kind = m.subject;
            // kw.intro.<hex m2>.m1 -> kw.intro.*, kw.presence.online.m1 -> kw.presence.online:
            // per kind, not per member.
            for (const char* prefix :
                 {"kw.presence.state.", "kw.introreply.", "kw.intro.", "kw.cand."})
                if (kind.rfind(prefix, 0) == 0) kind = std::string(prefix) + "*";
            for (const char* prefix :
                 {"kw.presence.online.", "kw.presence.offline.", "kw.presence.sync.",
                  "kw.member.heartbeat.", "kw.member.leave."})
                if (kind.rfind(prefix, 0) == 0) kind.resize(std::string_view(prefix).size() - 1);
            std::lock_guard lock(m_mutex);
            ++m_counts[kind];
        });
        m_bus->flush(std::chrono::seconds(2));
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~BusCounter() {
        m_work.reset();
        asio::post(m_io, [this] {
            m_bus.reset();
            m_io.stop();
        });
        m_thread.join();
    }
    std::map<std::string, long> counts() {
        std::lock_guard lock(m_mutex);
        return m_counts;
    }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::unique_ptr<kw::server::cluster::Bus> m_bus;
    std::mutex m_mutex;
    std::map<std::string, long> m_counts;
    std::thread m_thread;
};

long delta(const std::map<std::string, long>& before, const std::map<std::string, long>& after,
           const std::string& kind) {
    auto get = [&](const std::map<std::string, long>& m) {
        auto it = m.find(kind);
        return it == m.end() ? 0L : it->second;
    };
    return get(after) - get(before);
}

// loadgen holds `sessions` sessions on the server; its "key value" lines.
std::map<std::string, std::string> hold(const std::string& address, pid_t pid, int sessions) {
    std::string out;
    runProgram({KW_LOADGEN_PATH, "--server", address, "--pid", std::to_string(pid), "hold", "--max",
                std::to_string(sessions), "--seconds", "1"},
               "", out, std::chrono::seconds(120));
    std::map<std::string, std::string> values;
    std::istringstream in(out);
    std::string key, value;
    while (in >> key && std::getline(in, value))
        values[key] = value.empty() ? value : value.substr(1);
    return values;
}

// Member m2 of three, holding `held` sessions (loadgen) and bob, is stopped (SIGSTOP) for
// `stopSeconds` and continued, `runs` times. Each run a fresh node on m1 asks for bob while
// m2 is stopped; printed per run: how long after SIGCONT m1 lists all of m2's users again
// (its status report) and that node reaches bob. "Reachable within 1 s" counts the runs where
// both took at most 1 s (only the node's, against an older kwserver without the cluster in
// its status).
int sigstopRuns(int runs, int held, int stopSeconds) {
    NatsCluster nats(3);
    MemberOptions options;
    options.heartbeat = std::chrono::milliseconds(500);
    options.extraArgs = {"--max-sessions", std::to_string(held * 2 + 100),
                         "--max-sessions-per-source", std::to_string(held * 2 + 100)};
    ClusterMembers members(nats, 3, options);
    const int seconds = runs * (stopSeconds + 8) + 30;
    std::thread loadgen([&] {
        std::string out;
        runProgram({KW_LOADGEN_PATH, "--server", members.address(1), "--pid",
                    std::to_string(members.process(1).pid()), "hold", "--max", std::to_string(held),
                    "--seconds", std::to_string(seconds)},
                   "", out, std::chrono::seconds(seconds + 60));
    });
    TestNode bob({members.address(1)});
    if (auto login = bob.login("bob", ""); !login || login->code != 0) return 1;
    const std::string all = "m2=" + std::to_string(held + 1) + ")";
    // An older kwserver (KWSERVER) reports no cluster: only the node's view is measured.
    const bool reports = members.status(0).find("\ncluster: ") != std::string::npos;
    const auto knowsAll = [&] {
        return reports ? members.status(0).find(all) != std::string::npos
                       : members.status(1).find("online users: " + std::to_string(held + 1)) !=
                             std::string::npos;
    };
    const auto waitUntil = [](auto pred, std::chrono::seconds deadline) {
        const auto end = Clock::now() + deadline;
        while (!pred() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return pred();
    };
    if (!waitUntil(knowsAll, std::chrono::seconds(120))) {
        std::fprintf(stderr, "cluster_bench: m1 never listed m2's %d users\n%s\n", held + 1,
                     members.status(0).c_str());
        return 1;
    }
    int within = 0;
    for (int run = 0; run < runs; ++run) {
        const pid_t m2 = members.process(1).pid();
        ::kill(m2, SIGSTOP);
        if (reports)
            waitUntil(
                [&] {
                    return members.status(0).find(memberLine("m2", members.address(1), false)) !=
                           std::string::npos;
                },
                std::chrono::seconds(stopSeconds));
        else
            waitUntil(
                [&] {
                    return members.log(0).find("member m2 is down") != std::string::npos &&
                           countOf(members.log(0), "member m2 is down") > run;
                },
                std::chrono::seconds(stopSeconds));
        TestNode watcher({members.address(0)});
        const std::string name = "watcher" + std::to_string(run);
        watcher.login(name, "");
        watcher.node()->AddObject("bob", "KW_CLASS_Peer", "", 0x10000);
        std::this_thread::sleep_until(Clock::now() + std::chrono::seconds(stopSeconds) -
                                      std::chrono::seconds(2));
        const auto continued = Clock::now();
        ::kill(m2, SIGCONT);
        double presenceMs = -1, introMs = -1;
        std::thread presence([&] {
            if (reports && waitUntil(knowsAll, std::chrono::seconds(15)))
                presenceMs =
                    std::chrono::duration<double, std::milli>(Clock::now() - continued).count();
        });
        if (watcher.recorder().waitForAction("bob", "1", std::chrono::seconds(15)))
            introMs = std::chrono::duration<double, std::milli>(Clock::now() - continued).count();
        presence.join();
        std::printf("sigstop_run %d presence_ms %.0f intro_ms %.0f\n", run + 1, presenceMs,
                    introMs);
        std::fflush(stdout);
        if ((!reports || (presenceMs >= 0 && presenceMs <= 1000)) && introMs >= 0 &&
            introMs <= 1000)
            ++within;
        watcher.shutdown();
    }
    std::printf("sigstop_reachable_within_1s %d of %d (held %d, stopped %d s)\n", within, runs,
                held, stopSeconds);
    members.process(1).kill();
    loadgen.join();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int pairs = 20, sessions = 20000, sigstop = 0, held = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--pairs")
            pairs = std::atoi(argv[i + 1]);
        else if (flag == "--sessions")
            sessions = std::atoi(argv[i + 1]);
        else if (flag == "--sigstop")
            sigstop = std::atoi(argv[i + 1]);
        else if (flag == "--held")
            held = std::atoi(argv[i + 1]);
    }
    setenv("KWSERVER_CONFIG", "/dev/null", 1);
    if (!natsServerAvailable()) {
        std::fprintf(stderr, "cluster_bench: needs nats-server (Debian package nats-server)\n");
        return 2;
    }
    installLogCapture();
    if (!kwCPPInitialize()) return 1;
    if (sigstop > 0) {
        const int code = sigstopRuns(sigstop, held, 10);
        kwCPPClean();
        nats_CloseAndWait(2000);
        return code;
    }
    const std::vector<std::string> limits{"--max-sessions", std::to_string(sessions * 2),
                                          "--max-sessions-per-source",
                                          std::to_string(sessions * 2)};
    {
        KwServerProcess single(limits);
        const Latency one = introductions({single.address()}, {single.address()}, pairs, "s");
        std::printf("intro_ms_single_median %.2f\nintro_ms_single_p90 %.2f\n", one.median, one.p90);
        const long long quiet = settledResident(single.pid());
        const auto held = hold(single.address(), single.pid(), sessions);
        const long long busy = residentBytes(single.pid());
        const double n = held.count("held") ? std::atof(held.at("held").c_str()) : 0;
        std::printf("single_sessions_held %.0f\nsingle_bytes_per_session %s\n", n,
                    held.count("per_session_bytes") ? held.at("per_session_bytes").c_str() : "?");
        std::printf("single_rss_growth_per_session %.0f\n", n ? (busy - quiet) / n : -1);
    }
    {
        NatsCluster nats(3);
        MemberOptions options;
        options.heartbeat = std::chrono::milliseconds(500);
        options.extraArgs = limits;
        ClusterMembers members(nats, 3, options);
        BusCounter counter(nats);
        const auto start = counter.counts();
        const Latency across = introductions({members.address(0)}, {members.address(1)}, pairs,
                                             "c");
        // Until the last logouts have crossed the bus (each node logs out when it goes).
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (delta(start, counter.counts(), "kw.presence.offline") < 2 * pairs &&
               Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto after = counter.counts();
        std::printf("intro_ms_cluster_median %.2f\nintro_ms_cluster_p90 %.2f\n", across.median,
                    across.p90);
        const double logins = 2.0 * pairs;
        std::printf("bus_online_per_login %.2f\nbus_offline_per_logout %.2f\n",
                    delta(start, after, "kw.presence.online") / logins,
                    delta(start, after, "kw.presence.offline") / logins);
        for (const char* kind : {"kw.intro.*", "kw.introreply.*", "kw.cand.*"})
            std::printf("bus_%s_per_intro %.2f\n", kind, delta(start, after, kind) / double(pairs));
        for (const auto& [kind, n] : after)
            std::printf("bus_total %s %ld\n", kind.c_str(), n - delta({}, start, kind));

        const long long quietM2 = settledResident(members.process(1).pid());
        const long long quietM1 = residentBytes(members.process(0).pid());
        const auto held = hold(members.address(0), members.process(0).pid(), sessions);
        const long long busyM2 = settledResident(members.process(1).pid());
        const long long busyM1 = residentBytes(members.process(0).pid());
        const double n = held.count("held") ? std::atof(held.at("held").c_str()) : 0;
        std::printf("member_sessions_held %.0f\nmember_bytes_per_session %s\n", n,
                    held.count("per_session_bytes") ? held.at("per_session_bytes").c_str() : "?");
        std::printf("member_rss_growth_per_session %.0f\n", n ? (busyM1 - quietM1) / n : -1);
        std::printf("other_member_bytes_per_remote_user %.0f\n", n ? (busyM2 - quietM2) / n : -1);
        std::printf("member_rss_idle %lld\n", quietM1);
    }
    kwCPPClean();
    nats_CloseAndWait(2000);
    return 0;
}
