/*
 * Carries datagrams to and from the server as frames over one TCP or TLS connection. ServerStream
 * is a thin handle; the Impl behind it connects, lets the channel do its handshake, reports
 * connected and then reads, handing over one frame after another. Sends queue in memory while a
 * write is in flight. A failure closes the socket and reports closed once, while destroying the
 * handle ends the connection without a callback.
 */
#include "nodelib/server_stream.h"

#include "nodelib/stream_channel.h"
#include "proto/stream_frame.h"

#include <asio/write.hpp>

#include <array>

namespace kw::node {
namespace {

class TcpChannel final : public StreamChannel {
public:
    explicit TcpChannel(asio::io_context& io) : m_socket(io) {}
    asio::ip::tcp::socket& socket() override { return m_socket; }
    void handshake(std::function<void(const asio::error_code&)> done) override {
        done(asio::error_code());
    }
    void readSome(asio::mutable_buffer into, Done done) override {
        m_socket.async_read_some(into, std::move(done));
    }
    void writeAll(asio::const_buffer from, Done done) override {
        asio::async_write(m_socket, from, std::move(done));
    }

private:
    asio::ip::tcp::socket m_socket;
};

} // namespace

std::unique_ptr<StreamChannel> makeTcpChannel(asio::io_context& io) {
    return std::make_unique<TcpChannel>(io);
}

// Shared with its pending handlers, so that a ServerStream may go at any time: then
// m_callbacks is cleared and the handlers only finish the writes and close.
class ServerStream::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(std::unique_ptr<StreamChannel> channel, Callbacks callbacks)
        : m_channel(std::move(channel)), m_callbacks(std::move(callbacks)) {}

    void start(const Endpoint& to) {
        auto self = shared_from_this();
        const asio::ip::tcp::endpoint remote(to.address(), to.port());
        m_channel->socket().async_connect(remote, [this, self](const asio::error_code& ec) {
            if (m_abandoned) return close();
            if (ec) return fail("cannot connect: " + ec.message());
            asio::error_code ignored;
            // Every frame waits on an answer: no Nagle delay (RFC 896) on them.
            m_channel->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
            m_channel->handshake([this, self](const asio::error_code& error) {
                if (m_abandoned) return close();
                if (error) return fail("the TLS handshake failed: " + error.message());
                // Set before the callback, which may send at once: send() refuses datagrams until
                // this is true.
                m_connected = true;
                // A copy: the call may destroy the ServerStream, and with it m_callbacks.
                if (auto connected = m_callbacks.connected) connected();
                if (!m_failed && !m_abandoned) read();
            });
        });
    }

    bool send(proto::ByteView datagram) {
        if (!m_connected || m_failed) return false;
        // Bytes in flight count as well as those waiting, so a server that stops reading cannot
        // make the queue grow without bound. Going over the limit ends the connection, and closed
        // runs inside this call: the ServerStream may be gone when it returns.
        if (m_out.size() + m_writing.size() + proto::kFrameHeader + datagram.size() >
            kStreamSendBuffer) {
            fail("the server reads too slowly: " + std::to_string(m_out.size() + m_writing.size()) +
                 " bytes wait to be sent");
            return false;
        }
        if (!proto::appendFrame(datagram, m_out)) return false;
        // With a write in flight the frame waits in m_out for that write's handler; overlapping
        // async_write calls could mix their bytes.
        if (!m_writingNow) write();
        return true;
    }

    void abandon() {
        m_abandoned = true;
        m_callbacks = {};
        // Closing now would cut off a write in flight, so its handler closes instead, once m_out
        // is empty too. With no write, closing cancels the pending connect or read.
        if (!m_writingNow) close();
    }

    bool connected() const { return m_connected && !m_failed; }

private:
    void read() {
        auto self = shared_from_this();
        m_channel->readSome(asio::buffer(m_in), [this, self](const asio::error_code& ec,
                                                             std::size_t n) {
            if (m_abandoned || m_failed) return;
            if (ec)
                return fail(ec == asio::error::eof ? std::string("the server closed the connection")
                                                   : ec.message());
            proto::ByteView in(m_in.data(), n);
            // One read may bring several frames or end inside one: the loop takes out the complete
            // ones, and m_reader carries the rest over to the next read, which overwrites m_in.
            for (;;) {
                const auto result = m_reader.next(in);
                if (result == proto::FrameReader::Result::Invalid)
                    return fail("the server sent a frame of length 0 or above 1400 bytes");
                if (result == proto::FrameReader::Result::NeedMore) break;
                if (auto frame = m_callbacks.frame) frame(m_reader.frame());
                // The callback may have destroyed the ServerStream, or a send it made may have
                // failed; frames left in this read are then dropped.
                if (m_abandoned || m_failed) return;
            }
            read();
        });
    }

    void write() {
        // The buffer being written must not change until the write completes, so new frames gather
        // in m_out. Three datagrams sent during one write leave together in the next.
        m_writing.swap(m_out);
        m_out.clear();
        m_writingNow = true;
        auto self = shared_from_this();
        m_channel->writeAll(asio::buffer(m_writing),
                            [this, self](const asio::error_code& ec, std::size_t) {
                                m_writingNow = false;
                                m_writing.clear();
                                if (ec) return m_abandoned ? close() : fail(ec.message());
                                if (!m_out.empty()) return write();
                                if (m_abandoned) close();
                            });
    }

    void fail(const std::string& why) {
        if (m_failed) return;
        m_failed = true;
        close();
        // Taken out before the call, since closed may destroy the ServerStream, as ServerLink does
        // by resetting m_stream.
        auto closed = std::move(m_callbacks.closed);
        m_callbacks = {};
        if (closed) closed(why);
    }

    void close() {
        asio::error_code ignored;
        m_channel->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        m_channel->socket().close(ignored);
    }

    std::unique_ptr<StreamChannel> m_channel;
    Callbacks m_callbacks;
    std::array<std::uint8_t, 4096> m_in{};
    proto::FrameReader m_reader;
    proto::Bytes m_out, m_writing;
    bool m_writingNow = false;
    bool m_connected = false;
    bool m_failed = false;
    bool m_abandoned = false;
};

ServerStream::ServerStream(asio::io_context& io, const Endpoint& to, bool tls,
                           const std::string& hostName, Callbacks callbacks)
    : m_remote(canonical(to)), m_tls(tls) {
    std::unique_ptr<StreamChannel> channel = tls ? makeTlsChannel(io, hostName, m_error)
                                                 : makeTcpChannel(io);
    // Without a channel no callback ever comes, so the creator has to check setupError() right
    // after construction, as connectStream does.
    if (!channel) return;
    m_impl = std::make_shared<Impl>(std::move(channel), std::move(callbacks));
    // Kept out of Impl's constructor because shared_from_this() needs the owning shared_ptr to
    // exist already.
    m_impl->start(m_remote);
}

ServerStream::~ServerStream() {
    if (m_impl) m_impl->abandon();
}

bool ServerStream::connected() const { return m_impl && m_impl->connected(); }

bool ServerStream::send(proto::ByteView datagram) { return m_impl && m_impl->send(datagram); }

std::string ServerStream::describe() const {
    return std::string(m_tls ? "TLS " : "TCP ") + endpointText(m_remote);
}

} // namespace kw::node
