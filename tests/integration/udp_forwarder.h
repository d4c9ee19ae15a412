// A UDP forwarder on 127.0.0.1 between nodes and a kwserver, standing where an
// address-restricted NAT would: each node that sends to address() gets a socket of its own
// toward the server, and only the server's datagrams come back through it. A hook sees every
// datagram on its way, may change its bytes, and decides whether it goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace kw::itest {

enum class Toward { Server, Node };

class UdpForwarder {
public:
    // Runs on the forwarder's thread for each datagram; true forwards it (as it is then).
    using Hook = std::function<bool(Toward, std::vector<std::uint8_t>& datagram)>;

    // Forwards to 127.0.0.1:serverPort; without a hook every datagram goes on.
    explicit UdpForwarder(int serverPort, Hook hook = {});
    ~UdpForwarder();
    UdpForwarder(const UdpForwarder&) = delete;
    UdpForwarder& operator=(const UdpForwarder&) = delete;

    // Where the nodes send to reach the server.
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Sends bytes of the test's own to the node that sent last, from address(): the node takes
    // them for the server's. False before any node has sent.
    bool sendToNode(const std::vector<std::uint8_t>& datagram);
    // Datagrams that the hook dropped, and those that went on; filtered ones count in neither.
    std::uint64_t dropped() const { return m_dropped.load(); }
    std::uint64_t forwarded() const { return m_forwarded.load(); }

private:
    void run();
    bool pass(Toward toward, std::vector<std::uint8_t>& datagram);

    Hook m_hook;
    int m_front = -1; // where the nodes send
    int m_port = 0;
    sockaddr_in m_server{};
    std::map<std::uint64_t, int> m_backs; // node address -> its socket toward the server
    std::map<int, sockaddr_in> m_nodes;   // that socket -> the node; both forwarder thread only
    std::mutex m_lastMutex;
    sockaddr_in m_last{}; // the node that sent last
    bool m_haveLast = false;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_dropped{0}, m_forwarded{0};
    std::thread m_thread;
};

// A hook that drops percent of the datagrams each way, drawn from a generator seeded with seed
// so that a failing run can be repeated.
UdpForwarder::Hook randomLoss(unsigned percent, std::uint32_t seed);

} // namespace kw::itest
