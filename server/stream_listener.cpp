/*
 * Accepts TCP connections, with TLS on the same port when a certificate is configured, and carries
 * datagrams over them as frames. A socket goes from accept through admit, which applies the caps
 * and numbers it, to a Connection that reads frames and passes them to m_deliver; send finds the
 * Connection by that number for the way back. Every end of a Connection runs through its close,
 * which calls closed on the listener to give back its place in both maps. Nothing here locks, so
 * calls and handlers must not run at the same time.
 */
#include "server/stream_listener.h"

#include "proto/stream_frame.h"
#include "server/log.h"
#include "server/sessions.h"

#include <asio/ip/v6_only.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kw::server {
namespace {

using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kNoteInterval = 10s;
// RFC 8446 section 5.1: a TLS record of type handshake (22) opens every TLS connection.
constexpr std::uint8_t kTlsHandshakeRecord = 0x16;

// The numbers are the values of StreamListener::Close in its declared order, passed as int because
// that enum is private; the default is Tls, the last. Reordering the enum means reordering these
// cases.
const char* closeText(int why) {
    switch (why) {
    case 0: return "the source holds its --max-stream-connections-per-source";
    case 1: return "the server holds its --max-stream-connections";
    case 2: return "no whole frame in time (slowloris)";
    case 3: return "idle";
    case 4: return "its reader is too slow: the send buffer is full";
    case 5: return "a frame of length 0 or above 1400 bytes";
    default: return "the TLS handshake failed";
    }
}

} // namespace

struct StreamListener::Acceptor {
    explicit Acceptor(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    tcp::endpoint bound;
    std::string given; // HOST:PORT as configured
};

// One accepted socket with its deadlines and buffers. Every pending handler holds a shared_ptr to
// it, so it outlives its removal from the listener's map until the last handler has run. Handlers
// test m_closed before anything else that matters, so a closed connection does not use m_owner
// again.
class StreamListener::Connection : public std::enable_shared_from_this<Connection> {
public:
    // m_timer takes its executor from m_socket, not from the parameter, which has been moved from
    // by then; this needs m_socket declared before m_timer.
    Connection(StreamListener& owner, std::uint32_t id, tcp::socket socket,
               asio::ip::udp::endpoint peer, std::string source)
        : m_owner(&owner), m_id(id), m_socket(std::move(socket)), m_timer(m_socket.get_executor()),
          m_peer(peer), m_source(std::move(source)) {}

    std::uint32_t id() const { return m_id; }
    const std::string& source() const { return m_source; }
    const asio::ip::udp::endpoint& peer() const { return m_peer; }

    // Needs a shared_ptr to exist already, because the handlers take shared_from_this. The timer
    // is armed before anything is awaited, so a peer that connects and stays silent, or stalls in
    // the handshake, is closed as well.
    void begin(bool tlsOffered) {
        const auto now = SteadyClock::now();
        m_frameBy = now + kFirstFrameTime;
        m_idleBy = now + kConnectionIdle;
        arm();
        if (!tlsOffered) return read();
        // A TLS ClientHello or a frame: the first byte tells, without taking it.
        auto self = shared_from_this();
        m_socket.async_wait(tcp::socket::wait_read, [this, self](const asio::error_code& ec) {
            if (m_closed) return;
            if (ec) return close(std::nullopt, ec.message());
            std::uint8_t first = 0;
            // MSG_PEEK leaves the byte in the kernel, so the TLS handshake or the frame reader
            // still sees the stream from its start. Zero means the peer ended the stream.
            const ssize_t got = ::recv(m_socket.native_handle(), &first, 1, MSG_PEEK);
            if (got <= 0) return close(std::nullopt, "closed by the peer");
            if (first != kTlsHandshakeRecord) return read();
            // From here on m_socket is an empty shell and the live socket sits inside m_tls, so
            // all later work must go through lowest() or withStream().
            m_tls.emplace(std::move(m_socket), *m_owner->m_tls);
            m_tls->async_handshake(asio::ssl::stream_base::server,
                                   [this, self](const asio::error_code& error) {
                                       if (m_closed) return;
                                       if (error) return close(Close::Tls, error.message());
                                       read();
                                   });
        });
    }

    bool send(proto::ByteView datagram) {
        if (m_closed) return false;
        // Counts both the bytes in flight and those queued behind them. With 16000 bytes waiting,
        // a datagram of 400 would pass the 16384 limit, so the connection is closed instead of the
        // datagram being queued.
        if (m_out.size() + m_writing.size() + proto::kFrameHeader + datagram.size() > kSendBuffer) {
            close(Close::SlowReader,
                  std::to_string(m_out.size() + m_writing.size()) + " bytes waiting");
            return false;
        }
        // A datagram that cannot be framed is refused, but the connection stays open.
        if (!proto::appendFrame(datagram, m_out)) return false;
        // Only one async_write may run on a stream at a time, or frames could interleave; while
        // one runs, its handler picks up what is added to m_out.
        if (!m_writingNow) write();
        return true;
    }

