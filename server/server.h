// The connect server's event loop: one UDP socket and every session on one io_context thread.
// Receive order for Data follows the design: find the session by index, decrypt, check the
// replay window (inside proto::Transport), and only then move the session's address.
#pragma once

#include "server/accounts.h"
#include "server/config.h"
#include "server/log.h"
#include "server/login.h"
#include "server/presence.h"
#include "server/sessions.h"
#include "server/turn.h"

#include "proto/handshake.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <optional>
#include <unordered_map>

namespace kw::server {

struct ServerSecrets {
    proto::EcKeyPair staticKey;
    proto::Digest mockSecret{};
    ~ServerSecrets() { proto::secureWipe(mockSecret.data(), mockSecret.size()); }
};

class Server final : private Outbox {
public:
    Server(asio::io_context& io, ServerConfig config, std::unique_ptr<AccountStore> store,
           std::unique_ptr<ServerSecrets> secrets, std::optional<TurnIssuer> turn);
    // Binds the socket, writes the port file and logs the start line; false with a reason.
    bool start(std::string& error);
    // Closes the socket and cancels timers and signals, so io_context::run returns.
    void stop();

private:
    void receive();
    void onDatagram(proto::ByteView datagram, const udp::endpoint& from);
    void onServerInit(proto::ByteView datagram, const udp::endpoint& from);
    void onData(proto::ByteView datagram, const udp::endpoint& from);
    void onMessage(Session& session, proto::ByteView payload);
    void onLoginStep(Session& session, LoginStep step);
    void onLoggedIn(Session& session);
    void hintSessionUnknown(std::uint32_t index, const udp::endpoint& from);
    void endSession(Session& session, const std::string& event, const std::string& detail = {});
    void sweep();
    void armSweep();
    void armResend();
    void armStopSignals();
    void armReportSignal();
    void logCounters();
    void send(Session& session, const proto::Bytes& payload) override;
    void sendRaw(const proto::Bytes& datagram, const udp::endpoint& to);
    void drop(DropReason reason) { m_dropped.count(reason); }
    std::int64_t cookieSeconds() const;

    asio::io_context& m_io;
    ServerConfig m_config;
    std::unique_ptr<AccountStore> m_store;
    std::unique_ptr<ServerSecrets> m_secrets;
    std::optional<TurnIssuer> m_turn;
    udp::socket m_socket;
    asio::steady_timer m_sweepTimer;
    asio::steady_timer m_resendTimer;
    asio::signal_set m_stopSignals;
    asio::signal_set m_reportSignal;
    std::array<std::uint8_t, 65536> m_buffer{};
    udp::endpoint m_from;

    proto::CookieJar m_cookies;
    SessionTable m_sessions;
    Presence m_presence;
    Authenticator m_auth;
    DropCounters m_dropped;
    std::uint64_t m_droppedLogged = 0;
    Clock::time_point m_countersLoggedAt = Clock::now();
    std::unordered_map<std::string, Clock::time_point> m_hintSent;   // source -> last hint
    bool m_stopping = false;
};

} // namespace kw::server
