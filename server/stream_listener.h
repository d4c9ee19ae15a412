// kwserver over TCP and TLS (--listen-stream), for nodes whose network lets no UDP through:
// the same datagrams as on UDP, one per frame (proto/stream_frame.h), handed to the server's
// datagram path with the connection's number, so that the session reached over a connection
// answers over it. A listener with --tls-cert and --tls-key takes TLS and plain TCP on the same
// port: a TLS record starts with 0x16, which no frame does (its length is at most 1400).
//
// What one connection may cost: it is accepted only while the caps of connections in all and
// per source address hold; its first frame (the TLS handshake included) must be whole within
// kFirstFrameTime, and every later frame within kFrameTime of its first byte (a slowloris is
// closed); a connection without a whole frame for kConnectionIdle is closed; and its kernel send
// buffer is kSocketSendBuffer, with at most kSendBuffer bytes more waiting to be written to it:
// a reader that slow is closed, never buffered for.
#pragma once

#include "proto/crypto.h"
#include "proto/endpoint.h"
#include "server/config.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace asio::ssl {
class context;
}

namespace kw::server {

using namespace std::chrono_literals;

inline constexpr auto kFirstFrameTime = 5s;
inline constexpr auto kFrameTime = 5s;
inline constexpr auto kConnectionIdle = 30s; // the server's silence limit of an online session
// A node is sent a few control messages a second; these hold dozens of the largest.
inline constexpr std::size_t kSendBuffer = 16 * 1024;
inline constexpr int kSocketSendBuffer = 32 * 1024; // fixed, so the kernel holds no more

class StreamListener {
public:
    // A whole frame from connection (never 0) whose peer is from.
    using Deliver = std::function<void(
        proto::ByteView datagram, const asio::ip::udp::endpoint& from, std::uint32_t connection)>;

    StreamListener(asio::io_context& io, const ServerConfig& config, Deliver deliver);
    ~StreamListener();
    StreamListener(const StreamListener&) = delete;
    StreamListener& operator=(const StreamListener&) = delete;

    // Opens every listener and loads the certificate; false with a reason.
    bool start(std::string& error);
    void stop();
    // Queues a datagram for the connection; false when it is gone or was closed now because
    // its reader is too slow.
    bool send(std::uint32_t connection, proto::ByteView datagram);
    // "tcp 0.0.0.0:443 (TLS and TCP), ...", for the start line.
    std::string describe() const;
    // What a node is told at login (the first listener); nullopt without one.
    std::optional<std::pair<std::string, bool>> advertised() const;
    std::size_t connections() const { return m_connections.size(); }

    class Connection;

private:
    struct Acceptor;
    enum class Close { SourceLimit, TotalLimit, Slowloris, Idle, SlowReader, BadFrame, Tls };
    void accept(Acceptor& acceptor);
    void admit(asio::ip::tcp::socket socket, Acceptor& acceptor);
    friend class Connection;
    void closed(Connection& connection, std::optional<Close> why, const std::string& detail);
    void note(Close why, const std::string& source, const std::string& detail);

    asio::io_context& m_io;
    const ServerConfig& m_config;
    Deliver m_deliver;
    std::unique_ptr<asio::ssl::context> m_tls;
    std::vector<std::unique_ptr<Acceptor>> m_acceptors;
    std::unordered_map<std::uint32_t, std::shared_ptr<Connection>> m_connections;
    std::unordered_map<std::string, std::size_t> m_perSource;
    std::uint32_t m_nextId = 1;
    bool m_stopping = false;
    // One log line per reason and 10 s, with the number closed meanwhile.
    struct Noted {
        std::chrono::steady_clock::time_point at{};
        std::uint64_t since = 0;
    };
    std::unordered_map<int, Noted> m_noted;
};

} // namespace kw::server
