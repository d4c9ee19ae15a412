// The checks: the NNpsk0 peer handshake in both roles, sent over every candidate pair at once.
// The initiator sends PeerInit, the responder punches its own NAT open toward the initiator's
// candidates; both pace their rounds from 20 ms apart up to 500 ms apart (RFC 8445 section
// 6.1.4.2 paces checks the same way), so that a pair whose NATs open a few milliseconds apart
// completes within one short gap rather than a fixed retry. Relayed pairs join after
// P2PTryTime.
#include "nodelib/path_limits.h"
#include "nodelib/peers.h"

#include <algorithm>

namespace kw::node {
namespace {

// A datagram from us to the initiator's endpoints opens our own NAT for its PeerInit. It is
// shaped as a Data packet for receiver index 0, which no session ever has, so the other end
// drops it unread.
proto::Bytes punchDatagram() {
    proto::Bytes datagram(proto::kDataOverhead, 0);
    datagram[0] = static_cast<std::uint8_t>(proto::PacketType::Data);
    proto::randomBytes(std::span<std::uint8_t>(datagram).subspan(8));
    return datagram;
}

Duration nextGap(Duration gap) {
    return std::min<Duration>(gap * path::kCheckGapGrowthPercent / 100, path::kCheckMaxGap);
}

} // namespace

std::unique_ptr<Peers::Session> Peers::makeSession(std::uint32_t index,
                                                   const proto::HandshakeResult& keys,
                                                   const Endpoint& from, Route route,
                                                   std::uint64_t introOrder, TimePoint now) {
    auto session = std::make_unique<Session>();
    session->index = index;
    session->transport = std::make_unique<proto::Transport>(keys.sendKey, keys.recvKey,
                                                            keys.remoteIndex);
    session->addr = canonical(from);
    session->route = route;
    session->introOrder = introOrder;
    session->created = now;
    session->lastHeard = now;
    return session;
}

bool Peers::relayPhase(const Attempt& attempt, TimePoint now) const {
    return !attempt.directOnly && now - attempt.started >= m_config.p2pTryTime;
}

void Peers::joinRelayed(Attempt& attempt, TimePoint now) {
    if (attempt.relayStarted || !relayPhase(attempt, now)) return;
    if (!m_relayed && attempt.peerRelayed.empty()) return; // nothing relayed to check yet
    // The relayed pairs start with fast rounds of their own, not at the slow end of the
    // direct ones.
    attempt.relayStarted = true;
    attempt.gap = path::kCheckFirstGap;
    attempt.nextSend = now;
}

void Peers::startAttempt(Peer& peer, Attempt& attempt, const proto::Intro& intro, TimePoint now) {
    attempt.introId = intro.introId;
    attempt.introOrder = ++m_introOrder;
    auto consented = consentedCandidates(intro.endpoints, m_config.candidates);
    attempt.direct = std::move(consented.endpoints);
    if (auto first = intro.endpoints.empty() ? std::nullopt : parseEndpoint(intro.endpoints[0]);
        first && !attempt.direct.empty() && attempt.direct.front() == *first)
        attempt.observed = attempt.direct.front();
    attempt.directOnly = peer.current && peer.current->kind == PathKind::Relay;
    attempt.started = now;
    attempt.gap = path::kCheckFirstGap;
    attempt.nextSend = now + attempt.gap;
    attempt.expires = now + path::kCheckLifetime;
    if (consented.refused > 0)
        m_ctx.log().print(LogLevel::Info,
                          "%u of the endpoints that the server listed for %s "
                          "are loopback, link-local or not addresses; this node does not send "
                          "to them.",
                          consented.refused, peer.user.c_str());
    if (m_relayed && !attempt.directOnly) offerRelayed(peer, attempt, now);
}

void Peers::startOutgoing(Peer& peer, const proto::Intro& intro, TimePoint now) {
    dropOutgoing(peer);
    auto out = std::make_unique<Outgoing>();
    startAttempt(peer, *out, intro, now);
    if (out->direct.empty() && !relayUsable()) {
        m_ctx.log().print(LogLevel::Warning,
                          "The server introduced %s without an address this "
                          "node may send to, and there is no relay (%s); waiting for the next "
                          "introduction.",
                          intro.user.c_str(), relayProblem().c_str());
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
    std::string list;
    for (const Endpoint& ep : out->direct) list += (list.empty() ? "" : ", ") + endpointText(ep);
    peer.outgoing = std::move(out);
    sendChecks(peer, *peer.outgoing, datagram, now);
    m_ctx.log().print(LogLevel::Info, "Introduced to %s; checking %s%s.", intro.user.c_str(),
                      list.empty() ? "no direct candidate" : list.c_str(),
                      peer.outgoing->directOnly ? " while the relayed path stays up"
                                                : (relayUsable() ? ", and the relay later" : ""));
}

void Peers::startIncoming(Peer& peer, const proto::Intro& intro, TimePoint now) {
    Incoming in;
    in.pairKey = intro.pairKey;
    startAttempt(peer, in, intro, now);
    peer.incoming.push_back(std::move(in));
    if (peer.incoming.size() > path::kMaxIncoming) peer.incoming.erase(peer.incoming.begin());
    sendPunches(peer, peer.incoming.back(), now);
    m_ctx.log().print(LogLevel::Info,
                      "%s asks for a path to this node; opening the way to "
                      "its %u candidates and waiting for its handshake.",
                      intro.user.c_str(),
                      static_cast<unsigned>(peer.incoming.back().direct.size()));
}

void Peers::sendChecks(Peer& peer, Attempt& attempt, proto::ByteView datagram, TimePoint now) {
    std::vector<std::pair<Endpoint, Route>> pairs;
    for (const Endpoint& ep : attempt.direct) pairs.emplace_back(ep, Route::Direct);
    if (relayPhase(attempt, now)) {
        for (const Endpoint& ep : attempt.peerRelayed) pairs.emplace_back(ep, Route::Direct);
        if (m_relayed) {
            // Through the relay only to addresses that the relay can reach: where the server
            // sees the peer, and the peer's own relayed ones. Its LAN addresses are private to
            // its side (and a relay that fails to send to one may drop the whole allocation).
            permitAttempt(peer, attempt, now);
            if (attempt.observed) pairs.emplace_back(*attempt.observed, Route::Relay);
            for (const Endpoint& ep : attempt.peerRelayed) pairs.emplace_back(ep, Route::Relay);
        }
    }
    const auto n = static_cast<unsigned>(pairs.size());
    // Consent: a bounded number of datagrams per introduction and per second in total, so an
    // introduction cannot turn this node into a source of traffic at someone else's ports.
    const bool stranger = !peer.isObject;
    const unsigned perIntro = stranger ? path::kStrangerProbesPerIntro : path::kProbesPerIntro;
    if (n == 0 || attempt.probes + n > perIntro) return;
    if (stranger && !m_strangerBudget.take(now, n)) return;
    if (!m_budget.take(now, n)) return;
    attempt.probes += n;
    for (const auto& [ep, route] : pairs) sendTo(ep, route, datagram, now);
}

void Peers::sendPunches(Peer& peer, Attempt& attempt, TimePoint now) {
    sendChecks(peer, attempt, punchDatagram(), now);
}

void Peers::tickChecks(Peer& peer, TimePoint now) {
    if (peer.outgoing) {
        Outgoing& out = *peer.outgoing;
        if (now >= out.expires) {
            if (!peer.current)
                m_ctx.log().print(LogLevel::Warning,
                                  "No pair to %s answered within %.0f s; "
                                  "asking the server again.",
                                  peer.user.c_str(), path::seconds(path::kCheckLifetime));
            dropOutgoing(peer);
        } else {
            joinRelayed(out, now);
            if (now >= out.nextSend) {
                sendChecks(peer, out, out.handshake.datagram(), now);
                out.gap = nextGap(out.gap);
                out.nextSend = now + out.gap;
            }
            verdict(peer, out, now);
        }
    }
    std::erase_if(peer.incoming, [&](const Incoming& i) { return now >= i.expires; });
    for (Incoming& in : peer.incoming) {
        if (in.initiatorIndex == 0) joinRelayed(in, now);
        if (in.initiatorIndex == 0 && now >= in.nextSend) {
            sendPunches(peer, in, now);
            in.gap = nextGap(in.gap);
            in.nextSend = now + in.gap;
        }
        if (in.initiatorIndex == 0) verdict(peer, in, now);
    }
    for (Attempt* a : [&] {
             std::vector<Attempt*> all;
             if (peer.outgoing) all.push_back(peer.outgoing.get());
             for (auto& in : peer.incoming) all.push_back(&in);
             return all;
         }()) {
        if (a->offered && !a->offerAcked && now >= a->nextOffer) offerRelayed(peer, *a, now);
    }
    for (auto& s : peer.pending)
        if (now - s->created >= path::kCheckLifetime) dropSession(s);
    std::erase(peer.pending, nullptr);
}

void Peers::onPeerInit(proto::ByteView datagram, const Endpoint& from, TimePoint now, Route route) {
    auto info = proto::parsePeerInit(datagram);
    if (!info) return;
    if (!mayAnswer(from, m_config.candidates)) {
        ++m_dropped;
        return;
    }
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
        if (info->senderIndex == in->initiatorIndex)
            sendTo(canonical(from), route, in->response, now);
        return;
    }
    std::uint32_t index = m_ctx.claimIndex();
    proto::Bytes response;
    auto result = proto::respondPeerInit(in->pairKey, datagram, index, response);
    if (!result) {
        m_ctx.releaseIndex(index);
        ++m_dropped;
        m_ctx.log().print(LogLevel::Debug,
                          "A peer handshake from %s failed verification and "
                          "is dropped.",
                          endpointText(from).c_str());
        return;
    }
    auto session = makeSession(index, *result, from, route, in->introOrder, now);
    session->kind = kindOf(*peer, session->addr, route);
    session->lastSent = now;
    m_owners[index] = peer->user;
    in->initiatorIndex = info->senderIndex;
    in->response = response;
    in->expires = now + path::kCheckLifetime;
    sendTo(session->addr, route, response, now);
    peer->pending.push_back(std::move(session));
}

void Peers::onPeerResponse(std::uint32_t index, proto::ByteView datagram, const Endpoint& from,
                           TimePoint now, Route route) {
    auto owner = m_owners.find(index);
    if (owner == m_owners.end()) return;
    Peer* peer = find(owner->second);
    if (!peer || !peer->outgoing || peer->outgoing->index != index) return;
    if (!mayAnswer(from, m_config.candidates)) {
        ++m_dropped;
        return;
    }
    auto result = peer->outgoing->handshake.finish(datagram);
    if (!result) {
        ++m_dropped;
        return;
    }
    auto session = makeSession(index, *result, from, route, peer->outgoing->introOrder, now);
    session->kind = kindOf(*peer, session->addr, route);
    peer->outgoing.reset(); // its index now belongs to the session
    // The responder takes the session as up on our first authenticated packet.
    sendOn(*session, proto::encodeEmpty(proto::MessageType::PeerKeepalive), now);
    promote(*peer, std::move(session), now);
}

} // namespace kw::node
