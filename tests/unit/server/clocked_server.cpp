/*
 * Runs a server inside the test process, with its handlers on one background thread. The
 * constructor opens the account store if one is configured, makes the secrets, starts the server
 * and then launches the thread; the destructor stops the server on that thread and joins it.
 */
#include "clocked_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kw::test {

ClockedServer::ClockedServer(server::ServerConfig config) {
    config.listen = {"127.0.0.1", 0};
    std::unique_ptr<server::AccountStore> store;
    std::string error;
    if (config.dbPath) {
        store = server::AccountStore::open(*config.dbPath, error);
        if (!store) throw std::runtime_error("cannot open the account database: " + error);
    }
    auto secrets = std::make_unique<server::ServerSecrets>();
    if (!proto::ecGenerate(secrets->staticKey) || !proto::randomBytes(secrets->mockSecret))
        throw std::runtime_error("the random generator failed");
    // The clock starts at the real time and stands still until the test moves it.
    m_server = std::make_unique<server::Server>(m_io, std::move(config), std::move(store),
                                                std::move(secrets), std::nullopt,
                                                [this] { return now(); });
    if (!m_server->start(error)) throw std::runtime_error(error);
    m_port = m_server->localPort();
    // Launched last: if an earlier step throws, no running thread is left to be destroyed
    // unjoined, which would end the process.
    m_thread = std::thread([this] { m_io.run(); });
}

ClockedServer::~ClockedServer() {
    // Posted so that stop runs on the thread that runs m_io, not beside its handlers.
    asio::post(m_io, [this] { m_server->stop(); });
    m_thread.join();
}

server::Clock::time_point ClockedServer::now() const {
    return m_start + std::chrono::milliseconds(m_offset.load());
}

} // namespace kw::test
