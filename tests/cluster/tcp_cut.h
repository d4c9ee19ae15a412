// A TCP proxy on loopback in front of one NATS node, for the tests and benchmarks that cut a
// member off NATS while its UDP works. Internal to the tests.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kw::test {

// cut() closes every connection through the proxy and refuses new ones until heal().
class TcpCut {
public:
    explicit TcpCut(int targetPort);
    ~TcpCut();
    TcpCut(const TcpCut&) = delete;
    TcpCut& operator=(const TcpCut&) = delete;

    std::string url() const { return "nats://127.0.0.1:" + std::to_string(m_port); }
    void cut() { m_cut = true; }
    void heal() { m_cut = false; }

private:
    void closeAll();
    void accept();
    void run();

    int m_target;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_cut{false}, m_stop{false};
    std::vector<std::pair<int, int>> m_pairs; // the proxy thread's
    std::thread m_thread;                     // last: it uses everything above
};

} // namespace kw::test
