// The connect server: its tables on the home loop (one io_context thread), and the datagrams on
// one or more event loops (--loops, server/loop.h), each with a socket of its own. With one
// loop everything runs on the home thread; only the handshakes' key work may run elsewhere, on
// the key pool (--threads), and comes back as a result before any session state changes. With
// several, each loop does the key work of the handshakes it receives and answers its own
// sessions' keepalives; every other message goes to the home loop (docs/protocol.md 8.10).
// Receive order for Data follows the design: find the session by index, decrypt, check the
// replay window (inside proto::Transport), and only then consider the session's address: a new
// one is validated with a PathChallenge before the session moves there.
#pragma once

#include "server/account_table.h"
#include "server/account_watch.h"
#include "server/accounts.h"
#include "server/cluster_hooks.h"
#include "server/config.h"
#include "server/datagram_batch.h"
#include "server/key_pool.h"
#include "server/log.h"
#include "server/login.h"
#include "server/loop.h"
#include "server/pending_handshakes.h"
#include "server/presence.h"
#include "server/sessions.h"
#include "server/turn.h"

#include "proto/handshake.h"

#include "server/status.h" // the operator's view

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace kw::server {

struct ServerSecrets {
    proto::EcKeyPair staticKey;
    proto::Digest mockSecret{};
    ~ServerSecrets() { proto::secureWipe(mockSecret.data(), mockSecret.size()); }
};

class StreamListener;

class Server final : private Outbox, private LoginContext, private ClusterHost {
public:
    // now: where every expiry, throttle and limit reads the time (tests move it by hand).
    Server(asio::io_context& io, ServerConfig config, std::unique_ptr<AccountStore> store,
           std::unique_ptr<ServerSecrets> secrets, std::optional<TurnIssuer> turn,
           NowFunction now = steadyNow);
    // Joins the key pool's workers before anything they use goes away.
    ~Server();
    // Binds the socket, writes the port file and logs the start line; false with a reason.
    bool start(std::string& error);
    // Closes the socket and cancels timers and signals, so io_context::run returns.
    void stop();
    std::uint16_t localPort() const;
    // Makes this server a front (server/cluster/front.h): logins are redirected to members.
    void setMemberPicker(MemberPicker picker) { m_auth.setMemberPicker(std::move(picker)); }

    // Cluster mode: the member's hooks and its account lookups, before start().
    void attachCluster(ClusterHooks& hooks, AccountFinder finder);
    ClusterHost& clusterHost() { return *this; }
    Presence& presence() { return m_presence; }
    SessionTable& sessions() { return m_sessions; }

private:
    // ---- On the loop that received the datagram (server_loops.cpp) ----
    void onDatagram(Loop& loop, proto::ByteView datagram, const udp::endpoint& from);
    void onServerInit(Loop& loop, proto::ByteView datagram, const udp::endpoint& from);
    // Several loops: the key work here, then the home loop admits the session.
    // stream: the connection it came on (handed from the home loop), 0: UDP.
    void onServerInitOnLoop(Loop& loop, const proto::ServerInitInfo& init,
                            const udp::endpoint& from, std::uint32_t stream = 0);
    // origin: the loop whose socket it came to, when that one handed it over.
    // stream: the connection it came on (handed from the home loop), 0: UDP.
    void onData(Loop& loop, proto::ByteView datagram, const udp::endpoint& from,
                Loop* origin = nullptr, std::uint32_t stream = 0);
    // SessionUnknown for a datagram of `loop`, or of the stream connection it came on.
    void hintUnknown(Loop& loop, std::uint32_t index, const udp::endpoint& from,
                     std::uint32_t stream);
    // The home loop is done with a datagram that `loop` received from `from`.
    void settleOn(std::size_t loop, const udp::endpoint& from);
    // Runs f on the home loop: at once on loop 0, else through the home mailbox.
    template <class F>
    void toHome(Loop& loop, F&& f);
    // Runs f on the loop that owns the session index (loop 0: at once, on the home thread).
    template <class F>
    void toOwner(std::uint32_t index, F&& f);
    // The loop whose socket the port is read from: the only one, or the first past home.
    std::size_t firstSocketLoop() const { return m_homeSocket ? 0 : 1; }
    std::size_t loopOf(std::uint32_t index) const {
        return m_loopBits ? index >> (32 - m_loopBits) : 0;
    }
    // A random receiver index that names `loop` in its top bits; never 0.
    std::uint32_t loopIndex(std::size_t loop) const;
    Session* findOwned(Loop& loop, std::uint32_t index);
    // ---- On the home loop ----
    // Tells every online session that this server is stopping, so that its nodes log in again
    // elsewhere at once instead of at their next Keepalive.
    void sayGoodbye();
    // A frame from a stream connection (server/stream_listener.h): a datagram whose answers go
    // back over that connection, and whose source a TCP handshake has already proven.
    void onStreamDatagram(proto::ByteView datagram, const udp::endpoint& from,
                          std::uint32_t connection);
    void onHomeData(std::uint32_t index, proto::ByteView payload, const udp::endpoint& from,
                    std::size_t datagramSize, std::uint32_t stream);
    // The limits for a new handshake from `from`, after making room where they allow.
    SessionTable::Refusal admit(const udp::endpoint& from, const std::string& source);
    // A handshake's key work and its outcome, handed between the loop and the key pool.
    struct KeyWork {
        udp::endpoint from;
        proto::ServerInitInfo init;
        std::uint32_t index = 0;
        std::optional<proto::HandshakeResult> handshake; // none: the node's key is invalid
        proto::Bytes response;
        std::uint32_t stream = 0; // the stream connection it came on; 0: UDP
    };
    void doKeyWork(KeyWork& work) const;
    // On a worker: queues the outcome for the loop (one post for all that wait).
    void deliverKeyWork(KeyWork work);
    void takeKeyWork();
    void completeHandshake(KeyWork& work);
    void homeHandshake(KeyWork& work);
    // The session's loop learns of it and sends the handshake's answer.
    void adopt(Session& session, const proto::Bytes& response);
    void retire(std::unique_ptr<Session> session);
    void onNewPath(Session& session, std::size_t datagramSize, proto::ByteView payload,
                   const udp::endpoint& from);
    // The owning loop's copy of the session's path, after it moved there.
    void moveReplies(Session& session, const udp::endpoint& to, std::uint32_t stream);
    // Sends a datagram that the session's loop has made: from that loop over UDP, or over the
    // stream from the home loop, where the stream connections are.
    void sendFromOwner(Loop& loop, const proto::Bytes& datagram, const udp::endpoint& to,
                       std::uint32_t stream);
    // Several loops: the home's half-open sessions, as the socket loops' cookie check reads it.
    void publishHalfOpen();
    // On a socket loop: the home's half-open sessions and the handshakes on their way there.
    std::size_t sharedHalfOpen() const {
        const std::size_t toHome = m_handshakesToHome.load(std::memory_order_acquire);
        return toHome + m_halfOpenShared.load(std::memory_order_relaxed);
    }
    void refused(SessionTable::Refusal refusal, const udp::endpoint& from);
    void onMessage(Session& session, proto::ByteView payload);
    void onLoginStep(Session& session, LoginStep step);
    void onLoggedIn(Session& session);
    void endSession(Session& session, const std::string& event, const std::string& detail = {});
    void sweep();
    void armSweep();
    void armResend();
    void armStopSignals();
    void armReportSignal();
    void logCounters();
    void send(Session& session, const proto::Bytes& payload) override;
    // Seals for the session and sends to `to` (over the stream connection `stream`, when not
    // 0); the datagram's size, 0 when nothing was sent.
    std::size_t sendTo(Session& session, const proto::Bytes& payload, const udp::endpoint& to,
                       std::uint32_t stream);
    const Session* onlineSession(const std::string& user) override {
        return m_presence.online(user);
    }
    bool onlineOnAnotherMember(const std::string& user, std::uint64_t nodeId) override {
        return m_presence.onlineElsewhere(user, nodeId);
    }
    void endForCluster(Session& session, bool replaced, const std::string& detail) override;
    std::size_t onlineCount() const override { return m_presence.onlineCount(); }
    void sendToSession(Session& session, const proto::Bytes& payload) override {
        send(session, payload);
    }
    bool roomForAnonymous() override { return m_sessions.roomForAnonymous(); }
    bool checkLiveness(const Session& session, const Session& holder) override;
    // An authenticated packet came from this session: a liveness check that waits for it ends.
    void heardFrom(const Session& session);
    // Ends the checks whose wait is over (or whose sessions are gone); now: m_now().
    void settleLiveness(Clock::time_point now);
    void armLiveness();
    Clock::time_point now() override { return m_now(); }
    // An answer to the datagram being handled: over its stream connection when it came on one.
    void sendRaw(const proto::Bytes& datagram, const udp::endpoint& to);
    void sendDatagram(const proto::Bytes& datagram, const udp::endpoint& to, std::uint32_t stream);
    void drop(DropReason reason) { m_dropped.count(reason); }
    // The home loop's counters and every loop's, added up.
    DropCounters droppedAll() const;
    void startLoops();
    void stopLoops();
    std::int64_t cookieSeconds() const;

    asio::io_context& m_io;
    ServerConfig m_config;
    NowFunction m_now;
    std::unique_ptr<AccountStore> m_store;
    AccountTable m_accounts; // the store's accounts, in memory for the logins
    AccountFileWatch m_accountWatch;
    std::unique_ptr<ServerSecrets> m_secrets;
    std::optional<TurnIssuer> m_turn;
    // Loop 0 runs on m_io; constructed first, so that it outlives everything that posts to it.
    std::vector<std::unique_ptr<Loop>> m_loops;
    unsigned m_loopBits = 0;  // of a receiver index, naming its loop
    bool m_homeSocket = true; // loop 0 has a socket too (one or two loops)
    asio::steady_timer m_sweepTimer;
    asio::steady_timer m_resendTimer;
    asio::steady_timer m_livenessTimer;
    asio::signal_set m_stopSignals;
    asio::signal_set m_reportSignal;
    SessionTable m_sessions;
    Presence m_presence;
    Authenticator m_auth;
    DropCounters m_dropped;
    std::uint64_t m_droppedLogged = 0;
    Clock::time_point m_countersLoggedAt;
    Clock::time_point m_throttleReportedAt;
    std::optional<Clock::time_point> m_fullLoggedAt; // the table-full line, once per interval
    std::uint64_t m_refusedSinceFull = 0;
    // Anonymous logins waiting while the session online under their name is asked if it lives.
    struct LivenessCheck {
        std::uint32_t session = 0, holder = 0;
        Clock::time_point askedAt;
        bool answered = false;
    };
    std::vector<LivenessCheck> m_liveness;
    bool m_livenessArmed = false;
    bool m_stopping = false;
    ClusterHooks* m_cluster = nullptr;

    std::unique_ptr<StreamListener> m_streams; // --listen-stream
    std::uint32_t m_arrivalStream = 0; // the connection of the datagram being handled; 0: UDP

    PendingHandshakes m_pending;
    HandshakeLoad m_load; // whether a ServerInit needs a cookie now (one loop)
    // Several loops: what each socket loop's own HandshakeLoad is fed. The home loop writes the
    // first; a loop counts its handshakes up once their key work goes to the home loop, which
    // counts them down once it has taken them.
    std::atomic<std::size_t> m_halfOpenShared{0};
    std::atomic<std::size_t> m_handshakesToHome{0};
    std::size_t m_nextStreamLoop = 0; // the socket loop for the next stream handshake's keys
    std::mutex m_keyDoneMutex;        // guards the two below, shared with the workers
    std::vector<KeyWork> m_keyDone;
    bool m_keyDonePosted = false;
    // Last, so that it is stopped and joined before anything its jobs use goes away. Null with
    // --threads 1: the key work runs on the loop.
    std::unique_ptr<KeyPool> m_keyPool;

    // ---- For the operator: server/status.cpp, server/reload.cpp; on the I/O thread only ----
public:
    StatusSnapshot snapshot() const;
    // Takes over the reloadable settings of fresh and logs what waits for a restart.
    void reload(const ServerConfig& fresh);
    // Reads the account file into the table again (it changed, or was reopened); false and
    // the table as it was when it cannot.
    bool reloadAccounts(std::string& error);

private:
    LoginCounters m_logins;
    const std::chrono::system_clock::time_point m_startedAt = std::chrono::system_clock::now();
};

template <class F>
void Server::toHome(Loop& loop, F&& f) {
    if (loop.number() == 0) return f();
    m_loops.front()->post(std::forward<F>(f));
}

template <class F>
void Server::toOwner(std::uint32_t index, F&& f) {
    const std::size_t owner = loopOf(index);
    if (owner == 0) return f();
    m_loops[owner]->post(std::forward<F>(f));
}

} // namespace kw::server
