// Peer objects and their life: AddObject and DeleteObject, the Connect requests and introductions
// that the server carries, a peer going offline, the dispatch of Data packets, and the timer:
// what is due now, and when the next thing is.
#include "nodelib/peers.h"

#include "nodelib/codes.h"
#include "nodelib/markup.h"
#include "nodelib/path_limits.h"

#include <algorithm>

namespace kw::node {

Peers::Peers(NodeContext& ctx, std::function<bool(const proto::Bytes&, TimePoint)> sendToServer,
             PathConfig config)
    : m_ctx(ctx), m_sendToServer(std::move(sendToServer)), m_config(std::move(config)),
      m_indices(ctx),
      m_relay(ctx, m_config.relay, m_config.relayFactory, m_config.candidates.ipv6,
              RelayCandidates::Events{[this](const Endpoint&, TimePoint now) { onRelayReady(now); },
                                      [this](const Endpoint& from, proto::ByteView datagram,
                                             TimePoint now) { onRelayed(from, datagram, now); }},
              m_config.relayOptions) {}

Peers::~Peers() = default;

Peers::Peer* Peers::find(const std::string& user) {
    auto it = m_peers.find(user);
    return it == m_peers.end() ? nullptr : &it->second;
}

std::optional<PathState> Peers::pathState(const std::string& user) const {
    auto it = m_peers.find(user);
    if (it == m_peers.end()) return std::nullopt;
    return it->second.state;
}

std::vector<Attempt*> Peers::attempts(Peer& peer) {
    std::vector<Attempt*> all;
    if (peer.outgoing) all.push_back(peer.outgoing.get());
    for (auto& in : peer.incoming) all.push_back(&in);
    return all;
}

Attempt* Peers::findAttempt(Peer& peer, std::uint64_t introId) {
    for (Attempt* a : attempts(peer))
        if (a->introId == introId) return a;
    return nullptr;
}

bool Peers::idle(const Peer& peer) const {
    return !peer.isObject && peer.sessions.empty() && !peer.outgoing && peer.incoming.empty() &&
           peer.pings.empty();
}

void Peers::forget(const std::string& user) {
    if (Peer* peer = find(user)) endBirthday(*peer);
    m_relay.release(user);
    m_peerNat.erase(user);
    m_peers.erase(user);
}

// ---- the application's calls ----------------------------------------------------------------

void Peers::addObject(const std::string& user, TimePoint now) {
    Peer& peer = m_peers[user];
    peer.user = user;
    if (peer.isObject) return;
    peer.isObject = true;
    if (peer.state == PathState::Up || peer.state == PathState::InDoubt) {
        // The path came up before the application asked for this peer (it introduced itself):
        // say so again, now that there is an object to say it for.
        sendConnect(peer, false, now);
        report(peer, true, *peer.sessions.current());
        return;
    }
    sendConnect(peer, true, now);
}

void Peers::deleteObject(const std::string& user, TimePoint now) {
    Peer* peer = find(user);
    if (!peer || !peer->isObject) return;
    proto::Disconnect d;
    d.user = user;
    m_sendToServer(proto::encode(d), now);
    peer->isObject = false;
    pathDown(*peer, "the peer object was deleted", true, now);
    forget(user);
}

// ---- the server's messages ------------------------------------------------------------------

void Peers::sendConnect(Peer& peer, bool introduce, TimePoint now) {
    proto::Connect c;
    c.user = peer.user;
    c.introduce = introduce;
    peer.connect.introduce = introduce;
    peer.connect.acked = false;
    peer.connect.gap = path::kSignalFirstResend;
    peer.connect.next = now + peer.connect.gap;
    if (introduce && !peer.sessions.current()) setState(peer, PathState::Asking, now);
    if (m_sendToServer(proto::encode(c), now))
        m_ctx.log().print(LogLevel::Debug, "Asked the server %s %s.",
                          introduce ? "to introduce" : "to watch", peer.user.c_str());
}

// A handshake that runs does not hold the repeat back: the Intro it came from may name a
// session of the peer that is gone by now.
std::optional<TimePoint> Peers::connectDeadline(const Peer& peer) const {
    if (!peer.isObject) return std::nullopt;
    if (!peer.connect.acked || !peer.sessions.current()) return peer.connect.next;
    return std::nullopt;
}

void Peers::connectTimer(Peer& peer, TimePoint now) {
    auto due = connectDeadline(peer);
    if (!due || now < *due) return;
    if (!peer.connect.acked) {
        // Lost on the way, or its ack was: the same request again, each time later.
        proto::Connect c;
        c.user = peer.user;
        c.introduce = peer.connect.introduce;
        peer.connect.gap = std::min<Duration>(peer.connect.gap * 2, path::kSignalMaxResend);
        peer.connect.next = now + peer.connect.gap;
        m_sendToServer(proto::encode(c), now);
        return;
    }
    sendConnect(peer, true, now);
}

void Peers::onConnectAck(const proto::ConnectAck& ack, TimePoint now) {
    Peer* peer = find(ack.user);
    if (!peer || peer->connect.acked) return;
    peer->connect.acked = true;
    peer->connect.next = now + path::kConnectRepeat;
}

void Peers::onLoggedIn(TimePoint now) {
    for (auto& [user, peer] : m_peers)
        if (peer.isObject) sendConnect(peer, !peer.sessions.current(), now);
}

void Peers::onServerSignal(proto::MessageType type, proto::ByteView payload, TimePoint now) {
    switch (type) {
    case proto::MessageType::ConnectAck: {
        proto::ConnectAck m;
        if (proto::decode(payload, m)) onConnectAck(m, now);
        return;
    }
    case proto::MessageType::PeerCandidates: {
        proto::PeerCandidates m;
        if (proto::decode(payload, m)) onPeerCandidates(m, now);
        return;
    }
    case proto::MessageType::CandidateAck: {
        proto::CandidateAck m;
        if (proto::decode(payload, m)) onCandidateAck(m);
        return;
    }
    case proto::MessageType::PeerNat: {
        proto::PeerNat m;
        if (proto::decode(payload, m)) onPeerNat(m, now);
        return;
    }
    default: return;
    }
}

bool Peers::rememberIntro(std::uint64_t introId) {
    if (std::find(m_seenIntros.begin(), m_seenIntros.end(), introId) != m_seenIntros.end())
        return false;
    m_seenIntros.push_back(introId);
    if (m_seenIntros.size() > path::kRememberedIntros) m_seenIntros.pop_front();
    return true;
}

void Peers::onIntro(const proto::Intro& intro, TimePoint now) {
    // Acknowledged every time, so the server stops resending; acted on once.
    m_sendToServer(proto::encode(proto::IntroAck{intro.introId}), now);
    if (intro.user.empty() || !rememberIntro(intro.introId)) return;
    Peer* existing = find(intro.user);
    bool initiator = intro.role == proto::IntroRole::Initiator;
    if (initiator && (!existing || !existing->isObject)) {
        m_ctx.log().print(LogLevel::Debug,
                          "An introduction to %s arrived after its peer object was deleted; "
                          "ignored.",
                          intro.user.c_str());
        return;
    }
    if (!initiator && m_config.peersOnly && (!existing || !existing->isObject)) {
        m_ctx.log().print(LogLevel::Info,
                          "%s asks for a path to this node, which accepts introductions only "
                          "from its peer objects (PeersOnly=1); ignored.",
                          intro.user.c_str());
        return;
    }
    Peer& peer = existing ? *existing : m_peers[intro.user];
    peer.user = intro.user;
    peer.toldOffline = false;
    m_relay.useCredentials(intro.turnUser, intro.turnPass, now);
    if (initiator) {
        startOutgoing(peer, intro, now);
    } else {
        startIncoming(peer, intro, now);
    }
}

void Peers::onPeerOffline(const std::string& user, TimePoint now) {
    Peer* peer = find(user);
    if (!peer) return;
    // The checks stay: PeerOffline for the peer's old session can arrive after the Intro of
    // its new one (the server sends both at its login, and datagrams may swap places), and
    // an attempt with a session that is gone only runs out.
    if (!peer->sessions.current()) {
        const bool waiting = peer->isObject && !peer->outgoing && peer->incoming.empty();
        pathDown(*peer, "the server says " + user + " went offline", false, now);
        if (waiting && !peer->toldOffline) {
            // No path and none being checked: the user is not logged in (the server answers a
            // Connect for such a user so). Said once, until an introduction comes.
            peer->toldOffline = true;
            m_ctx.log().print(LogLevel::Info,
                              "%s is not online; the server introduces it when it logs in.",
                              user.c_str());
            m_ctx.notify(user, 0,
                         markup::Writer()
                             .add("Action", "0")
                             .add("Online", "0")
                             .add("Reason", "the server says " + user + " is not online")
                             .take(),
                         user);
        }
        if (idle(*peer)) forget(user);
        return;
    }
    // The server may be the one that lost sight of the peer (it restarted, a cluster member or
    // the bus between members went away): the path proves itself, or goes down.
    setState(*peer, PathState::InDoubt, now);
    peer->doubt.offlineSince = now;
    m_ctx.log().print(LogLevel::Info,
                      "The server says %s went offline; the path between %s stays if it "
                      "answers within %.0f s.",
                      user.c_str(), pairText(*peer->sessions.current()).c_str(),
                      path::seconds(path::kOfflineProof));
}

void Peers::onReplaced(TimePoint now) {
    for (auto& [user, peer] : m_peers) {
        pathDown(peer, "another node logged in as this node's user", true, now);
        peer.outgoing.reset();
        peer.incoming.clear();
        peer.sessions.clear();
    }
    forgetIdlePeers();
}

void Peers::forgetIdlePeers() {
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        if (idle(it->second)) {
            endBirthday(it->second);
            m_relay.release(it->first);
            m_peerNat.erase(it->first);
            it = m_peers.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- datagrams ------------------------------------------------------------------------------

void Peers::onData(std::uint32_t index, proto::ByteView datagram, const Endpoint& from,
                   TimePoint now, Route route) {
    const std::string* owner = m_indices.owner(index);
    if (!owner) return;
    if (!mayAnswer(from, m_config.candidates)) {
        ++m_dropped;
        return;
    }
    const std::string user = *owner;
    Peer* peer = find(user);
    if (!peer) return;
    SessionSet::Slot slot{};
    Session* session = peer->sessions.find(index, &slot);
    if (!session) return;
    proto::Bytes payload;
    if (!session->transport->open(datagram, payload)) {
        ++m_dropped;
        return;
    }
    heard(*peer, *session, from, route, now);
    if (slot == SessionSet::Slot::Pending) {
        promote(*peer, peer->sessions.takePending(index), now);
        // The session is current or retired now; either way it is still the peer's.
        session = peer->sessions.find(index);
        if (!session) return;
        // The initiator resends its first packet until it hears us on the session.
        sendOn(*session, proto::encodeEmpty(proto::MessageType::PeerKeepalive), now);
    }
    handleMessage(*peer, *session, payload, now);
    if (idle(*peer)) forget(user);
}

// ---- time -----------------------------------------------------------------------------------

void Peers::onTimer(TimePoint now) {
    m_relay.onTimer(now);
    m_earlyInits.expire(now);
    for (auto& [user, peer] : m_peers) {
        // The path first: a path that goes down now lets the checks' verdict fall due now too,
        // not on a wake-up of its own.
        pathTimer(peer, now);
        checksTimer(peer, now);
        connectTimer(peer, now);
        birthdayTimer(peer, now);
    }
    forgetIdlePeers();
}

std::optional<TimePoint> Peers::nextDeadline() const {
    Earliest next;
    next.consider(m_relay.nextDeadline());
    next.consider(m_earlyInits.nextDeadline());
    for (const auto& [user, peer] : m_peers) {
        if (peer.outgoing) attemptDeadlines(peer, *peer.outgoing, true, next);
        for (const auto& in : peer.incoming) attemptDeadlines(peer, in, !in.answered(), next);
        next.consider(peer.sessions.nextDeadline());
        next.consider(pathDeadline(peer));
        next.consider(connectDeadline(peer));
        next.consider(birthdayDeadline(peer));
    }
    return next.at();
}

void Peers::stop() {
    TimePoint now = Clock::now();
    if (m_dropped > 0)
        m_ctx.log().print(LogLevel::Info,
                          "%llu peer packets failed authentication or named no introduction and "
                          "were dropped.",
                          static_cast<unsigned long long>(m_dropped));
    for (auto& [user, peer] : m_peers)
        if (Session* s = peer.sessions.current())
            sendOn(*s, proto::encodeEmpty(proto::MessageType::Bye), now);
    for (auto& [user, peer] : m_peers) endBirthday(peer);
    // A stopped node delivers no more replies: the pings still waiting end with it.
    m_peers.clear();
    m_relay.stop();
}

} // namespace kw::node
