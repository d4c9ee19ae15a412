#include "server/server.h"

#include "server/stream_listener.h"

#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/ip/v6_only.hpp>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <sys/socket.h>

namespace kw::server {
namespace {

constexpr auto kSweepInterval = std::chrono::seconds(1);
// How long the node of an online session has to answer a liveness check: a live node answers in
// one round trip; after this the anonymous login that asked takes the name.
constexpr auto kLivenessWait = std::chrono::seconds(1);
// Checks running at once; beyond them a login of an online name is refused at once as before.
constexpr std::size_t kMaxLivenessChecks = 64;
constexpr auto kResendInterval = std::chrono::milliseconds(50); // unacknowledged Intros
constexpr auto kCounterLogInterval = std::chrono::seconds(60);
constexpr auto kLimitLogInterval = std::chrono::seconds(10);
// Handshakes waiting for a worker: about 35 ms of key work per thread at full speed. Beyond it
// a ServerInit is dropped (the node repeats it), so a flood holds no more than this.
constexpr std::size_t kKeyQueuePerThread = 256;

// Room for bursts of logins and keepalives while the loop is busy with key work: at ~100
// bytes of payload a datagram takes about 1 KiB of buffer accounting, so 8 MiB holds ~8,000.
constexpr int kReceiveBuffer = 8 << 20;

// SO_RCVBUFFORCE passes net.core.rmem_max where the process may (CAP_NET_ADMIN); otherwise
// SO_RCVBUF gets what the limit allows. The size granted, as the kernel counts it.
int growReceiveBuffer(int fd) {
    int want = kReceiveBuffer / 2; // the kernel doubles it for its own bookkeeping
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    int granted = 0;
    socklen_t size = sizeof granted;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size);
    return granted;
}

bool writePortFile(const std::string& path, std::uint16_t port, std::string& error) {
    // Written whole and renamed into place, so a reader never sees half a number.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << port << '\n';
        if (!out) {
            error = "cannot write the port file " + tmp;
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot rename the port file into " + path;
        return false;
    }
    return true;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

} // namespace

Server::Server(asio::io_context& io, ServerConfig config, std::unique_ptr<AccountStore> store,
               std::unique_ptr<ServerSecrets> secrets, std::optional<TurnIssuer> turn,
               NowFunction now)
    : m_io(io), m_config(std::move(config)), m_now(std::move(now)), m_store(std::move(store)),
      m_accountWatch(io,
                     [this] {
                         std::string error;
                         if (!reloadAccounts(error))
                             logLine(
                                 "error: the account file changed but cannot be read; the "
                                 "accounts stay as they were: " +
                                 error);
                     }),
      m_secrets(std::move(secrets)), m_turn(std::move(turn)), m_sweepTimer(io), m_resendTimer(io),
      m_livenessTimer(io), m_stopSignals(io, SIGTERM, SIGINT), m_reportSignal(io, SIGUSR1),
      m_sessions(SessionLimits{m_config.maxSessions, m_config.maxSessionsPerSource,
                               kMaxHalfOpenPerSource}),
      m_presence(m_sessions, *this, m_turn ? &*m_turn : nullptr, m_config.anonymousRelay),
      m_auth(m_config, m_store ? &m_accounts : nullptr, m_secrets->mockSecret, *this),
      m_countersLoggedAt(m_now()), m_throttleReportedAt(m_countersLoggedAt) {
    const std::size_t loops = std::min(m_config.loops ? m_config.loops : defaultLoops(), kMaxLoops);
    // With several, loop 0 is the home loop, and from three on it has no socket: the tables'
    // work is what caps the server then, so none of the datagrams' work is left on that
    // thread (and a thread more than the CPUs would leave it waiting for one). With two, a
    // home loop without a socket would leave all key work to the other thread.
    const std::size_t total = loops;
    m_homeSocket = loops <= 2;
    for (std::size_t i = 0; i < total; ++i)
        m_loops.push_back(std::make_unique<Loop>(i, m_io, m_now));
    while ((std::size_t{1} << m_loopBits) < total) ++m_loopBits;
    m_sessions.setRetire([this](std::unique_ptr<Session> s) { retire(std::move(s)); });
    // With several loops each does the key work of its own handshakes: they already keep every
    // CPU busy, and a hand-off to a pool would only add two wake-ups to each login.
    const std::size_t threads = m_config.threads ? m_config.threads : usableCpus();
    const std::size_t queueRoom = threads > 1 && loops == 1 ? threads * kKeyQueuePerThread : 0;
    if (queueRoom) m_keyPool = std::make_unique<KeyPool>(threads, queueRoom);
    m_load = HandshakeLoad(m_sessions.limits().halfOpen(), queueRoom, m_config.alwaysCookie);
    // Each socket loop holds its own "under load" state: the hold is a time that only its
    // thread reads and writes, while the count that starts it is the home's, shared.
    for (auto& loop : m_loops)
        loop->load() = HandshakeLoad(m_sessions.limits().halfOpen(), 0, m_config.alwaysCookie);
}

Server::~Server() {
    if (m_keyPool) m_keyPool->stop();
    stopLoops();
}

std::uint16_t Server::localPort() const {
    asio::error_code ec;
    return m_loops[firstSocketLoop()]->socket().local_endpoint(ec).port();
}

bool Server::start(std::string& error) {
    asio::error_code ec;
    asio::ip::address address = asio::ip::make_address(m_config.listen.host, ec);
    if (ec) {
        udp::resolver resolver(m_io);
        auto results = resolver.resolve(m_config.listen.host, "", ec);
        if (ec || results.empty()) {
            error = "cannot resolve the listen host " + m_config.listen.host;
            return false;
        }
        address = results.begin()->endpoint().address();
    }
    if (m_store) {
        if (!loadAccounts(*m_store, m_accounts, error)) return false;
        if (std::string why; !m_accountWatch.watch(m_store->path(), why))
            logLine(
                "warning: accounts added or removed while the server runs take effect on "
                "SIGHUP only: " +
                why);
    }
    udp::endpoint local(address, m_config.listen.port);
    const bool shared = m_loops.size() > 1;
    if (shared && local.port() == 0) {
        // Linux may give a SO_REUSEPORT socket bound to port 0 a port that another process of
        // the same user holds with SO_REUSEPORT (udp_lib_get_port counts that as no conflict),
        // and the two would then split each other's datagrams. A plain socket gets a port that
        // nothing holds; the loops' sockets take that one.
        udp::socket probe(m_io);
        probe.open(local.protocol(), ec);
        if (!ec && address.is_v6()) probe.set_option(asio::ip::v6_only(false), ec);
        if (!ec) probe.bind(local, ec);
        if (!ec) local.port(probe.local_endpoint(ec).port());
        if (ec) {
            error = "cannot listen on " + m_config.listen.text() + ": " + ec.message();
            return false;
        }
    }
    Loop& first = *m_loops[firstSocketLoop()];
    if (!first.open(local, shared, error)) {
        error = "cannot listen on " + m_config.listen.text() + ": " + error;
        return false;
    }
    // The others on the port the first one got (the listen port may be 0).
    const udp::endpoint bound = first.socket().local_endpoint(ec);
    int granted = 0;
    for (auto& loop : m_loops) {
        if (loop->number() == 0 && !m_homeSocket) continue;
        if (loop.get() != &first && !loop->open(bound, true, error)) {
            error = "cannot open the socket of event loop " + std::to_string(loop->number()) +
                    " on " + endpointText(bound) + ": " + error;
            return false;
        }
        granted = growReceiveBuffer(loop->socket().native_handle());
    }
    logLine("socket receive buffer " + std::to_string(granted / 1024) + " KiB (asked for " +
            std::to_string(kReceiveBuffer / 1024) + " KiB" +
            (granted < kReceiveBuffer ? "; net.core.rmem_max allows no more)" : ")"));
    if (!m_config.listenStream.empty()) {
        m_streams = std::make_unique<StreamListener>(
            m_io, m_config,
            [this](proto::ByteView datagram, const udp::endpoint& from, std::uint32_t connection) {
                onStreamDatagram(datagram, from, connection);
            });
        if (!m_streams->start(error)) return false;
        logLine("listening for streams on " + m_streams->describe());
    }
    if (m_cluster && !m_cluster->listening(bound.port(), error)) return false;
    if (m_config.portFile && !writePortFile(*m_config.portFile, bound.port(), error)) return false;

    std::string line = "listening on " + endpointText(bound) + ", objects " +
                       joined(m_config.names) + ", anonymous users " +
                       (m_config.anonymous ? "allowed" : "refused") + ", ";
    line += m_config.redirect ? "redirecting every login to " + m_config.redirect->name + "@" +
                                    m_config.redirect->address
                              : std::string(m_config.front ? "redirecting every login to a member"
                                                           : "no redirect");
    // In cluster mode --db holds only the static key: the accounts are the bucket's.
    const std::string keyIn = m_config.dbPath ? " (static key in " + *m_config.dbPath + ")" : "";
    if (m_config.cluster)
        line += m_config.front ? ", no accounts (a front)" + keyIn
                               : ", accounts in the cluster's bucket kw_accounts" + keyIn;
    else
        line += m_config.dbPath ? ", accounts in " + *m_config.dbPath : ", no account database";
    line += m_turn ? ", TURN credentials issued" : ", no TURN credentials";
    line += ", at most " + std::to_string(m_config.maxSessions) + " sessions (" +
            std::to_string(m_config.maxSessionsPerSource) + " per source address)";
    if (shared)
        line += ", " + std::to_string(m_loops.size()) + " event loops (" +
                std::to_string(m_loops.size() - (m_homeSocket ? 0 : 1)) +
                " on one port, each doing the key work of its handshakes)";
    else
        line += m_keyPool ? ", key work on " + std::to_string(m_keyPool->threads()) + " threads"
                          : ", key work on the event loop";
    if (m_config.cluster) line += m_config.front ? ", cluster front" : ", cluster member";
    line += ", static key fingerprint " + proto::toHex(proto::sha256(m_secrets->staticKey.pub));
    logLine(line);

    startLoops();
    armSweep();
    armResend();
    armStopSignals();
    armReportSignal();
    return true;
}

void Server::stop() {
    if (m_stopping) return;
    m_stopping = true;
    logLine("stopping");
    if (m_cluster) m_cluster->stopping();
    sayGoodbye();
    logCounters();
    asio::error_code ec;
    // The streams first: their frames may be on the way to a socket loop.
    if (m_streams) m_streams->stop();
    stopLoops();
    m_sweepTimer.cancel();
    m_resendTimer.cancel();
    m_livenessTimer.cancel();
    m_stopSignals.cancel(ec);
    m_reportSignal.cancel(ec);
    m_accountWatch.stop();
    // Handshakes still in flight are dropped with the socket; their nodes will try again.
    if (m_keyPool) m_keyPool->stop();
}

void Server::sayGoodbye() {
    // After the cluster's goodbye on the bus, so that the members this one's nodes move to
    // have most likely dropped its users already. Blocking sends for the goodbyes alone: the
    // socket's send buffer takes a few thousand datagrams, and a full one makes a non-blocking
    // sendmmsg refuse the rest instead of waiting for the interface to take them.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::uint32_t> indices;
    m_sessions.forEach([&](const Session& s) {
        if (s.state == SessionState::Online) indices.push_back(s.index);
    });
    if (indices.empty()) return;
    struct Goodbye {
        Session* session;
        udp::endpoint to;
        std::uint32_t stream;
    };
    // Sealing and sending cost a few microseconds a session, most of them in the kernel: with
    // 100,000 sessions that is a third of a second on one thread. One loop splits its sessions
    // over the key pool's number of threads (each seals on its own cipher context and sends its
    // own batches on the shared socket) while it waits and touches nothing; with several, each
    // loop seals its own sessions (their transports are its) and sends them from its socket.
    const bool perLoop = m_loops.size() > 1;
    constexpr std::size_t kPerThreadAtLeast = 4096;
    const std::size_t parts = perLoop
                                  ? m_loops.size()
                                  : std::clamp<std::size_t>(indices.size() / kPerThreadAtLeast, 1,
                                                            m_keyPool ? m_keyPool->threads() : 1);
    std::vector<std::vector<Goodbye>> goodbyes(parts);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        Session* session = m_sessions.find(indices[i]);
        if (!session) continue;
        goodbyes[perLoop ? loopOf(session->index) : i % parts].push_back(
            {session, session->address, session->stream});
    }
    struct Share {
        std::size_t told = 0, refused = 0;
        std::vector<std::pair<proto::Bytes, std::uint32_t>> streamed; // written from here
    };
    std::vector<Share> shares(parts);
    const auto tell = [&](std::size_t part) {
        udp::socket& socket = m_loops[perLoop ? part : 0]->socket();
        asio::error_code ec;
        if (perLoop && socket.is_open()) socket.non_blocking(false, ec);
        const int fd = socket.is_open() ? socket.native_handle() : -1;
        const proto::Bytes bye = proto::encodeEmpty(proto::MessageType::ServerBye);
        auto batch = std::make_unique<DatagramBatch>();
        proto::Bytes datagram;
        Share& share = shares[part];
        for (const Goodbye& g : goodbyes[part]) {
            if (!g.session->transport.seal(bye, datagram)) continue; // its counter is used up
            ++share.told;
            if (g.stream)
                share.streamed.emplace_back(datagram, g.stream);
            else if (fd >= 0 && batch->queue(datagram, g.to))
                share.refused += batch->flush(fd);
        }
        if (fd >= 0 && batch->pending()) share.refused += batch->flush(fd);
        if (perLoop && socket.is_open()) socket.non_blocking(true, ec);
    };
    asio::error_code ec;
    udp::socket& home = m_loops.front()->socket();
    if (!perLoop) home.non_blocking(false, ec);
    std::vector<std::thread> helpers;
    std::vector<std::promise<void>> done(parts);
    for (std::size_t part = 1; part < parts; ++part) {
        if (!perLoop) {
            helpers.emplace_back(tell, part);
            continue;
        }
        // The loops are still running (stopLoops comes after): each does its share on its
        // thread while this one waits, touching no session.
        m_loops[part]->post([&, part] {
            tell(part);
            done[part].set_value();
        });
    }
    tell(0);
    for (auto& helper : helpers) helper.join();
    if (perLoop)
        for (std::size_t part = 1; part < parts; ++part) done[part].get_future().wait();
    if (!perLoop) home.non_blocking(true, ec);
    std::size_t told = 0;
    for (Share& share : shares) {
        told += share.told;
        for (std::size_t k = 0; k < share.refused; ++k) drop(DropReason::SendFailed);
        // Queued on its connection, which the listener's stop may close before it is written:
        // that node finds out at its next Keepalive, as before.
        for (const auto& [datagram, stream] : share.streamed) sendDatagram(datagram, {}, stream);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    logLine("told " + std::to_string(told) + " sessions goodbye in " +
            std::to_string(took.count()) + " ms (" + std::to_string(parts) +
            (parts == 1 ? " thread)" : " threads)"));
}

void Server::armStopSignals() {
    m_stopSignals.async_wait([this](const asio::error_code& ec, int) {
        if (!ec) stop();
    });
}

void Server::armReportSignal() {
    m_reportSignal.async_wait([this](const asio::error_code& ec, int) {
        if (ec) return;
        logLine(droppedAll().summary() + "; " + std::to_string(m_sessions.size()) + " sessions");
        armReportSignal();
    });
}

void Server::armResend() {
    m_resendTimer.expires_after(kResendInterval);
    m_resendTimer.async_wait([this](const asio::error_code& ec) {
        if (ec || m_stopping) return;
        m_presence.resendIntros(m_now());
        armResend();
    });
}

void Server::armSweep() {
    m_sweepTimer.expires_after(kSweepInterval);
    m_sweepTimer.async_wait([this](const asio::error_code& ec) {
        if (ec || m_stopping) return;
        sweep();
        armSweep();
    });
}

void Server::logCounters() {
    m_countersLoggedAt = m_now();
    const DropCounters all = droppedAll();
    m_droppedLogged = all.total();
    logLine(all.summary());
}

std::int64_t Server::cookieSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(m_now().time_since_epoch()).count();
}

