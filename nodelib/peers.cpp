// Peer objects and their life: AddObject and DeleteObject, the Connect requests and introductions
// that the server carries, a peer going offline, and the dispatch of Data packets and of the tick
// to the checks (peer_checks.cpp), the paths (peer_paths.cpp) and the relay (peer_relay.cpp).
#include "nodelib/peers.h"

#include "nodelib/codes.h"
#include "nodelib/path_limits.h"

#include <algorithm>

namespace kw::node {

Peers::Incoming::~Incoming() { proto::secureWipe(pairKey.data(), pairKey.size()); }

Peers::Peers(NodeContext& ctx, std::function<bool(const proto::Bytes&, TimePoint)> sendToServer,
             PathConfig config)
    : m_ctx(ctx), m_sendToServer(std::move(sendToServer)), m_config(std::move(config)),
      m_budget(path::kProbesPerSecond), m_strangerBudget(path::kStrangerProbesPerSecond) {}

Peers::~Peers() {
    for (auto& [user, peer] : m_peers) dropAll(peer);
}

Peers::Peer* Peers::find(const std::string& user) {
    auto it = m_peers.find(user);
    return it == m_peers.end() ? nullptr : &it->second;
}

Peers::Attempt* Peers::findAttempt(Peer& peer, std::uint64_t introId) {
    if (peer.outgoing && peer.outgoing->introId == introId) return peer.outgoing.get();
    for (auto& in : peer.incoming)
        if (in.introId == introId) return &in;
    return nullptr;
}

void Peers::dropSession(std::unique_ptr<Session>& session) {
    if (!session) return;
    m_owners.erase(session->index);
    m_ctx.releaseIndex(session->index);
    session.reset();
}

void Peers::dropOutgoing(Peer& peer) {
    if (!peer.outgoing) return;
    m_owners.erase(peer.outgoing->index);
    m_ctx.releaseIndex(peer.outgoing->index);
    peer.outgoing.reset();
}

void Peers::dropAll(Peer& peer) {
    dropSession(peer.current);
    for (auto& s : peer.pending) dropSession(s);
    for (auto& s : peer.retired) dropSession(s);
    dropOutgoing(peer);
}

void Peers::forgetHandshakes(Peer& peer) {
    dropOutgoing(peer);
    for (auto& s : peer.pending) dropSession(s);
    peer.pending.clear();
    peer.incoming.clear();
}

bool Peers::idle(const Peer& peer) const {
    return !peer.isObject && !peer.current && peer.pending.empty() && peer.retired.empty() &&
           !peer.outgoing && peer.incoming.empty() && peer.pings.empty();
}

// ---- the application's calls ----------------------------------------------------------------

void Peers::addObject(const std::string& user, TimePoint now) {
    Peer& peer = m_peers[user];
    peer.user = user;
    if (peer.isObject) return;
    peer.isObject = true;
    if (peer.current && peer.reportedUp) {
        // The path came up before the application asked for this peer (it introduced itself):
        // say so again, now that there is an object to say it for.
        sendConnect(peer, false, now);
        report(peer, true, *peer.current);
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
    forgetHandshakes(*peer);
    for (auto& s : peer->retired) dropSession(s);
    releasePermits(*peer);
    m_peers.erase(user);
}

// ---- the server's messages ------------------------------------------------------------------

void Peers::sendConnect(Peer& peer, bool introduce, TimePoint now) {
    proto::Connect c;
    c.user = peer.user;
    c.introduce = introduce;
    peer.connectIntroduce = introduce;
    peer.connectAcked = false;
    peer.connectGap = path::kSignalFirstResend;
    peer.nextConnect = now + peer.connectGap;
    if (m_sendToServer(proto::encode(c), now))
        m_ctx.log().print(LogLevel::Debug, "Asked the server %s %s.",
                          introduce ? "to introduce" : "to watch", peer.user.c_str());
}

void Peers::tickSignals(Peer& peer, TimePoint now) {
    if (!peer.isObject || now < peer.nextConnect) return;
    if (!peer.connectAcked) {
        // Lost on the way, or its ack was: the same request again, each time later.
        proto::Connect c;
        c.user = peer.user;
        c.introduce = peer.connectIntroduce;
        peer.connectGap = std::min<Duration>(peer.connectGap * 2, path::kSignalMaxResend);
        peer.nextConnect = now + peer.connectGap;
        m_sendToServer(proto::encode(c), now);
        return;
    }
    if (!peer.current && !peer.outgoing) sendConnect(peer, true, now);
}

void Peers::onConnectAck(const proto::ConnectAck& ack, TimePoint now) {
    Peer* peer = find(ack.user);
    if (!peer || peer->connectAcked) return;
    peer->connectAcked = true;
    peer->nextConnect = now + path::kConnectRepeat;
}

void Peers::onLoggedIn(TimePoint now) {
    for (auto& [user, peer] : m_peers)
        if (peer.isObject) sendConnect(peer, !peer.current, now);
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
                          "An introduction to %s arrived after its peer object "
                          "was deleted; ignored.",
                          intro.user.c_str());
        return;
    }
    if (!initiator && m_config.peersOnly && (!existing || !existing->isObject)) {
        m_ctx.log().print(LogLevel::Info,
                          "%s asks for a path to this node, which accepts "
                          "introductions only from its peer objects (PeersOnly=1); ignored.",
                          intro.user.c_str());
        return;
    }
    Peer& peer = existing ? *existing : m_peers[intro.user];
    peer.user = intro.user;
    ensureRelay(intro, now);
    if (initiator) {
        startOutgoing(peer, intro, now);
    } else {
        startIncoming(peer, intro, now);
    }
}