    // Safe to call repeatedly: only the first call acts. closed() drops the map's reference, so
    // the caller must hold another shared_ptr. A why of nullopt ends the connection without a log
    // line, as for an ordinary disconnect or a stop.
    void close(std::optional<Close> why, const std::string& detail) {
        if (m_closed) return;
        // Set before the socket is closed, so the handlers this aborts, and any nested close,
        // return at once.
        m_closed = true;
        m_timer.cancel();
        asio::error_code ignored;
        lowest().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close(ignored);
        m_owner->closed(*this, why, detail);
    }

private:
    tcp::socket& lowest() { return m_tls ? m_tls->next_layer() : m_socket; }

    // The plain and the TLS stream are different types, so f must be a generic lambda; it is
    // compiled for both and run on the one in use.
    template <class F>
    void withStream(F&& f) {
        if (m_tls)
            f(*m_tls);
        else
            f(m_socket);
    }

    // m_in is the single read buffer, so the next read starts only after onRead has gone through
    // the bytes of the last.
    void read() {
        auto self = shared_from_this();
        withStream([&](auto& stream) {
            stream.async_read_some(asio::buffer(m_in),
                                   [this, self](const asio::error_code& ec, std::size_t n) {
                                       if (m_closed) return;
                                       if (ec) return close(std::nullopt, ec.message());
                                       onRead(n);
                                   });
        });
    }

    void onRead(std::size_t size) {
        proto::ByteView in(m_in.data(), size);
        const auto now = SteadyClock::now();
        bool whole = false;
        // One read can hold several frames or only part of one; the loop delivers each whole frame
        // and leaves the rest in m_reader for the next read.
        for (;;) {
            const auto result = m_reader.next(in);
            if (result == proto::FrameReader::Result::Invalid) return close(Close::BadFrame, "");
            if (result == proto::FrameReader::Result::NeedMore) break;
            whole = m_gotFrame = true;
            // Only a whole frame moves the idle deadline; stray bytes of an unfinished one do not.
            m_idleBy = now + kConnectionIdle;
            m_owner->m_deliver(m_reader.frame(), m_peer, m_id);
            // The delivery may answer over this same connection, and that send may close it, so no
            // further frame is taken from a closed connection.
            if (m_closed) return;
        }
        // Until the first frame the deadline of the accept holds; then each frame has its own
        // time from its first byte.
        if (m_gotFrame) {
            // If a read ends one frame and begins another, the new one gets now + 5 s. If the next
            // read brings only more of it, whole is false and m_frameBy is set, so the deadline
            // stays; sending a byte at a time gains nothing. With no frame begun there is no
            // deadline.
            if (!m_reader.partial())
                m_frameBy.reset();
            else if (whole || !m_frameBy)
                m_frameBy = now + kFrameTime;
        }
        arm();
        read();
    }

    void write() {
        // The bytes handed to async_write must not move or change until it completes, so they stay
        // in m_writing while send() appends to m_out. m_writing is empty at this point, and the
        // swap lets both buffers keep their capacity.
        m_writing.swap(m_out);
        m_out.clear();
        m_writingNow = true;
        auto self = shared_from_this();
        withStream([&](auto& stream) {
            asio::async_write(stream, asio::buffer(m_writing),
                              [this, self](const asio::error_code& ec, std::size_t) {
                                  m_writingNow = false;
                                  m_writing.clear();
                                  if (m_closed) return;
                                  if (ec) return close(std::nullopt, ec.message());
                                  // Everything queued during the last write goes out as one write.
                                  if (!m_out.empty()) write();
                              });
        });
    }

    // One timer for the earlier of the frame's and the idle deadline.
    void arm() {
        const auto at = m_frameBy ? std::min(*m_frameBy, m_idleBy) : m_idleBy;
        // Saves resetting the timer on every read. With a first frame at 2 s, the wait set for 5 s
        // stays although the idle deadline moves to 32 s; at 5 s it finds nothing due and arms for
        // 32 s.
        if (m_armed && *m_armed <= at) return; // it fires first and arms again
        m_armed = at;
        // Moving the expiry cancels the wait in progress, whose handler then gets an error and
        // returns.
        m_timer.expires_at(at);
        auto self = shared_from_this();
        m_timer.async_wait([this, self](const asio::error_code& ec) {
            if (ec || m_closed) return;
            m_armed.reset();
            const auto now = SteadyClock::now();
            // Deadlines may have moved since the wait was set, so they are compared again here
            // rather than taken as passed.
            if (m_frameBy && now >= *m_frameBy)
                return close(Close::Slowloris, m_gotFrame ? "a frame" : "the first frame");
            if (now >= m_idleBy) return close(Close::Idle, "");
            arm();
        });
    }