void Server::onStreamDatagram(proto::ByteView datagram, const udp::endpoint& from,
                              std::uint32_t connection) {
    // Stream connections are the home loop's (accepted and read on it). Their datagrams are
    // handled as a socket's are, by the loop whose number the session's index carries, and
    // every answer goes back over the connection from here (docs/protocol.md 8.10).
    if (m_stopping) return;
    Loop& home = *m_loops.front();
    if (datagram.size() > proto::kMaxDatagram) return drop(DropReason::Oversized);
    const auto type = proto::packetType(datagram);
    if (!type) return drop(DropReason::Malformed);
    if (*type == proto::PacketType::ServerInit) {
        if (m_loops.size() == 1) {
            m_arrivalStream = connection;
            onServerInit(home, datagram, from);
            m_arrivalStream = 0;
            return;
        }
        // No cookie: the TCP handshake has proven the source. The key work goes to the socket
        // loops in turn, as the kernel spreads UDP handshakes over them, not onto the home
        // loop, which has the tables' work.
        const auto init = proto::parseServerInit(datagram);
        if (!init) return drop(DropReason::Malformed);
        const std::size_t first = firstSocketLoop();
        Loop& loop = *m_loops[first + m_nextStreamLoop++ % (m_loops.size() - first)];
        if (!loop.takeHandoff()) return drop(DropReason::HandoffLimit);
        loop.post([this, &loop, init = *init, from, connection] {
            loop.handoffDone();
            onServerInitOnLoop(loop, init, from, connection);
        });
        return;
    }
    if (*type != proto::PacketType::Data) return drop(DropReason::UnexpectedType);
    const auto index = proto::receiverIndex(datagram);
    const std::size_t owner = index ? loopOf(*index) : 0;
    if (owner == 0 || owner >= m_loops.size())
        return onData(home, datagram, from, nullptr, connection);
    // The session's transport is its loop's: that loop decrypts, then hands the payload back.
    Loop& target = *m_loops[owner];
    if (!target.takeHandoff()) return drop(DropReason::HandoffLimit);
    target.post(
        [this, &target, bytes = proto::Bytes(datagram.begin(), datagram.end()), from, connection] {
            target.handoffDone();
            onData(target, bytes, from, nullptr, connection);
        });
}

