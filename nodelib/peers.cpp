#include "nodelib/peers.h"

#include "nodelib/codes.h"
#include "nodelib/markup.h"

#include <algorithm>

namespace kw::node {
namespace {

using namespace std::chrono_literals;

constexpr Duration kInitResend = 500ms;
constexpr Duration kInitGiveUp = 20s;
constexpr Duration kIntroLifetime = 20s;
constexpr Duration kPeerKeepaliveIdle = 2s;
constexpr Duration kPeerSilence = 8s;
constexpr Duration kConnectRepeat = 10s;
constexpr Duration kRetiredGrace = 3s;  // Pongs already on their way over a replaced session
constexpr Duration kPunchInterval = 1s;
constexpr std::size_t kMaxIncoming = 4;

} // namespace

Peers::Incoming::~Incoming() { proto::secureWipe(pairKey.data(), pairKey.size()); }

Peers::Peers(NodeContext& ctx, std::function<bool(const proto::Bytes&, TimePoint)> sendToServer)
    : m_ctx(ctx), m_sendToServer(std::move(sendToServer)) {}

Peers::~Peers() {
    for (auto& [user, peer] : m_peers) {
        dropSession(peer.current);
        for (auto& s : peer.pending) dropSession(s);
        for (auto& s : peer.retired) dropSession(s);
        dropOutgoing(peer);
    }
}

Peers::Peer* Peers::find(const std::string& user) {
    auto it = m_peers.find(user);
    return it == m_peers.end() ? nullptr : &it->second;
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

void Peers::forgetHandshakes(Peer& peer) {
    dropOutgoing(peer);
    for (auto& s : peer.pending) dropSession(s);
    peer.pending.clear();
    peer.incoming.clear();
}

TimePoint Peers::sendOn(Session& session, const proto::Bytes& payload, TimePoint now,
                        bool stampDeparture) {
    proto::Bytes datagram;
    if (!session.transport->seal(payload, datagram)) return stampDeparture ? m_ctx.clockNow() : now;
    session.lastSent = now;
    if (stampDeparture) return m_ctx.sendStamped(session.addr, datagram);
    m_ctx.sendTo(session.addr, datagram);
    return now;
}

void Peers::sendConnect(Peer& peer, bool introduce, TimePoint now) {
    proto::Connect c;
    c.user = peer.user;
    c.introduce = introduce;
    if (m_sendToServer(proto::encode(c), now)) {
        peer.nextConnect = now + kConnectRepeat;
        m_ctx.log().print(LogLevel::Debug, "Asked the server %s %s.",
                          introduce ? "to introduce" : "to watch", peer.user.c_str());
    }
}

void Peers::report(const Peer& peer, bool up, const Endpoint& addr, PathKind kind) {
    std::string data = markup::Writer()
                           .add("Action", up ? "1" : "0")
                           .add("Path", pathKindName(kind))
                           .add("Addr", endpointText(addr))
                           .take();
    m_ctx.notify(peer.user, 0, data, peer.user);
}

void Peers::addObject(const std::string& user, TimePoint now) {
    Peer& peer = m_peers[user];
    peer.user = user;
    if (peer.isObject) return;
    peer.isObject = true;
    if (peer.current && peer.reportedUp) {
        // The path came up before the application asked for this peer (it introduced itself):
        // say so again, now that there is an object to say it for.
        sendConnect(peer, false, now);
        report(peer, true, peer.current->addr, peer.current->kind);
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
    m_peers.erase(user);
}

void Peers::ping(const std::string& user, const PingRequest& request, const std::string& param,
                 TimePoint now) {
    const TimePoint entered = m_ctx.clockNow();
    Peer* peer = find(user);
    if (!peer || !peer->isObject) {
        m_ctx.reply(user, kBadObject, "", param);
        return;
    }
    if (!peer->current) {
        m_ctx.reply(user, kNetwork, "", param);
        return;
    }
    proto::Ping p;
    p.seq = peer->pings.nextSeq();
    p.padding = static_cast<std::uint16_t>(request.size);
    proto::Bytes payload = proto::encode(p);
    // Stamped when the system sent it and the Pong when the system received it (udp_stamps.h):
    // the RTT holds neither side's wake-up, queueing, cipher work or system-call overhead.
    const TimePoint sentAt = now + (sendOn(*peer->current, payload, now, true) - entered);
    peer->pings.add(p.seq, param, sentAt, now + std::chrono::milliseconds(request.timeoutMs));
}

void Peers::onLoggedIn(TimePoint now) {
    for (auto& [user, peer] : m_peers)
        if (peer.isObject) sendConnect(peer, !peer.current, now);
}

void Peers::onIntro(const proto::Intro& intro, TimePoint now) {
    if (intro.user.empty()) return;
    Peer* existing = find(intro.user);
    bool initiator = intro.role == proto::IntroRole::Initiator;
    if (initiator && (!existing || !existing->isObject)) {
        m_ctx.log().print(LogLevel::Debug, "An introduction to %s arrived after its peer object "
                          "was deleted; ignored.", intro.user.c_str());
        return;
    }
    Peer& peer = existing ? *existing : m_peers[intro.user];
    peer.user = intro.user;
    std::uint64_t order = ++m_introOrder;
    if (!intro.turnUser.empty())
        m_ctx.log().print(LogLevel::Debug, "The introduction to %s carries relay credentials; "
                          "this node tries direct paths only.", intro.user.c_str());

    std::string list;
    std::vector<Endpoint> candidates = candidatesOf(intro, list);
    if (!initiator) {
        Incoming in;
        in.introId = intro.introId;
        in.introOrder = order;
        in.pairKey = intro.pairKey;
        in.expires = now + kIntroLifetime;
        in.candidates = std::move(candidates);
        in.nextPunch = now + kPunchInterval;
        punch(in.candidates);
        peer.incoming.push_back(std::move(in));
        if (peer.incoming.size() > kMaxIncoming) peer.incoming.erase(peer.incoming.begin());
        m_ctx.log().print(LogLevel::Info, "%s asks for a path to this node; waiting for its "
                          "handshake.", intro.user.c_str());
        return;
    }

    dropOutgoing(peer);
    auto out = std::make_unique<Outgoing>();
    out->introOrder = order;
    out->candidates = std::move(candidates);
    if (out->candidates.empty()) {
        m_ctx.log().print(LogLevel::Warning, "The server introduced %s without an address this "
                          "node can reach; waiting for the next introduction.",
                          intro.user.c_str());
        return;
    }
    out->index = m_ctx.claimIndex();
    proto::Bytes datagram;
    if (!out->handshake.start(intro.pairKey, intro.introId, out->index, datagram)) {
        m_ctx.releaseIndex(out->index);
        m_ctx.log().print(LogLevel::Error, "The handshake to %s could not be started.",
                          intro.user.c_str());
        return;
    }
    m_owners[out->index] = peer.user;
    for (const Endpoint& ep : out->candidates) m_ctx.sendTo(ep, datagram);
    out->nextSend = now + kInitResend;
    out->giveUpAt = now + kInitGiveUp;
    peer.outgoing = std::move(out);
    m_ctx.log().print(LogLevel::Info, "Introduced to %s; trying a direct path to %s.",
                      intro.user.c_str(), list.c_str());
}

std::vector<Endpoint> Peers::candidatesOf(const proto::Intro& intro, std::string& list) const {
    std::vector<Endpoint> out;
    for (const std::string& text : intro.endpoints) {
        auto ep = parseEndpoint(text);
        if (!ep || ep->port() == 0) continue;
        if (ep->address().is_v6() && !m_ctx.socketIsIpv6()) continue;
        if (std::find(out.begin(), out.end(), *ep) != out.end()) continue;
        out.push_back(*ep);
        list += (list.empty() ? "" : ", ") + endpointText(*ep);
    }
    return out;
}

void Peers::punch(const std::vector<Endpoint>& candidates) {
    // A datagram from us to the initiator's endpoints opens our own NAT for its PeerInit. It is
    // shaped as a Data packet for receiver index 0, which no session ever has, so the other end
    // drops it unread.
    proto::Bytes datagram(proto::kDataOverhead, 0);
    datagram[0] = static_cast<std::uint8_t>(proto::PacketType::Data);
    proto::randomBytes(std::span<std::uint8_t>(datagram).subspan(8));
    for (const Endpoint& ep : candidates) m_ctx.sendTo(ep, datagram);
}

void Peers::onPeerOffline(const std::string& user, TimePoint now) {
    Peer* peer = find(user);
    if (!peer) return;
    forgetHandshakes(*peer);
    pathDown(*peer, "the server says " + user + " went offline", false, now);
    if (idle(*peer)) m_peers.erase(user);
}

std::unique_ptr<Peers::Session> Peers::makeSession(std::uint32_t index,
                                                  const proto::HandshakeResult& keys,
                                                  const Endpoint& from, std::uint64_t introOrder,
                                                  TimePoint now) {
    auto session = std::make_unique<Session>();
    session->index = index;
    session->transport =
        std::make_unique<proto::Transport>(keys.sendKey, keys.recvKey, keys.remoteIndex);
    session->addr = canonical(from);
    session->introOrder = introOrder;
    session->created = now;
    session->lastHeard = now;
    return session;
}

void Peers::onPeerInit(proto::ByteView datagram, const Endpoint& from, TimePoint now) {
    auto info = proto::parsePeerInit(datagram);
    if (!info) return;
    Peer* peer = nullptr;
    Incoming* in = nullptr;
    for (auto& [user, p] : m_peers) {
        for (auto& i : p.incoming) {
            if (i.introId == info->introId) {
                peer = &p;
                in = &i;
            }
        }
    }
    if (!in) {
        ++m_dropped;
        return;
    }
    if (in->initiatorIndex != 0) {
        // The initiator resends until our response arrives: answer with the same bytes. An
        // introduction id starts one session only, so another sender gets nothing.
        if (info->senderIndex == in->initiatorIndex) m_ctx.sendTo(canonical(from), in->response);
        return;
    }
    std::uint32_t index = m_ctx.claimIndex();
    proto::Bytes response;
    auto result = proto::respondPeerInit(in->pairKey, datagram, index, response);
    if (!result) {
        m_ctx.releaseIndex(index);
        ++m_dropped;
        m_ctx.log().print(LogLevel::Debug, "A peer handshake from %s failed verification and "
                          "is dropped.", endpointText(from).c_str());
        return;
    }
    auto session = makeSession(index, *result, from, in->introOrder, now);
    session->lastSent = now;
    m_owners[index] = peer->user;
    in->initiatorIndex = info->senderIndex;
    in->response = response;
    in->expires = now + kIntroLifetime;
    m_ctx.sendTo(session->addr, response);
    peer->pending.push_back(std::move(session));
}

void Peers::onPeerResponse(std::uint32_t index, proto::ByteView datagram, const Endpoint& from,
                           TimePoint now) {
    auto owner = m_owners.find(index);
    if (owner == m_owners.end()) return;
    Peer* peer = find(owner->second);
    if (!peer || !peer->outgoing || peer->outgoing->index != index) return;
    auto result = peer->outgoing->handshake.finish(datagram);
    if (!result) {
        ++m_dropped;
        return;
    }
    auto session = makeSession(index, *result, from, peer->outgoing->introOrder, now);
    peer->outgoing.reset();  // its index now belongs to the session
    // The responder takes the session as up on our first authenticated packet.
    sendOn(*session, proto::encodeEmpty(proto::MessageType::PeerKeepalive), now);
    promote(*peer, std::move(session), now);
}

Peers::Session* Peers::findSession(Peer& peer, std::uint32_t index, bool& isPending) {
    isPending = false;
    if (peer.current && peer.current->index == index) return peer.current.get();
    for (auto& s : peer.pending) {
        if (s->index == index) {
            isPending = true;
            return s.get();
        }
    }
    for (auto& s : peer.retired)
        if (s->index == index) return s.get();
    return nullptr;
}

void Peers::onData(std::uint32_t index, proto::ByteView datagram, const Endpoint& from,
                   TimePoint now) {
    auto owner = m_owners.find(index);
    if (owner == m_owners.end()) return;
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
    session->lastHeard = now;
    Endpoint source = canonical(from);
    if (source != session->addr) {
        // Accepted only now that the packet is authenticated, so nobody can move a path by
        // spoofing its source (NAT rebinding).
        m_ctx.log().print(LogLevel::Info, "The path to %s moved from %s to %s.", user.c_str(),
                          endpointText(session->addr).c_str(), endpointText(source).c_str());
        session->addr = source;
    }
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

void Peers::handleMessage(Peer& peer, Session& session, proto::ByteView payload, TimePoint now) {
    auto type = proto::messageType(payload);
    if (!type) return;
    switch (*type) {
    case proto::MessageType::Ping: {
        proto::Ping p;
        if (!proto::decode(payload, p)) return;
        proto::Pong pong;
        pong.seq = p.seq;
        pong.padding = p.padding;
        sendOn(session, proto::encode(pong), now);
        return;
    }
    case proto::MessageType::Pong: {
        proto::Pong p;
        if (!proto::decode(payload, p)) return;
        if (auto done = peer.pings.complete(p.seq, now))
            m_ctx.reply(peer.user, kSuccess, pingReplyData(done->rtt, session.kind, p.seq),
                        done->param);
        return;
    }
    case proto::MessageType::PeerKeepalive:
        return;
    case proto::MessageType::Bye:
        if (peer.current.get() == &session) {
            pathDown(peer, peer.user + " closed the path", false, now);
        } else {
            for (auto& s : peer.retired)
                if (s.get() == &session) dropSession(s);
            peer.retired.erase(std::remove(peer.retired.begin(), peer.retired.end(), nullptr),
                               peer.retired.end());
        }
        return;
    default:
        return;
    }
}

void Peers::promote(Peer& peer, std::unique_ptr<Session> session, TimePoint now) {
    if (peer.current && peer.current->introOrder > session->introOrder) {
        // An older introduction finished after a newer one: keep the newer path.
        session->retireAt = now + kRetiredGrace;
        peer.retired.push_back(std::move(session));
        return;
    }
    if (peer.current) {
        peer.current->retireAt = now + kRetiredGrace;
        peer.retired.push_back(std::move(peer.current));
    }
    peer.current = std::move(session);
    if (peer.outgoing && peer.outgoing->introOrder <= peer.current->introOrder) dropOutgoing(peer);
    if (!peer.reportedUp) {
        peer.reportedUp = true;
        m_ctx.log().print(LogLevel::Info, "Direct path to %s is up at %s.", peer.user.c_str(),
                          endpointText(peer.current->addr).c_str());
        report(peer, true, peer.current->addr, peer.current->kind);
    } else {
        m_ctx.log().print(LogLevel::Debug, "A newer session to %s replaces the old one.",
                          peer.user.c_str());
    }
}

void Peers::pathDown(Peer& peer, const std::string& reason, bool sayBye, TimePoint now) {
    bool hadPath = peer.current != nullptr;
    Endpoint addr;
    PathKind kind = PathKind::Direct;
    if (peer.current) {
        addr = peer.current->addr;
        kind = peer.current->kind;
        if (sayBye) sendOn(*peer.current, proto::encodeEmpty(proto::MessageType::Bye), now);
        dropSession(peer.current);
    }
    for (auto& done : peer.pings.takeAll()) m_ctx.reply(peer.user, kNetwork, "", done.param);
    if (peer.reportedUp) {
        peer.reportedUp = false;
        m_ctx.log().print(LogLevel::Info, "The path to %s at %s is down: %s.", peer.user.c_str(),
                          endpointText(addr).c_str(), reason.c_str());
        report(peer, false, addr, kind);
    }
    // Ask for the peer again at once; the ten-second repeat covers the other cases.
    if (peer.isObject && hadPath) sendConnect(peer, true, now);
}

bool Peers::idle(const Peer& peer) const {
    return !peer.isObject && !peer.current && peer.pending.empty() && peer.retired.empty() &&
           !peer.outgoing && peer.incoming.empty() && peer.pings.empty();
}

void Peers::tickPeer(Peer& peer, TimePoint now) {
    if (peer.outgoing) {
        Outgoing& out = *peer.outgoing;
        if (now >= out.giveUpAt) {
            m_ctx.log().print(LogLevel::Warning, "No direct path to %s answered within 20 s; "
                              "asking the server again.", peer.user.c_str());
            dropOutgoing(peer);
        } else if (now >= out.nextSend) {
            for (const Endpoint& ep : out.candidates) m_ctx.sendTo(ep, out.handshake.datagram());
            out.nextSend = now + kInitResend;
        }
    }
    peer.incoming.erase(std::remove_if(peer.incoming.begin(), peer.incoming.end(),
                                       [&](const Incoming& i) { return now >= i.expires; }),
                        peer.incoming.end());
    for (Incoming& in : peer.incoming) {
        if (in.initiatorIndex == 0 && now >= in.nextPunch) {
            punch(in.candidates);
            in.nextPunch = now + kPunchInterval;
        }
    }
    for (auto& s : peer.pending)
        if (now - s->created >= kIntroLifetime) dropSession(s);
    peer.pending.erase(std::remove(peer.pending.begin(), peer.pending.end(), nullptr),
                       peer.pending.end());
    for (auto& s : peer.retired)
        if (now >= s->retireAt) dropSession(s);
    peer.retired.erase(std::remove(peer.retired.begin(), peer.retired.end(), nullptr),
                       peer.retired.end());

    for (auto& done : peer.pings.expire(now)) m_ctx.reply(peer.user, kTimeout, "", done.param);

    if (peer.current) {
        if (now - peer.current->lastHeard >= kPeerSilence) {
            pathDown(peer, "nothing heard for 8 s", false, now);
        } else if (now - peer.current->lastSent >= kPeerKeepaliveIdle) {
            sendOn(*peer.current, proto::encodeEmpty(proto::MessageType::PeerKeepalive), now);
        }
    } else if (peer.isObject && now >= peer.nextConnect) {
        sendConnect(peer, true, now);
    }
}

void Peers::tick(TimePoint now) {
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        tickPeer(it->second, now);
        if (idle(it->second)) {
            it = m_peers.erase(it);
        } else {
            ++it;
        }
    }
}

void Peers::stop() {
    TimePoint now = Clock::now();
    if (m_dropped > 0)
        m_ctx.log().print(LogLevel::Info, "%llu peer packets failed authentication or named no "
                          "introduction and were dropped.",
                          static_cast<unsigned long long>(m_dropped));
    for (auto& [user, peer] : m_peers) {
        if (peer.current) sendOn(*peer.current, proto::encodeEmpty(proto::MessageType::Bye), now);
        dropSession(peer.current);
        for (auto& s : peer.pending) dropSession(s);
        for (auto& s : peer.retired) dropSession(s);
        dropOutgoing(peer);
        peer.pings.takeAll();
    }
    m_peers.clear();
}

} // namespace kw::node