    StreamListener* m_owner;
    const std::uint32_t m_id;
    tcp::socket m_socket; // moved into m_tls once TLS is seen
    std::optional<asio::ssl::stream<tcp::socket>> m_tls;
    asio::steady_timer m_timer;
    const asio::ip::udp::endpoint m_peer;
    const std::string m_source;
    std::array<std::uint8_t, 4096> m_in{};
    proto::FrameReader m_reader;
    // Frames queued and frames being written; send() keeps their sum within kSendBuffer.
    proto::Bytes m_out, m_writing;
    bool m_writingNow = false;
    bool m_closed = false;
    bool m_gotFrame = false;
    std::optional<SteadyClock::time_point> m_frameBy; // the frame begun must be whole by then
    SteadyClock::time_point m_idleBy{};
    // The time the pending wait is set for, empty when none is pending.
    std::optional<SteadyClock::time_point> m_armed;
};

StreamListener::StreamListener(asio::io_context& io, const ServerConfig& config, Deliver deliver)
    : m_io(io), m_config(config), m_deliver(std::move(deliver)) {}

StreamListener::~StreamListener() { stop(); }

// Everything that can fail comes before the first accept, so a false return leaves no accept
// running. It needs tlsKey to be set whenever tlsCert is.
bool StreamListener::start(std::string& error) {
    if (m_config.tlsCert) {
        m_tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        asio::error_code ec;
        // TLS 1.2 and 1.3 only (RFC 8996 deprecates the older ones).
        m_tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                               asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                               asio::ssl::context::no_tlsv1_1,
                           ec);
        m_tls->use_certificate_chain_file(*m_config.tlsCert, ec);
        if (ec) {
            error = "cannot load the TLS certificate " + *m_config.tlsCert + ": " + ec.message();
            return false;
        }
        m_tls->use_private_key_file(*m_config.tlsKey, asio::ssl::context::pem, ec);
        if (ec) {
            error = "cannot load the TLS key " + *m_config.tlsKey + ": " + ec.message();
            return false;
        }
    }
    for (const HostPort& address : m_config.listenStream) {
        asio::error_code ec;
        asio::ip::address host = asio::ip::make_address(address.host, ec);
        // Not a literal address, so it is looked up as a name, which blocks until the resolver
        // answers. Only the first result is listened on.
        if (ec) {
            tcp::resolver resolver(m_io);
            auto results = resolver.resolve(address.host, "", ec);
            if (ec || results.empty()) {
                error = "cannot resolve the stream listen host " + address.host;
                return false;
            }
            host = results.begin()->endpoint().address();
        }
        // Held by pointer because the accept handler keeps a reference to it, which must survive
        // the vector's growth.
        auto acceptor = std::make_unique<Acceptor>(m_io);
        const tcp::endpoint local(host, address.port);
        auto& a = acceptor->acceptor;
        a.open(local.protocol(), ec);
        // Lets a listener on :: take IPv4 peers too. It must be set before the bind, and each step
        // runs only if the one before succeeded, so ec keeps the first error.
        if (!ec && host.is_v6()) a.set_option(asio::ip::v6_only(false), ec);
        if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) a.bind(local, ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            error = "cannot listen for streams on " + address.text() + ": " + ec.message();
            return false;
        }
        // Read back from the socket, so a configured port of 0 shows here as the port the system
        // chose.
        acceptor->bound = a.local_endpoint(ec);
        acceptor->given = address.text();
        m_acceptors.push_back(std::move(acceptor));
    }
    for (auto& acceptor : m_acceptors) accept(*acceptor);
    return true;
}

// Final: m_stopping is never cleared, and a second call, such as the destructor's, does nothing.
void StreamListener::stop() {
    if (m_stopping) return;
    m_stopping = true;
    asio::error_code ignored;
    for (auto& acceptor : m_acceptors) acceptor->acceptor.close(ignored);
    // Each close calls closed(), which erases from m_connections; iterating over a local map keeps
    // that from invalidating the loop, and it also holds the references the closing connections
    // need.
    auto connections = std::move(m_connections);
    m_connections.clear();
    for (auto& [id, connection] : connections) connection->close(std::nullopt, "stopping");
}