void Server::onServerInit(Loop& loop, proto::ByteView datagram, const udp::endpoint& from) {
    const auto init = proto::parseServerInit(datagram);
    if (!init) return loop.drop(DropReason::Malformed);
    // The cookie proves that the source receives at its address; a stream's TCP handshake has
    // proven that already, so a ServerInit on a stream goes on without the round trip. It is
    // asked for only under load: one loop reads its own tables; a socket loop reads the home
    // loop's count of half-open sessions and of the handshakes on their way there, which is
    // what the load is (the limits are the server's, not a loop's), and keeps its own hold.
    const bool cookie = m_loops.size() == 1
                            ? !m_arrivalStream &&
                                  m_load.cookieRequired(m_now(),
                                                        m_sessions.halfOpen() + m_pending.size(),
                                                        m_pending.size())
                            : loop.load().cookieRequired(m_now(), sharedHalfOpen(), 0);
    if (cookie) {
        const std::string origin = endpointText(from);
        const std::int64_t now = cookieSeconds();
        if (!loop.cookies().check(origin, init->cookie, now)) {
            // Stateless: the 24-byte reply is smaller than the 89-byte init, so an unproven
            // (possibly spoofed) source never gets more than it sent.
            if (init->cookie != proto::Cookie{}) loop.drop(DropReason::BadCookie);
            loop.sendRaw(proto::buildCookieReply(init->senderIndex,
                                                 loop.cookies().make(origin, now)),
                         from);
            return;
        }
    }
    if (m_loops.size() > 1) return onServerInitOnLoop(loop, *init, from);
    if (Session* again = m_sessions.findRetransmitted(from, init->senderIndex, init->ephemeral)) {
        sendRaw(again->login->serverResponse, from);
        return;
    }
    // A repeat of a ServerInit whose key work is running gets the answer when it is done.
    const std::string source = sourceKey(from);
    if (m_pending.contains(from, source, init->senderIndex, init->ephemeral))
        return drop(DropReason::InFlight);
    // Every limit is checked before any key work: a refused source costs a few lookups.
    if (const auto refusal = admit(from, source); refusal != SessionTable::Refusal::None)
        return refused(refusal, from);
    std::uint32_t index = m_sessions.freshIndex();
    while (m_pending.usesIndex(index)) index = m_sessions.freshIndex();
    KeyWork work{from, *init, index, std::nullopt, {}, m_arrivalStream};
    // A handshake that arrives alone while the pool is idle is done here: handing it to a
    // worker and back would only add two thread wake-ups to this login.
    if (!m_keyPool || (m_pending.size() == 0 && !loop.moreToRead())) {
        doKeyWork(work);
        completeHandshake(work);
        // After a key exchange the answer goes out at once: waiting for the batch's end would
        // hold it behind every other handshake of the batch.
        loop.flush();
        return;
    }
    m_pending.add(index, from, source, init->senderIndex, init->ephemeral);
    const bool queued = m_keyPool->submit([this, work = std::move(work)]() mutable {
        doKeyWork(work);
        deliverKeyWork(std::move(work));
    });
    if (!queued) {
        m_pending.remove(index);
        drop(DropReason::KeyQueueFull);
    }
}

