// A UDP forwarder on 127.0.0.1 between nodes and a kwserver that drops a share of the
// datagrams in each direction, with a seeded generator so that a failing run can be repeated.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <netinet/in.h>

namespace kw::itest {

class LossyRelay {
public:
    // Forwards to 127.0.0.1:serverPort; dropPercent of the datagrams are lost each way.
    LossyRelay(int serverPort, unsigned dropPercent, std::uint32_t seed);
    ~LossyRelay();
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::uint64_t dropped() const { return m_dropped.load(); }
    std::uint64_t forwarded() const { return m_forwarded.load(); }

private:
    void run();
    bool lose();

    int m_front = -1;  // where the nodes send
    int m_port = 0;
    sockaddr_in m_server{};
    unsigned m_dropPercent;
    std::mt19937 m_random;
    std::map<std::uint64_t, int> m_backs;  // client address -> its own socket toward the server
    std::map<int, sockaddr_in> m_clients;  // back socket -> client
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_dropped{0}, m_forwarded{0};
    std::thread m_thread;
};

} // namespace kw::itest
