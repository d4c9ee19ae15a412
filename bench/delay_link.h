// A UDP forwarder on 127.0.0.1 in front of a kwserver that lengthens the link from the server
// to the nodes behind it: every datagram from the server waits a fixed delay and is then
// passed on, each on its own schedule, as on a longer wire (a burst of three arrives delay
// later, not three delays later). Datagrams toward the server pass at once. Each node that
// sends to address() gets a socket of its own toward the server, so the server tells the nodes
// apart; only the server's datagrams come back through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace kw::bench {

class DelayLink {
public:
    DelayLink(int serverPort, std::chrono::microseconds delay);
    ~DelayLink();
    DelayLink(const DelayLink&) = delete;
    DelayLink& operator=(const DelayLink&) = delete;

    // Where the nodes send to reach the server.
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        sockaddr_in node;
        std::vector<std::uint8_t> bytes;
    };

    void run();
    void fromNode(const sockaddr_in& node, const std::vector<std::uint8_t>& bytes);
    void releaseDue();

    std::chrono::microseconds m_delay;
    int m_front = -1; // where the nodes send
    int m_port = 0;
    sockaddr_in m_server{};
    std::map<std::uint64_t, int> m_backs; // node address -> its socket toward the server
    std::map<int, sockaddr_in> m_nodes;   // that socket -> the node; both forwarder thread only
    std::deque<Held> m_held;              // in arrival order, so in order of due time
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace kw::bench