void Server::doKeyWork(KeyWork& work) const {
    // The static key is only read, here and on every worker at once.
    work.handshake = proto::respondServerInit(m_secrets->staticKey, work.init, work.index,
                                              work.response);
}

void Server::deliverKeyWork(KeyWork work) {
    std::lock_guard lock(m_keyDoneMutex);
    m_keyDone.push_back(std::move(work));
    if (m_keyDonePosted) return;
    m_keyDonePosted = true;
    asio::post(m_io, [this] { takeKeyWork(); });
}

void Server::takeKeyWork() {
    std::vector<KeyWork> done;
    {
        std::lock_guard lock(m_keyDoneMutex);
        done.swap(m_keyDone);
        m_keyDonePosted = false;
    }
    // The answers of all the handshakes finished meanwhile leave in one sendmmsg.
    Loop& loop = *m_loops.front();
    loop.setBatching(true);
    for (KeyWork& work : done) {
        m_pending.remove(work.index);
        m_arrivalStream = work.stream;
        if (!m_stopping) completeHandshake(work);
        m_arrivalStream = 0;
    }
    loop.flush();
    loop.setBatching(false);
}

void Server::completeHandshake(KeyWork& work) {
    if (!work.handshake) return drop(DropReason::Malformed); // e.g. an ephemeral key off the curve
    auto session = std::make_unique<Session>(work.index, *work.handshake, work.from, m_now());
    session->login->initSender = work.init.senderIndex;
    session->login->initEphemeral = work.init.ephemeral;
    session->login->serverResponse = work.response;
    session->stream = work.stream;
    session->replyStream = work.stream;
    adopt(m_sessions.insert(std::move(session)), work.response);
}

