// Round-trip time of the library's ping against a bare UDP echo on the same loopback path.
//
//   rtt_bench [pings]      (default 2000)
//
// Both are measured the same way: a steady-clock stamp before the send and after the receipt,
// on one thread, one request in flight. The library's figure is the RTT its reply reports; the
// ratio says what the node's encryption, framing and thread hand-offs cost over the bare socket.
#include "nodelib/kwDllNode.h"
#include "tests/support/kwserver_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Stats {
    double median = 0, p99 = 0;
};

Stats summarize(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    return s;
}

// A node whose handler records what the benchmark needs and keeps one ping in flight.
class BenchNode : public IKWCPPNodeProc {
public:
    BenchNode(const std::string& user, const std::string& server, int pings)
        : m_user(user), m_wanted(pings) {
        m_node = kwNewCPPNode();
        m_node->ServerCfg = ("Name=kwConnectSvr;Addr=" + server + ";Digest=1").c_str();
        m_node->LocalCfg = "Addr=0:0:0:127.0.0.1:0:0";
        m_node->NodeCfg = "Type=0;P2PTryTime=1";
        m_node->ControlCfg = "LogLevel0=1";
        m_node->Handler = this;
    }
    ~BenchNode() { m_node->Release(); }

    bool start() {
        if (!m_node->Start(0)) return false;
        std::string body = "(User){" + m_user + "}(Pass){}(Param){}";
        m_node->ObjectRequest("kwConnectSvr", 32, body.c_str(), "login");
        return true;
    }
    void call(const char* peer) {
        m_peer = peer;
        m_node->AddObject(peer, "KW_CLASS_Peer", "", 0x10000);
    }
    void run() { m_node->RunEvents(1); }
    void stop() { m_node->Stop(); }

    int OnReply(const char* obj, unsigned code, const char* data, const char* param) override {
        if (std::string(param) == "login") {
            m_loggedIn = (code == 0);
            return 0;
        }
        if (m_peer == obj) {
            if (code == 0) m_rtts.push_back(std::atof(m_node->ReadValue(data, "RTT").CStr()));
            m_done = static_cast<int>(m_rtts.size());
            if (m_done >= m_wanted) {
                m_node->Stop();
            } else {
                ping();
            }
        }
        return 0;
    }
    int OnExtRequest(const char* obj, unsigned method, const char* data, unsigned,
                     const char*) override {
        if (method == 0 && m_peer == obj &&
            std::string(m_node->ReadValue(data, "Action").CStr()) == "1" && !m_pinging) {
            m_pinging = true;
            ping();
        }
        return 0;
    }

    std::vector<double> m_rtts;
    std::atomic<bool> m_loggedIn{false};
    std::atomic<int> m_done{0};   // replies so far, for the watchdog thread

private:
    void ping() {
        m_node->ObjectRequest(m_peer.c_str(), 50, "(Size){32}(Prio){2}(Timeout){3000}(Param){}",
                              "bench");
    }
    IKWCPPNode* m_node;
    std::string m_user, m_peer;
    int m_wanted;
    bool m_pinging = false;
};

std::vector<double> libraryPings(int count) {
    kw::test::KwServerProcess server;
    kwCPPInitialize();
    std::vector<double> rtts;
    {
        BenchNode bob("bench-bob", server.address(), 0);
        BenchNode alice("bench-alice", server.address(), count);
        if (!bob.start() || !alice.start()) {
            std::fprintf(stderr, "rtt_bench: a node did not start\n");
            return rtts;
        }
        std::thread bobEvents([&] { bob.run(); });
        alice.call("bench-bob");
        std::thread watchdog([&] {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (std::chrono::steady_clock::now() < end &&
                   alice.m_done < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            alice.stop();
        });
        alice.run();
        watchdog.join();
        bob.stop();
        bobEvents.join();
        rtts = alice.m_rtts;
    }
    kwCPPClean();
    return rtts;
}

std::vector<double> bareUdpEcho(int count) {
    std::vector<double> rtts;
    int echo = socket(AF_INET, SOCK_DGRAM, 0), client = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(echo, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(echo, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("rtt_bench: bind");
        return rtts;
    }
    std::thread echoer([&] {
        char buf[2048];
        for (int i = 0; i < count; ++i) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n <= 0) return;
            sendto(echo, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    });
    // Same size on the wire as a library ping: 32 bytes of body plus its framing.
    char msg[80] = {}, buf[2048];
    for (int i = 0; i < count; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        sendto(client, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (recv(client, buf, sizeof buf, 0) <= 0) break;
        auto t1 = std::chrono::steady_clock::now();
        rtts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    echoer.join();
    close(echo);
    close(client);
    return rtts;
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    Stats lib = summarize(libraryPings(count));
    Stats udp = summarize(bareUdpEcho(count));
    std::printf("%-22s %12s %12s\n", "loopback round trip", "median ms", "p99 ms");
    std::printf("%-22s %12.3f %12.3f\n", "kwDllNode ping", lib.median, lib.p99);
    std::printf("%-22s %12.3f %12.3f\n", "bare UDP echo", udp.median, udp.p99);
    if (udp.median > 0 && udp.p99 > 0)
        std::printf("%-22s %12.2f %12.2f\n", "ratio", lib.median / udp.median, lib.p99 / udp.p99);
    return 0;
}