void Peers::onPeerOffline(const std::string& user, TimePoint now) {
    Peer* peer = find(user);
    if (!peer) return;
    forgetHandshakes(*peer);
    pathDown(*peer, "the server says " + user + " went offline", false, now);
    if (idle(*peer)) {
        releasePermits(*peer);
        m_peers.erase(user);
    }
}

// ---- datagrams ------------------------------------------------------------------------------

void Peers::onData(std::uint32_t index, proto::ByteView datagram, const Endpoint& from,
                   TimePoint now, Route route) {
    auto owner = m_owners.find(index);
    if (owner == m_owners.end()) return;
    if (!mayAnswer(from, m_config.candidates)) {
        ++m_dropped;
        return;
    }
    std::string user = owner->second;
    Peer* peer = find(user);
    if (!peer) return;
    bool isPending = false;
    Session* session = findSession(*peer, index, isPending);
    if (!session) return;
    proto::Bytes payload;
    if (!session->transport->open(datagram, payload)) {
        ++m_dropped;
        return;
    }
    heard(*peer, *session, from, route, now);
    if (isPending) {
        auto it = std::find_if(peer->pending.begin(), peer->pending.end(),
                               [&](const auto& s) { return s.get() == session; });
        std::unique_ptr<Session> owned = std::move(*it);
        peer->pending.erase(it);
        promote(*peer, std::move(owned), now);
        // promote may have retired or dropped it; look it up again.
        peer = find(user);
        if (!peer) return;
        session = findSession(*peer, index, isPending);
        if (!session) return;
    }
    handleMessage(*peer, *session, payload, now);
}

void Peers::tick(TimePoint now) {
    m_relayNow = now;
    if (m_relay) m_relay->tick(now);
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        Peer& peer = it->second;
        tickChecks(peer, now);
        tickPath(peer, now);
        tickSignals(peer, now);
        if (idle(peer)) {
            releasePermits(peer);
            it = m_peers.erase(it);
        } else {
            ++it;
        }
    }
}

void Peers::stop() {
    TimePoint now = Clock::now();
    if (m_dropped > 0)
        m_ctx.log().print(LogLevel::Info,
                          "%llu peer packets failed authentication or named no "
                          "introduction and were dropped.",
                          static_cast<unsigned long long>(m_dropped));
    for (auto& [user, peer] : m_peers) {
        if (peer.current) sendOn(*peer.current, proto::encodeEmpty(proto::MessageType::Bye), now);
        dropAll(peer);
        peer.pings.takeAll();
    }
    m_peers.clear();
    if (m_relay) m_relay->stop();
}

} // namespace kw::node