void Server::refused(SessionTable::Refusal refusal, const udp::endpoint& from) {
    switch (refusal) {
    case SessionTable::Refusal::HalfOpenLimit: return drop(DropReason::HalfOpenLimit);
    case SessionTable::Refusal::SourceLimit: drop(DropReason::SourceLimit); break;
    case SessionTable::Refusal::SessionLimit:
    case SessionTable::Refusal::HalfOpenFull: drop(DropReason::SessionLimit); break;
    case SessionTable::Refusal::None: return;
    }
    // One line per interval, however many handshakes are refused meanwhile.
    ++m_refusedSinceFull;
    const auto now = m_now();
    if (m_fullLoggedAt && now - *m_fullLoggedAt < kLimitLogInterval) return;
    m_fullLoggedAt = now;
    const bool full = refusal == SessionTable::Refusal::SessionLimit ||
                      refusal == SessionTable::Refusal::HalfOpenFull;
    logLine((full ? "the session table is full (" + std::to_string(m_sessions.size()) +
                        " sessions, --max-sessions " + std::to_string(m_config.maxSessions) + ")"
                  : "source " + sourceKey(from) + " holds its " +
                        std::to_string(m_config.maxSessionsPerSource) +
                        " sessions (--max-sessions-per-source)") +
            "; " + std::to_string(m_refusedSinceFull) +
            " new handshakes refused since the last such line");
    m_refusedSinceFull = 0;
}

