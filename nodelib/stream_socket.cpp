/*
 * Runs one TCP connection as a state machine from Idle through Connecting, and Handshake when TLS
 * is used, to Up; failure or the end of the stream leads to Closed. Outgoing bytes pass through
 * the TLS session, if there is one, into m_writes, which writeNext empties one asynchronous write
 * at a time. Incoming bytes go from m_buffer through the session to the received callback. Bytes
 * sent before TCP connects wait in m_waiting. Handlers and callbacks check m_alive before using
 * the object again, because the owner may have destroyed it.
 */
#include "nodelib/stream_socket.h"

#include <asio/write.hpp>

namespace kw::node {

StreamSocket::StreamSocket(asio::io_context& io, Callbacks callbacks)
    : m_socket(io), m_callbacks(std::move(callbacks)), m_alive(std::make_shared<bool>(true)) {}

// The flag is cleared as well as dropped, because a call() further up the stack may still hold it.
// Handlers of the operations that close aborts then find it false or expired and return without
// touching the object.
StreamSocket::~StreamSocket() {
    *m_alive = false;
    asio::error_code ignored;
    m_socket.close(ignored);
}

// The local copy of m_alive outlives the object, so the result can be read even when f has
// destroyed this socket.
template <class F>
bool StreamSocket::call(F&& f) {
    const std::shared_ptr<bool> alive = m_alive;
    f();
    return *alive;
}

bool StreamSocket::connect(const Endpoint& to, const std::optional<TlsConfig>& tls,
                           std::string& why) {
    if (m_state != State::Idle) return false;
    if (tls) {
        m_tls = makeTlsSession(*tls, why);
        if (!m_tls) return false;
    }
    m_state = State::Connecting;
    std::weak_ptr<bool> alive = m_alive;
    m_socket.async_connect(asio::ip::tcp::endpoint(to.address(), to.port()),
                           [this, alive](const asio::error_code& ec) {
                               if (alive.expired() || !*alive.lock()) return;
                               onConnected(ec);
                           });
    return true;
}

void StreamSocket::onConnected(const asio::error_code& ec) {
    if (m_state != State::Connecting) return;
    if (ec) {
        close("connecting failed (" + ec.message() + ")");
        return;
    }
    asio::error_code ignored;
    // Small STUN requests and ChannelData frames: Nagle would hold each behind the last ack.
    m_socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // The read is queued before TLS starts. Its handler runs later from the io_context, and if
    // start fails it finds the state Closed.
    readSome();
    if (m_tls) {
        m_state = State::Handshake;
        if (!m_tls->start()) {
            close(m_tls->error());
            return;
        }
        flushTls();
        return;
    }
    m_state = State::Up;
    if (!m_waiting.empty()) m_writes.push_back(std::exchange(m_waiting, {}));
    writeNext();
    // The callback is copied because the owner may destroy this socket, and with it m_callbacks,
    // while the function is still running.
    auto connected = m_callbacks.connected;
    if (connected) call([&] { connected("TCP"); });
}

bool StreamSocket::send(proto::ByteView bytes) {
    switch (m_state) {
    case State::Closed: return false;
    case State::Idle:
    case State::Connecting:
        m_waiting.insert(m_waiting.end(), bytes.begin(), bytes.end());
        return true;
    case State::Handshake:
    case State::Up: break;
    }
    if (m_tls) {
        if (!m_tls->write(bytes)) {
            close(m_tls->error());
            return false;
        }
        flushTls();
        return true;
    }
    m_writes.emplace_back(bytes.begin(), bytes.end());
    writeNext();
    return true;
}

void StreamSocket::flushTls() {
    proto::Bytes out = m_tls->takeOutgoing();
    if (!out.empty()) m_writes.push_back(std::move(out));
    writeNext();
}

// The buffer of a running write is the front element itself, so it must stay in m_writes until the
// handler pops it. Adding to the back of a deque does not move it.
void StreamSocket::writeNext() {
    if (m_writing || m_writes.empty() || m_state == State::Closed) return;
    m_writing = true;
    std::weak_ptr<bool> alive = m_alive;
    asio::async_write(m_socket, asio::buffer(m_writes.front()),
                      [this, alive](const asio::error_code& ec, std::size_t) {
                          if (alive.expired() || !*alive.lock()) return;
                          m_writing = false;
                          if (m_state == State::Closed) return;
                          if (ec) {
                              close("sending failed (" + ec.message() + ")");
                              return;
                          }
                          m_writes.pop_front();
                          writeNext();
                      });
}

void StreamSocket::readSome() {
    std::weak_ptr<bool> alive = m_alive;
    m_socket.async_read_some(asio::buffer(m_buffer), [this, alive](const asio::error_code& ec,
                                                                   std::size_t size) {
        if (alive.expired() || !*alive.lock()) return;
        if (m_state == State::Closed) return;
        if (ec) {
            close(ec == asio::error::eof ? "the relay closed the TCP connection"
                                         : "the TCP connection broke: " + ec.message());
            return;
        }
        onRead(size);
    });
}

void StreamSocket::onRead(std::size_t size) {
    const proto::ByteView bytes(m_buffer.data(), size);
    if (!m_tls) {
        auto received = m_callbacks.received;
        if (received && !call([&] { received(bytes); })) return;
        readSome();
        return;
    }
    if (!m_tls->feed(bytes)) {
        flushTls(); // a TLS alert for the server, if the session made one
        close(m_tls->error());
        return;
    }
    flushTls();
    if (m_state == State::Handshake && m_tls->established()) {
        m_state = State::Up;
        if (!m_waiting.empty()) {
            m_tls->write(std::exchange(m_waiting, {}));
            flushTls();
        }
        auto connected = m_callbacks.connected;
        if (connected && !call([&] { connected(m_tls->version()); })) return;
    }
    // Taken after connected has run, so that data arriving together with the end of the handshake
    // is not delivered before it.
    const proto::Bytes plain = m_tls->takeIncoming();
    if (!plain.empty()) {
        auto received = m_callbacks.received;
        if (received && !call([&] { received(plain); })) return;
    }
    if (m_state != State::Closed) readSome();
}

// Setting Closed first makes the closed callback run at most once and lets handlers of aborted
// operations return early. Callers must return without touching a member, since that callback may
// destroy the socket.
void StreamSocket::close(const std::string& reason) {
    if (m_state == State::Closed) return;
    m_state = State::Closed;
    asio::error_code ignored;
    m_socket.close(ignored);
    auto closed = m_callbacks.closed;
    if (closed) call([&] { closed(reason); });
}

} // namespace kw::node
