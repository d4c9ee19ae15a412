// How long a connect takes through the library: from AddObject to the caller's
// (Action){1} report, each run with a fresh caller (a new node that logs in, then calls) and a
// callee that stays logged in throughout. And a node that only holds an idle path, for
// bench/run to count its wake-ups.
//
//   connect_bench --runs N [--delay-callee-ms D | --delay-caller-ms D] [--dump FILE]
//       on loopback, against a kwserver of its own. With a delay, that node's server link runs
//       through a forwarder (delay_link.h) that delivers every datagram from the server to the
//       node D ms late: that node's Intro arrives D ms after the other's. D 0 is the forwarder
//       alone.
//   connect_bench --runs N --server HOST:PORT --caller NETNS,IP --callee NETNS,IP
//       against a running server, each node started in its network namespace (root)
//   connect_bench --idle-node SERVER USER [PEER]
//       one node: logs in, prints "logged in", calls PEER and prints "path up" once it is up
//       (without PEER, once a caller's path is), then sits idle until its standard input ends
//
// Prints a header and one line: percentiles in milliseconds, the runs, and how many of them
// took over 10 ms; --dump writes each run's time in milliseconds, one a line.
#include "bench_node.h"
#include "delay_link.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace kw::bench;

struct Options {
    int runs = 200;
    double delayCalleeMs = -1, delayCallerMs = -1; // below 0: no forwarder on that node's link
    std::string dump, server;
    std::string callerNetns, callerAddr = "127.0.0.1", calleeNetns, calleeAddr = "127.0.0.1";
};

const char* const kCallee = "bench-callee";

// A server link whose datagrams toward the node take delayMs longer; none below 0.
std::unique_ptr<DelayLink> delayedLink(int serverPort, double delayMs) {
    if (delayMs < 0) return nullptr;
    return std::make_unique<DelayLink>(serverPort, std::chrono::microseconds(
                                                       static_cast<long>(delayMs * 1000)));
}

std::vector<double> connects(const Options& o, const std::string& serverAddr, int serverPort) {
    std::vector<double> runs;
    auto calleeLink = delayedLink(serverPort, o.delayCalleeMs);
    auto callerLink = delayedLink(serverPort, o.delayCallerMs);
    BenchNode callee(kCallee, calleeLink ? calleeLink->address() : serverAddr, 0, o.calleeAddr);
    bool started = false;
    inNetns(o.calleeNetns, [&] { started = callee.start(); });
    if (!started) {
        std::fprintf(stderr, "connect_bench: the callee did not start\n");
        return runs;
    }
    callee.login("");
    if (!callee.wait(loggedIn, std::chrono::seconds(15)) || callee.m_loginCode != 0) {
        std::fprintf(stderr, "connect_bench: the callee's login failed (%d)\n", callee.m_loginCode);
        return runs;
    }
    for (int i = 0; i < o.runs; ++i) {
        const std::string user = "bench-caller" + std::to_string(i);
        BenchNode caller(user, callerLink ? callerLink->address() : serverAddr, 0, o.callerAddr);
        inNetns(o.callerNetns, [&] { started = caller.start(); });
        if (!started) {
            std::fprintf(stderr, "connect_bench: caller %d did not start\n", i);
            continue;
        }
        caller.login("");
        if (!caller.wait(loggedIn, std::chrono::seconds(15)) || caller.m_loginCode != 0) {
            std::fprintf(stderr, "connect_bench: caller %d's login failed (%d)\n", i,
                         caller.m_loginCode);
            continue;
        }
        const auto t0 = Clock::now();
        caller.call(kCallee);
        if (!caller.wait([](BenchNode& n) { return n.m_pathUp; }, std::chrono::seconds(15))) {
            std::fprintf(stderr, "connect_bench: caller %d got no path within 15 s\n", i);
            continue;
        }
        runs.push_back(msBetween(t0, caller.m_pathAt));
    }
    return runs;
}

int report(const Options& o, const std::vector<double>& runs) {
    if (!o.dump.empty()) {
        if (FILE* f = std::fopen(o.dump.c_str(), "w")) {
            for (double ms : runs) std::fprintf(f, "%.3f\n", ms);
            std::fclose(f);
        }
    }
    const Stats s = summarize(runs);
    // The figure is bimodal while a lost first handshake waits for the next check round: the
    // runs that waited are counted apart.
    const auto slow = std::count_if(runs.begin(), runs.end(), [](double ms) { return ms > 10; });
    std::printf("%-26s %9s %9s %9s %9s %6s %9s\n", "", "median ms", "p90 ms", "p99 ms", "max ms",
                "runs", "> 10 ms");
    std::printf("%-26s %9.3f %9.3f %9.3f %9.3f %6zu %9td\n", "AddObject to (Action){1}", s.median,
                s.p90, s.p99, s.max, runs.size(), slow);
    return static_cast<int>(runs.size()) == o.runs ? 0 : 1;
}

// ---- an idle node in a process of its own ---------------------------------------------------

int idleNode(const std::string& server, const std::string& user, const std::string& peer) {
    BenchNode node(user, server, 0);
    if (!node.start()) return 1;
    node.login("");
    if (!node.wait(loggedIn, std::chrono::seconds(15)) || node.m_loginCode != 0) {
        std::fprintf(stderr, "connect_bench: %s's login failed (%d)\n", user.c_str(),
                     node.m_loginCode);
        return 1;
    }
    std::printf("logged in\n");
    std::fflush(stdout);
    if (!peer.empty()) node.call(peer);
    if (!node.wait([](BenchNode& n) { return n.m_pathsUp > 0; }, std::chrono::seconds(15))) {
        std::fprintf(stderr, "connect_bench: %s has no path within 15 s\n", user.c_str());
        return 1;
    }
    std::printf("path up\n");
    std::fflush(stdout);
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}

bool splitPair(const std::string& v, std::string& first, std::string& second) {
    const auto comma = v.find(',');
    if (comma == std::string::npos) return false;
    first = v.substr(0, comma);
    second = v.substr(comma + 1);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--idle-node") {
            if (argc - i < 3) {
                std::fprintf(stderr, "connect_bench: --idle-node SERVER USER [PEER]\n");
                return 2;
            }
            kwCPPInitialize();
            const int rc = idleNode(argv[i + 1], argv[i + 2], argc - i > 3 ? argv[i + 3] : "");
            kwCPPClean();
            return rc;
        } else if (a == "--runs") {
            o.runs = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--delay-callee-ms") {
            o.delayCalleeMs = std::max(0.0, std::atof(value().c_str()));
        } else if (a == "--delay-caller-ms") {
            o.delayCallerMs = std::max(0.0, std::atof(value().c_str()));
        } else if (a == "--dump") {
            o.dump = value();
        } else if (a == "--server") {
            o.server = value();
        } else if (a == "--caller" || a == "--callee") {
            const bool caller = a == "--caller";
            if (!splitPair(value(), caller ? o.callerNetns : o.calleeNetns,
                           caller ? o.callerAddr : o.calleeAddr)) {
                std::fprintf(stderr, "connect_bench: %s NETNS,IP\n", a.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "connect_bench: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (!o.server.empty() && (o.delayCalleeMs >= 0 || o.delayCallerMs >= 0)) {
        std::fprintf(stderr, "connect_bench: the forwarder runs on loopback only\n");
        return 2;
    }
    kwCPPInitialize();
    std::vector<double> runs;
    if (o.server.empty()) {
        ServerOn server("127.0.0.1");
        runs = connects(o, server.address(), server.port());
    } else {
        runs = connects(o, o.server, 0);
    }
    kwCPPClean();
    return report(o, runs);
}
