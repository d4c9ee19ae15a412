// One event loop of the server: a UDP socket of its own (SO_REUSEPORT on the listen address
// when there are several), the thread that runs it, a mailbox for work from other threads,
// and its view of the sessions whose datagrams it decrypts.
//
// Threading (docs/protocol.md 8.10): loop 0 is the home loop, on the thread that
// runs the server's io_context and owns every table (sessions, presence, logins, cluster,
// operator). With --loops 1 it also has the socket, and it is the whole server. With --loops N
// above 1 it has none, and loops 1..N each run an io_context of their own on a thread of their
// own, touching only their socket, batch, view, hints and, of their sessions, the members that
// Session names as theirs. Everything else reaches a loop as a task in its mailbox, and a loop
// hands everything else to the home loop the same way: no lock is taken on a datagram's path.
#pragma once

#include "server/datagram_batch.h"
#include "server/index_table.h"
#include "server/log.h"
#include "server/mailbox.h"
#include "server/pending_handshakes.h"
#include "server/sessions.h"

#include "proto/handshake.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kw::server {

// SessionUnknown hints for Data packets of sessions the server does not know: at most one per
// kHintInterval to a source ip:port, and sources beyond kMaxHintSources get none until the
// sweep forgets the quiet ones, so that forged packets cannot turn the server into a reflector.
inline constexpr auto kHintInterval = std::chrono::seconds(1);
inline constexpr std::size_t kMaxHintSources = 65536;
// Datagrams handed to another loop and not yet handled there: beyond it they are dropped, so a
// flood aimed at one loop's sessions from other sockets costs a counter, not memory.
inline constexpr int kMaxHandoffs = 4096;
inline constexpr std::size_t kMaxLoops = 64;

class Loop {
public:
    using Receive = std::function<void(Loop&, proto::ByteView, const udp::endpoint&)>;

    // number 0 runs on `home`; the others make an io_context of their own.
    Loop(std::size_t number, asio::io_context& home, NowFunction now);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    std::size_t number() const { return m_number; }
    asio::io_context& io() { return m_io; }
    udp::socket& socket() { return m_socket; }

    // Opens and binds the socket (reusePort: SO_REUSEPORT first, so that every loop's socket
    // shares the address); false with a reason.
    bool open(const udp::endpoint& local, bool reusePort, std::string& error);
    // Starts reading, if the socket is open (receive is called for each datagram), and, for
    // loops past 0, the thread.
    void start(Receive receive);
    // From the home thread: closes the socket and the mailbox on the loop's own thread and
    // joins it. Idempotent.
    void stop();

    // From any thread: runs f on this loop's thread.
    template <class F>
    void post(F&& f) {
        m_mailbox.post(std::forward<F>(f));
    }
    // A datagram for a session of this loop that arrived on another loop's socket: false when
    // too many wait already (the caller counts the drop).
    bool takeHandoff() {
        return m_handoffs.fetch_add(1, std::memory_order_relaxed) < kMaxHandoffs ||
               (m_handoffs.fetch_sub(1, std::memory_order_relaxed), false);
    }
    void handoffDone() { m_handoffs.fetch_sub(1, std::memory_order_relaxed); }

    // ---- On the loop's thread ----
    // Sends at once, or queued for one sendmmsg while a batch of datagrams or tasks runs.
    void sendRaw(proto::ByteView datagram, const udp::endpoint& to);
    // A datagram of `from` went to another loop, which calls settled(from) here once it has
    // handed this loop every answer that it makes. Until then the source's later datagrams
    // wait here (kMaxHeldPerSource), so that they are handled, and answered, in their order.
    void awaiting(const udp::endpoint& from) { ++m_awaiting[from].count; }
    void settled(const udp::endpoint& from);
    void flush();
    bool batching() const { return m_batching; }
    void setBatching(bool on) { m_batching = on; }
    // The datagram handled is not the last one received so far.
    bool moreToRead() const { return m_moreToRead; }
    // SessionUnknown for a Data packet of a session this loop does not know: at most one per
    // kHintInterval to a source (server.h), for at most kMaxHintSources sources.
    void hintSessionUnknown(std::uint32_t index, const udp::endpoint& from);
    void sweepHints(Clock::time_point now);
    proto::CookieJar& cookies() { return m_cookies; }
    // Whether a ServerInit needs its cookie: this loop's hold of the load it last saw.
    HandshakeLoad& load() { return m_load; }
    // The sessions this loop decrypts, owned by the home loop's table (not used by loop 0,
    // which finds them there).
    IndexTable<Session, Session*>& owned() { return m_owned; }

    // From any thread.
    void drop(DropReason reason) {
        m_dropped[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t dropped(DropReason reason) const {
        return m_dropped[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
    }

private:
    void receive();
    void drainSocket();
    void armSweep();

    const std::size_t m_number;
    std::unique_ptr<asio::io_context> m_ownIo; // loops past 0
    asio::io_context& m_io;
    NowFunction m_now;
    udp::socket m_socket;
    asio::steady_timer m_sweepTimer;
    Mailbox m_mailbox;
    Receive m_receive;
    DatagramBatch m_batch;
    bool m_batching = false;
    bool m_moreToRead = false;
    bool m_stopping = false;
    proto::CookieJar m_cookies;
    HandshakeLoad m_load;
    IndexTable<Session, Session*> m_owned;
    std::unordered_map<std::string, Clock::time_point> m_hintSent; // source -> last hint
    // A node sends a few messages at a time; a burst beyond these is dropped, counted.
    static constexpr std::size_t kMaxHeldPerSource = 1024;
    static constexpr std::size_t kMaxHeld = 16384;
    std::size_t m_held = 0;
    // Hands the datagram to m_receive, or holds it while its source awaits.
    void dispatch(proto::ByteView datagram, const udp::endpoint& from);
    struct Awaited {
        int count = 0;
        std::vector<proto::Bytes> held; // datagrams to handle once count is back to 0
    };
    struct EndpointHash {
        std::size_t operator()(const udp::endpoint& e) const noexcept {
            const auto a = e.address();
            std::size_t h = a.is_v4()
                                ? a.to_v4().to_uint()
                                : std::hash<std::string_view>()(
                                      {reinterpret_cast<const char*>(a.to_v6().to_bytes().data()),
                                       16});
            return h * 31 + e.port();
        }
    };
    std::unordered_map<udp::endpoint, Awaited, EndpointHash> m_awaiting;
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(DropReason::Count)> m_dropped{};
    std::atomic<int> m_handoffs{0};
    std::thread m_thread;
};

} // namespace kw::server
