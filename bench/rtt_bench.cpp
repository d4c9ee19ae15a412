// Round-trip time of the library's ping against a bare UDP echo on the same loopback path, and
// the time a login and a connect take.
//
//   rtt_bench [pings]                 back to back, default 2000
//   rtt_bench --pings N --interval-ms MS --ports A,B --dump PREFIX --only lib|echo
//   rtt_bench --logins N              login (anonymous and with a password) and connect times
//             [--server-threads T]    ... against a kwserver started with --threads T
//   rtt_bench --veth OWN,PEER,NETNS   across a veth pair (root): the server, the pinging node and
//                                     the echo client at OWN in this namespace, the answering
//                                     node and the echo at PEER in network namespace NETNS
//
// The bare echo is stamped with the steady clock before the send and after the receipt, on one
// thread, one request in flight. The library's figure is the RTT its reply reports. --dump
// writes every sample in microseconds to PREFIX-lib.txt and PREFIX-echo.txt (for plots and for
// the comparison with a capture); --ports fixes the two nodes' UDP ports so that a capture can
// be filtered on them.
#include "bench_node.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kw::bench;

struct Options {
    int pings = 2000;
    int intervalMs = 0;
    int portA = 0, portB = 0;
    std::string dump, only;
    int logins = 0;
    std::string serverThreads; // kwserver's --threads; empty: its default
    std::string ownAddr = "127.0.0.1", peerAddr = "127.0.0.1", peerNetns;
};

void dumpSamples(const std::string& path, const std::vector<double>& ms) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    for (double v : ms) std::fprintf(f, "%.1f\n", v * 1000.0);
    std::fclose(f);
}

std::vector<double> libraryPings(const Options& o) {
    ServerOn server(o.ownAddr);
    kwCPPInitialize();
    std::vector<double> rtts;
    {
        BenchNode bob("bench-bob", server.address(), o.portB, o.peerAddr);
        BenchNode alice("bench-alice", server.address(), o.portA, o.ownAddr);
        bool bobStarted = false;
        inNetns(o.peerNetns, [&] { bobStarted = bob.start(); });
        if (!bobStarted || !alice.start()) {
            std::fprintf(stderr, "rtt_bench: a node did not start\n");
            return rtts;
        }
        bob.login("");
        alice.login("");
        if (!bob.wait(loggedIn, std::chrono::seconds(15)) ||
            !alice.wait(loggedIn, std::chrono::seconds(15))) {
            std::fprintf(stderr, "rtt_bench: a login got no answer\n");
            return rtts;
        }
        alice.pingOnPath(o.pings, o.intervalMs);
        alice.call("bench-bob");
        const auto deadline = std::chrono::seconds(60 + o.pings * (o.intervalMs + 10) / 1000);
        alice.wait(
            [&](BenchNode& n) { return static_cast<int>(n.m_rtts.size()) + n.m_failed >= o.pings; },
            deadline);
        rtts = alice.m_rtts;
        if (alice.m_failed) std::fprintf(stderr, "rtt_bench: %d pings failed\n", alice.m_failed);
    }
    kwCPPClean();
    return rtts;
}

