// A non-blocking TCP connection on the node's io_context, with TLS on it where asked
// (tls_session.h): connect, send bytes (queued, written in order), and the bytes that arrive,
// handed on as they come. Framing is the caller's (turn_stream.h splits STUN and ChannelData).
// Self-contained so that any part of the node that needs a stream (the relay, the server link)
// can use it. Every callback runs on the I/O thread; the owner may destroy the socket inside
// any of them.
#pragma once

#include "nodelib/net.h"
#include "nodelib/tls_session.h"

#include <asio/ip/tcp.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kw::node {

class StreamSocket {
public:
    struct Callbacks {
        // TCP connected and, with TLS, the handshake done: text names it ("TCP", "TLS 1.3").
        std::function<void(const std::string& text)> connected;
        std::function<void(proto::ByteView bytes)> received;
        // The connection failed or ended; nothing more comes. reason is a sentence fragment.
        std::function<void(const std::string& reason)> closed;
    };

    StreamSocket(asio::io_context& io, Callbacks callbacks);
    ~StreamSocket();
    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;

    // False (why set) when TLS cannot even be set up; the connection's outcome comes through
    // the callbacks.
    bool connect(const Endpoint& to, const std::optional<TlsConfig>& tls, std::string& why);
    // Queued until the connection (and its handshake) is up. False once closed.
    bool send(proto::ByteView bytes);
    bool isOpen() const { return m_state != State::Closed; }
    bool isUp() const { return m_state == State::Up; }

private:
    enum class State { Idle, Connecting, Handshake, Up, Closed };

    void onConnected(const asio::error_code& ec);
    void readSome();
    void onRead(std::size_t size);
    void flushTls();
    void writeNext();
    void close(const std::string& reason);
    // Calls a callback; false when the owner destroyed this socket meanwhile.
    template <class F>
    bool call(F&& f);

    asio::ip::tcp::socket m_socket;
    Callbacks m_callbacks;
    State m_state = State::Idle;
    std::unique_ptr<TlsSession> m_tls;
    std::deque<proto::Bytes> m_writes; // on the wire in this order
    proto::Bytes m_waiting;            // plaintext sent before the connection is up
    bool m_writing = false;
    std::array<std::uint8_t, 8192> m_buffer{};
    std::shared_ptr<bool> m_alive;
};

} // namespace kw::node