void Server::onHomeData(std::uint32_t index, proto::ByteView payload, const udp::endpoint& from,
                        std::size_t datagramSize, std::uint32_t stream) {
    // Answers to it go back the way it came (sendRaw) until it is handled.
    m_arrivalStream = stream;
    const struct Reset {
        std::uint32_t& stream;
        ~Reset() { stream = 0; }
    } reset{m_arrivalStream};
    // The loop that received it has decrypted it; the session may have ended since.
    Session* session = m_sessions.find(index);
    if (!session) return drop(DropReason::UnknownSession);
    const auto now = m_now();
    if (SessionTable::pastLifetime(*session, now)) {
        // Expired between two sweeps: end it now, so a lifetime is exact whatever the sweep's
        // granularity, and answer as for any unknown session.
        endSession(*session, "timeout",
                   ": nothing heard for " + proto::timing::secondsText(kIdleTimeout));
        drop(DropReason::UnknownSession);
        if (stream) return sendDatagram(proto::buildSessionUnknown(index), from, stream);
        return toOwner(index, [this, index, from] {
            m_loops[loopOf(index)]->hintSessionUnknown(index, from);
        });
    }
    session->lastHeard = now;
    if (!m_liveness.empty()) heardFrom(*session);
    if (session->address != from || session->stream != stream)
        onNewPath(*session, datagramSize, payload, from);
    else if (proto::messageType(payload) == proto::MessageType::PathResponse)
        drop(DropReason::OutOfState); // a late answer on the path it already uses
    else
        onMessage(*session, payload);
}

void Server::onNewPath(Session& session, std::size_t datagramSize, proto::ByteView payload,
                       const udp::endpoint& from) {
    // Authenticated and fresh, but someone on the path may have sent it on from elsewhere: the
    // session moves only once its node answers a challenge sent to the new address (a NAT
    // rebinding passes in one round trip; a redirect to a victim never does).
    auto& probe = session.probe;
    const auto now = m_now();
    if (!probe || probe->address != from || probe->stream != m_arrivalStream ||
        now - probe->started >= kPathProbeLifetime) {
        probe = std::make_unique<PathProbe>();
        probe->address = from;
        probe->stream = m_arrivalStream;
        probe->started = now;
        proto::randomBytes({reinterpret_cast<std::uint8_t*>(&probe->token), sizeof probe->token});
    }
    probe->received += datagramSize;
    proto::PathResponse response;
    if (proto::decode(payload, response)) {
        if (response.token != probe->token) return drop(DropReason::OutOfState);
        if (session.state == SessionState::Online)
            logLine("address of " + printable(session.user) + " moved from " +
                    endpointText(session.address) + " to " + endpointText(from) +
                    " after a path check");
        session.address = from;
        session.stream = m_arrivalStream;
        moveReplies(session, from, m_arrivalStream);
        probe.reset();
        return;
    }
    // The message itself is handled (it is authenticated), and its answers go to the validated
    // address; the new one gets only the challenge, within three times what it sent.
    const proto::Bytes challenge = proto::encode(proto::PathChallenge{probe->token});
    if (probe->sent + challenge.size() + proto::kDataOverhead <=
        kPathAmplification * probe->received)
        probe->sent += sendTo(session, challenge, from, m_arrivalStream);
    onMessage(session, payload);
}

void Server::onMessage(Session& session, proto::ByteView payload) {
    const auto type = proto::messageType(payload);
    if (!type) return drop(DropReason::BadMessage);
    // An online node sends anything but a login message only once it has its LoginResult:
    // from here on no repeat needs answering.
    if (session.login && session.state == SessionState::Online &&
        *type != proto::MessageType::LoginStart && *type != proto::MessageType::LoginProof) {
        session.login.reset();
        // Its keepalives need nothing of the home loop any more (unless a liveness check
        // waits for them).
        session.fastKeepalive = !std::any_of(m_liveness.begin(), m_liveness.end(),
                                             [&](const LivenessCheck& c) {
                                                 return c.holder == session.index;
                                             });
    }
    switch (*type) {
    case proto::MessageType::Keepalive:
        if (payload.size() != 1) return drop(DropReason::BadMessage);
        return send(session, proto::encodeEmpty(proto::MessageType::KeepaliveAck));
    case proto::MessageType::LoginStart:
        return onLoginStep(session, m_auth.onLoginStart(session, payload));
    case proto::MessageType::LoginProof:
        return onLoginStep(session, m_auth.onLoginProof(session, payload));
    case proto::MessageType::Logout:
        if (payload.size() != 1) return drop(DropReason::BadMessage);
        return endSession(session, "logout");
    case proto::MessageType::Connect: {
        proto::Connect request;
        if (!proto::decode(payload, request)) return drop(DropReason::BadMessage);
        if (session.state != SessionState::Online) return drop(DropReason::OutOfState);
        // Acknowledged whatever the outcome (and before any Intro), so the node stops
        // resending it.
        send(session, proto::encode(proto::ConnectAck{request.user}));
        switch (m_presence.connect(session, request, m_now())) {
        case Presence::WatchResult::Limit: return drop(DropReason::WatchLimit);
        case Presence::WatchResult::IntroLimit: return drop(DropReason::IntroLimit);
        default: return;
        }
    }
    case proto::MessageType::IntroAck: {
        proto::IntroAck ack;
        if (!proto::decode(payload, ack)) return drop(DropReason::BadMessage);
        return m_presence.introAcked(session, ack.introId);
    }
    case proto::MessageType::CandidateOffer: {
        proto::CandidateOffer offer;
        if (!proto::decode(payload, offer)) return drop(DropReason::BadMessage);
        if (session.state != SessionState::Online) return drop(DropReason::OutOfState);
        if (!m_presence.forwardCandidates(session, offer, m_now()))
            return drop(DropReason::SignalLimit);
        return;
    }
    case proto::MessageType::CandidateAck: {
        proto::CandidateAck ack;
        if (!proto::decode(payload, ack)) return drop(DropReason::BadMessage);
        if (session.state != SessionState::Online) return drop(DropReason::OutOfState);
        if (!m_presence.forwardCandidateAck(session, ack, m_now()))
            return drop(DropReason::SignalLimit);
        return;
    }
    case proto::MessageType::NatReport: {
        proto::NatReport report;
        if (!proto::decode(payload, report)) return drop(DropReason::BadMessage);
        if (session.state != SessionState::Online) return drop(DropReason::OutOfState);
        if (!m_presence.natReported(session, report.nat, m_now()))
            return drop(DropReason::SignalLimit);
        return;
    }
    case proto::MessageType::Disconnect: {
        proto::Disconnect request;
        if (!proto::decode(payload, request)) return drop(DropReason::BadMessage);
        if (session.state != SessionState::Online) return drop(DropReason::OutOfState);
        m_presence.disconnect(session, request.user);
        return;
    }
    default: return drop(DropReason::BadMessage);
    }
}