std::vector<double> bareUdpEcho(const Options& o) {
    std::vector<double> rtts;
    int echo = -1, client = socket(AF_INET, SOCK_DGRAM, 0);
    inNetns(o.peerNetns, [&] { echo = socket(AF_INET, SOCK_DGRAM, 0); });
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, o.peerAddr.c_str(), &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (bind(echo, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(echo, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("rtt_bench: bind");
        return rtts;
    }
    timeval tv{3, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(echo, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int count = o.pings;
    std::thread echoer([&] {
        char buf[2048];
        for (int i = 0; i < count; ++i) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                                 &flen);
            if (n <= 0) return;
            sendto(echo, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    });
    // Same size on the wire as a library ping: 32 bytes of body plus its framing.
    char msg[80] = {}, buf[2048];
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        sendto(client, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (recv(client, buf, sizeof buf, 0) <= 0) break;
        auto t1 = Clock::now();
        rtts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (o.intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
    }
    echoer.join();
    close(echo);
    close(client);
    return rtts;
}

// Login and connect times through the library: a fresh node each run logs in and connects to
// a peer that stays logged in.
int loginsAndConnects(int runs, const std::string& serverThreads) {
    kw::test::TempDir dir;
    const std::string db = dir.file("accounts.db");
    std::string out;
    if (kw::test::runProgram({kw::test::kwserverPath(), "user", "add", "bench-pw", "--db", db},
                             "bench password\n", out) != 0) {
        std::fprintf(stderr, "rtt_bench: the account was not created: %s\n", out.c_str());
        return 1;
    }
    std::vector<std::string> args{"--db", db};
    if (!serverThreads.empty()) args.insert(args.end(), {"--threads", serverThreads});
    kw::test::KwServerProcess server(args);
    kwCPPInitialize();
    std::vector<double> anon, pw, connect;
    {
        BenchNode bob("bench-peer", server.address(), 0);
        if (!bob.start()) return 1;
        bob.login("");
        bob.wait(loggedIn, std::chrono::seconds(15));
        for (int i = 0; i < runs; ++i) {
            for (int withPassword = 0; withPassword < 2; ++withPassword) {
                BenchNode n(withPassword ? "bench-pw" : "bench-anon" + std::to_string(i),
                            server.address(), 0);
                if (!n.start()) return 1;
                const auto t0 = Clock::now();
                n.login(withPassword ? "bench password" : "");
                if (!n.wait(loggedIn, std::chrono::seconds(15)) || n.m_loginCode != 0) {
                    std::fprintf(stderr, "rtt_bench: a login failed (code %d)\n", n.m_loginCode);
                    continue;
                }
                const auto took = n.m_loggedInAt - t0;
                (withPassword ? pw : anon)
                    .push_back(std::chrono::duration<double, std::milli>(took).count());
                if (withPassword) continue;
                const auto t1 = Clock::now();
                n.call("bench-peer");
                if (n.wait([](BenchNode& b) { return b.m_pathUp; }, std::chrono::seconds(15)))
                    connect.push_back(
                        std::chrono::duration<double, std::milli>(n.m_pathAt - t1).count());
            }
        }
    }
    kwCPPClean();
    std::printf("%-28s %10s %10s %6s\n", "through the library", "median ms", "p99 ms", "runs");
    auto line = [](const char* name, const std::vector<double>& v) {
        Stats s = summarize(v);
        std::printf("%-28s %10.3f %10.3f %6zu\n", name, s.median, s.p99, v.size());
    };
    line("login, anonymous", anon);
    line("login, password (SCRAM)", pw);
    line("connect to a logged-in peer", connect);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--pings")
            o.pings = std::max(10, std::atoi(value().c_str()));
        else if (a == "--interval-ms")
            o.intervalMs = std::max(0, std::atoi(value().c_str()));
        else if (a == "--dump")
            o.dump = value();
        else if (a == "--only")
            o.only = value();
        else if (a == "--logins")
            o.logins = std::max(1, std::atoi(value().c_str()));
        else if (a == "--server-threads")
            o.serverThreads = value();
        else if (a == "--veth") {
            std::string v = value();
            auto c1 = v.find(','), c2 = v.find(',', c1 == std::string::npos ? c1 : c1 + 1);
            if (c1 == std::string::npos || c2 == std::string::npos) {
                std::fprintf(stderr, "rtt_bench: --veth OWN,PEER,NETNS\n");
                return 2;
            }
            o.ownAddr = v.substr(0, c1);
            o.peerAddr = v.substr(c1 + 1, c2 - c1 - 1);
            o.peerNetns = v.substr(c2 + 1);
        } else if (a == "--ports") {
            std::string v = value();
            o.portA = std::atoi(v.c_str());
            auto comma = v.find(',');
            if (comma != std::string::npos) o.portB = std::atoi(v.c_str() + comma + 1);
        } else
            o.pings = std::max(10, std::atoi(a.c_str()));
    }
    if (o.logins > 0) return loginsAndConnects(o.logins, o.serverThreads);
    std::vector<double> lib, udp;
    if (o.only != "echo") lib = libraryPings(o);
    if (o.only != "lib") udp = bareUdpEcho(o);
    if (!o.dump.empty()) {
        if (!lib.empty()) dumpSamples(o.dump + "-lib.txt", lib);
        if (!udp.empty()) dumpSamples(o.dump + "-echo.txt", udp);
    }
    Stats l = summarize(lib), u = summarize(udp);
    std::printf("%-22s %12s %12s %8s\n", "round trip", "median ms", "p99 ms", "samples");
    if (!lib.empty())
        std::printf("%-22s %12.3f %12.3f %8zu\n", "kwDllNode ping", l.median, l.p99, lib.size());
    if (!udp.empty())
        std::printf("%-22s %12.3f %12.3f %8zu\n", "bare UDP echo", u.median, u.p99, udp.size());
    if (!lib.empty() && !udp.empty() && u.median > 0 && u.p99 > 0)
        std::printf("%-22s %12.2f %12.2f\n", "ratio", l.median / u.median, l.p99 / u.p99);
    return 0;
}
