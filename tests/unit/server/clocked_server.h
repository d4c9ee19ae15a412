// The connect server in this test process, on a clock that stands still until the test moves
// it: expiry,
// throttles and limits are checked at exact instants without waiting for them. The server
// still runs its own io_context thread and real UDP socket on 127.0.0.1, so the test talks to
// it with the same raw client as to a kwserver process.
#pragma once

#include "server/server.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace kw::test {

class ClockedServer {
public:
    // config.listen is set to 127.0.0.1 with a system-chosen port; dbPath, when set, opens (and
    // creates) that account database.
    explicit ClockedServer(server::ServerConfig config = {});
    ~ClockedServer();
    ClockedServer(const ClockedServer&) = delete;
    ClockedServer& operator=(const ClockedServer&) = delete;

    int port() const { return m_port; }
    // Moves the server's clock forward; the next packet or sweep sees the new time.
    void advance(std::chrono::milliseconds by) { m_offset += by.count(); }
    server::Clock::time_point now() const;

private:
    const server::Clock::time_point m_start = server::Clock::now();
    std::atomic<std::int64_t> m_offset{0}; // milliseconds
    asio::io_context m_io{1};
    std::unique_ptr<server::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
};

} // namespace kw::test