void Server::onLoginStep(Session& session, LoginStep step) {
    if (step.kind == LoginStep::Kind::Drop) return drop(DropReason::OutOfState);
    if (step.kind == LoginStep::Kind::Malformed) return drop(DropReason::BadMessage);
    // A repeat while the check runs: the clock may have passed its end (the timer is only the
    // latest it is looked at).
    if (step.kind == LoginStep::Kind::Pending) return settleLiveness(m_now());
    if (proto::LoginResult result;
        step.kind != LoginStep::Kind::Answer && proto::decode(step.answer, result))
        m_logins.count(result.code);
    if (session.login && !session.login->memberList.empty())
        send(session, session.login->memberList);
    if (!step.preface.empty()) send(session, step.preface);
    // Where the node can go when UDP to this server stops working (StreamEndpoint, just before
    // the LoginResult of a success; an older node ignores it).
    if (step.kind == LoginStep::Kind::Succeeded && m_streams)
        if (const auto stream = m_streams->advertised())
            send(session, proto::encode(proto::StreamEndpoint{stream->first, stream->second}));
    send(session, step.answer);
    if (step.kind == LoginStep::Kind::Succeeded) onLoggedIn(session);
    if (step.kind == LoginStep::Kind::Refused) m_sessions.markRefused(session, m_now());
    if (step.kind == LoginStep::Kind::Redirected) m_sessions.markRedirected(session, m_now());
}

bool Server::checkLiveness(const Session& session, const Session& holder) {
    if (m_liveness.size() >= kMaxLivenessChecks) return false;
    for (const LivenessCheck& c : m_liveness)
        if (c.holder == holder.index) return false;
    Session* target = m_sessions.find(holder.index);
    if (!target) return false;
    // Any authenticated packet from the holder's node shows that it lives; a PathChallenge on
    // the path the session already uses is the one message a node must answer at once
    // (docs/protocol.md 8.5), and its PathResponse moves nothing.
    proto::PathChallenge challenge;
    proto::randomBytes({reinterpret_cast<std::uint8_t*>(&challenge.token), sizeof challenge.token});
    send(*target, proto::encode(challenge));
    // Every packet of the holder's node must reach this loop now, keepalives too.
    target->fastKeepalive = false;
    m_liveness.push_back({session.index, holder.index, m_now(), false});
    logLine("anonymous login as " + printable(session.user) + " from " +
            endpointText(session.address) + ": asking the session online under that name at " +
            endpointText(target->address) + " whether its node still lives");
    armLiveness();
    return true;
}

void Server::heardFrom(const Session& session) {
    bool any = false;
    for (LivenessCheck& c : m_liveness) {
        if (c.holder != session.index) continue;
        c.answered = true;
        any = true;
    }
    if (any) settleLiveness(m_now());
}

void Server::settleLiveness(Clock::time_point now) {
    std::vector<LivenessCheck> done;
    std::erase_if(m_liveness, [&](const LivenessCheck& c) {
        const bool over = c.answered || now - c.askedAt >= kLivenessWait ||
                          !m_sessions.find(c.session) || !m_sessions.find(c.holder);
        if (over) done.push_back(c);
        return over;
    });
    for (const LivenessCheck& c : done) {
        if (Session* holder = m_sessions.find(c.holder);
            holder && !holder->login && holder->state == SessionState::Online)
            holder->fastKeepalive = true;
        // Each step may end sessions, so every one is looked up again.
        Session* session = m_sessions.find(c.session);
        if (!session) continue;
        onLoginStep(*session, m_auth.afterLivenessCheck(*session, c.holder, c.answered));
    }
}