std::string StreamListener::describe() const {
    std::string out;
    for (const auto& a : m_acceptors) {
        if (!out.empty()) out += ", ";
        out += "tcp " +
               proto::endpointText(asio::ip::udp::endpoint(a->bound.address(), a->bound.port()));
        out += m_tls ? " (TLS and TCP)" : " (TCP)";
    }
    return out;
}

// The bool is true when the listener also takes TLS. The address is the bound one, so a wildcard
// listener yields the wildcard.
std::optional<std::pair<std::string, bool>> StreamListener::advertised() const {
    if (m_acceptors.empty()) return std::nullopt;
    const auto& bound = m_acceptors.front()->bound;
    return std::pair{proto::endpointText(asio::ip::udp::endpoint(bound.address(), bound.port())),
                     m_tls != nullptr};
}

// Keeps one accept outstanding per listener by starting the next from the handler; only a stop or
// a cancelled accept ends the chain.
void StreamListener::accept(Acceptor& acceptor) {
    acceptor.acceptor.async_accept(
        [this, &acceptor](const asio::error_code& ec, tcp::socket socket) {
            if (m_stopping || ec == asio::error::operation_aborted) return;
            if (!ec) admit(std::move(socket), acceptor);
            // EMFILE and the like pass; the accept goes on.
            accept(acceptor);
        });
}

// Returning early destroys the socket, which closes it without a byte sent. The total cap is
// tested first, so a connection refused by it adds no entry to m_perSource.
void StreamListener::admit(tcp::socket socket, Acceptor& acceptor) {
    (void)acceptor;
    asio::error_code ec;
    // Fails when the peer has already gone, and there is then nothing to admit.
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return;
    const auto peer = proto::canonical(asio::ip::udp::endpoint(remote.address(), remote.port()));
    std::string source = sourceKey(peer);
    if (m_connections.size() >= m_config.maxStreamConnections)
        return note(Close::TotalLimit, source, "");
    std::size_t& held = m_perSource[source];
    if (held >= m_config.maxStreamConnectionsPerSource) {
        note(Close::SourceLimit, source, "");
        return;
    }
    // Taken back in closed(), so every connection counted here must end through Connection::close.
    ++held;
    // Frames are small and each waits on the other side's answer.
    socket.set_option(tcp::no_delay(true), ec);
    // A fixed size turns off the kernel's autotuning (tcp(7)), which could grow the buffer of
    // a connection that does not read to megabytes.
    socket.set_option(asio::socket_base::send_buffer_size(kSocketSendBuffer), ec);
    // The peek in begin() is a bare recv, which could otherwise block the I/O thread.
    socket.non_blocking(true, ec);
    // After 4294967295 the counter wraps to 0, which is skipped, as are numbers of connections
    // still open.
    std::uint32_t id = m_nextId++;
    while (id == 0 || m_connections.contains(id)) id = m_nextId++;
    auto connection = std::make_shared<Connection>(*this, id, std::move(socket), peer, source);
    m_connections.emplace(id, connection);
    connection->begin(m_tls != nullptr);
}

bool StreamListener::send(std::uint32_t connection, proto::ByteView datagram) {
    auto it = m_connections.find(connection);
    if (it == m_connections.end()) return false;
    auto keep = it->second; // a close inside takes it out of the map
    return keep->send(datagram);
}

// Undoes what admit recorded. A source's entry goes when its count reaches 0, so the map holds no
// sources that have left. During stop() the connection is already out of m_connections, and the
// erase then finds nothing.
void StreamListener::closed(Connection& connection, std::optional<Close> why,
                            const std::string& detail) {
    if (auto it = m_perSource.find(connection.source()); it != m_perSource.end())
        if (--it->second == 0) m_perSource.erase(it);
    if (why) note(*why, proto::endpointText(connection.peer()), detail);
    m_connections.erase(connection.id());
}

// Limits are kept per reason, not per source, so the line names only the source that happened to
// trigger it. For closings at 0, 3, 7 and 12 s, the first is logged, the next two are counted, and
// the last is logged with "2 more".
void StreamListener::note(Close why, const std::string& source, const std::string& detail) {
    Noted& noted = m_noted[static_cast<int>(why)];
    const auto now = SteadyClock::now();
    // A zero time means this reason has not been logged yet, so its first line is never held back.
    if (noted.at != SteadyClock::time_point{} && now - noted.at < kNoteInterval) {
        ++noted.since;
        return;
    }
    std::string line = "stream connection from " + source +
                       " closed: " + closeText(static_cast<int>(why));
    if (!detail.empty()) line += " (" + detail + ")";
    if (noted.since) line += "; " + std::to_string(noted.since) + " more since the last such line";
    logLine(line);
    noted.at = now;
    noted.since = 0;
}

} // namespace kw::server