void Server::armLiveness() {
    if (m_livenessArmed || m_liveness.empty() || m_stopping) return;
    m_livenessArmed = true;
    // The oldest check ends first (they are kept in the order they started). On a clock that
    // does not run with the steady one (a test's), a check not over yet is looked at again.
    const auto left = m_liveness.front().askedAt + kLivenessWait - m_now();
    m_livenessTimer.expires_after(
        std::clamp<Clock::duration>(left, std::chrono::milliseconds(10), kLivenessWait));
    m_livenessTimer.async_wait([this](const asio::error_code& ec) {
        m_livenessArmed = false;
        if (ec || m_stopping) return;
        settleLiveness(m_now());
        armLiveness();
    });
}

void Server::onLoggedIn(Session& session) {
    m_sessions.markLoggedIn(session);
    if (m_cluster) m_cluster->loggedIn(session);
    if (Session* old = m_presence.online(session.user); old && old != &session) {
        if (session.nodeId != 0 && old->nodeId == session.nodeId) {
            // The same node heard nothing from us for its 15 s limit and logged in again before
            // our 30 s one: its peer paths never depended on this session, so nobody is told.
            logLine("resumed " + printable(session.user) + " at " + endpointText(old->address) +
                    " in a new session from " + endpointText(session.address));
            m_presence.resume(*old, session);
            m_sessions.erase(old->index);
        } else {
            // The older node must not log in again by itself, or the two would take turns.
            send(*old, proto::encodeEmpty(proto::MessageType::Replaced));
            endSession(*old, "replaced", " by a new login from " + endpointText(session.address));
        }
    }
    m_presence.goOnline(session, m_now());
}

void Server::attachCluster(ClusterHooks& hooks, AccountFinder finder) {
    m_cluster = &hooks;
    m_auth.setFinder(std::move(finder));
}

void Server::endForCluster(Session& session, bool replaced, const std::string& detail) {
    if (replaced) {
        send(session, proto::encodeEmpty(proto::MessageType::Replaced));
        return endSession(session, "replaced", detail);
    }
    // The user is online on another member now: nobody here is told anything.
    logLine("resumed " + printable(session.user) + detail);
    m_presence.handOver(session);
    m_sessions.erase(session.index);
}

void Server::endSession(Session& session, const std::string& event, const std::string& detail) {
    if (session.state == SessionState::Online) {
        logLine(event + " " + printable(session.user) + " at " + endpointText(session.address) +
                detail);
        m_presence.goOffline(session);
    }
    m_sessions.erase(session.index);
}

void Server::sweep() {
    const auto now = m_now();
    if (now - m_throttleReportedAt >= kLimitLogInterval) {
        m_throttleReportedAt = now;
        for (const auto& line : m_auth.throttleReport(now)) logLine(line);
    }
    for (std::uint32_t index : m_sessions.due(now)) {
        if (Session* s = m_sessions.find(index))
            endSession(*s, "timeout",
                       ": nothing heard for " + proto::timing::secondsText(kIdleTimeout));
    }
    m_presence.sweep(now);
    m_loops.front()->sweepHints(now);
    publishHalfOpen();
    if (now - m_countersLoggedAt >= kCounterLogInterval && droppedAll().total() != m_droppedLogged)
        logCounters();
}

void Server::send(Session& session, const proto::Bytes& payload) {
    sendTo(session, payload, session.address, session.stream);
}

std::size_t Server::sendTo(Session& session, const proto::Bytes& payload, const udp::endpoint& to,
                           std::uint32_t stream) {
    if (loopOf(session.index) != 0) {
        // Sealed by the loop that owns the session's transport, after what it has sent so far.
        toOwner(session.index, [this, index = session.index, payload, to, stream] {
            Loop& loop = *m_loops[loopOf(index)];
            Session* s = loop.owned().find(index);
            proto::Bytes datagram;
            if (s && s->transport.seal(payload, datagram))
                sendFromOwner(loop, datagram, to, stream);
        });
        return payload.size() + proto::kDataOverhead;
    }
    proto::Bytes datagram;
    if (!session.transport.seal(payload, datagram)) {
        logLine("error: cannot seal a message for " + printable(session.user) +
                " (counter used up)");
        return 0;
    }
    sendDatagram(datagram, to, stream);
    return datagram.size();
}

void Server::sendRaw(const proto::Bytes& datagram, const udp::endpoint& to) {
    sendDatagram(datagram, to, m_arrivalStream);
}

void Server::sendDatagram(const proto::Bytes& datagram, const udp::endpoint& to,
                          std::uint32_t stream) {
    if (stream) {
        // A connection that has closed takes its answers with it; its node comes back over a
        // new one (a path check moves the session there) or logs in again.
        if (!m_streams || !m_streams->send(stream, datagram)) drop(DropReason::SendFailed);
        return;
    }
    // While a batch of received datagrams is handled, the answers wait for one sendmmsg.
    m_loops.front()->sendRaw(datagram, to);
}

} // namespace kw::server
