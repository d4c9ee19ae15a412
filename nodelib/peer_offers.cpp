// What each side's NAT leaves a direct pair (PeerNat and this node's own probe), and relayed
// candidates through the server: our relayed address offered to each introduced peer
// (CandidateOffer, resent until the peer's CandidateAck comes back), the peer's relayed
// addresses received (PeerCandidates), and the peer packets that arrive through our allocation.
#include "nodelib/nat_probe.h"
#include "nodelib/path_limits.h"
#include "nodelib/peers.h"

#include <algorithm>

namespace kw::node {

void Peers::onOwnNat(const proto::NatBehaviour& nat, const std::optional<Endpoint>& serverSees,
                     TimePoint now) {
    m_ownNat = nat;
    m_ownSeenAt = serverSees;
    for (auto& [user, peer] : m_peers)
        for (Attempt* a : attempts(peer)) judgeDirect(peer, *a, now);
}

void Peers::onOwnAddressChanged(TimePoint now) {
    for (auto& [user, peer] : m_peers) peer.rechecks.restart(now);
}

void Peers::onPeerNat(const proto::PeerNat& m, TimePoint now) {
    // It comes just before the Intro, so there may be no peer yet; kept for a bounded number
    // of users, each until its peer is forgotten.
    if (m_peerNat.size() >= path::kMaxPeerNats && !m_peerNat.contains(m.user))
        m_peerNat.erase(m_peerNat.begin());
    m_peerNat[m.user] = m.nat;
    if (Peer* peer = find(m.user))
        for (Attempt* a : attempts(*peer)) judgeDirect(*peer, *a, now);
}

void Peers::judgeDirect(Peer& peer, Attempt& attempt, TimePoint now) {
    if (attempt.relayAtOnce || attempt.directOnly) return;
    auto it = m_peerNat.find(peer.user);
    if (it == m_peerNat.end() || !directCannotWork(m_ownNat, it->second)) return;
    // Behind one NAT the LAN candidates may still meet, whatever the NAT does outside.
    if (attempt.observed && m_ownSeenAt && attempt.observed->address() == m_ownSeenAt->address())
        return;
    attempt.relayAtOnce = true;
    m_ctx.log().print(LogLevel::Info,
                      "Direct cannot work to %s: this node's NAT maps %s and filters %s, its "
                      "NAT maps %s and filters %s; the relayed pairs join at once.",
                      peer.user.c_str(), proto::natMappingName(m_ownNat.mapping),
                      proto::natFilteringName(m_ownNat.filtering),
                      proto::natMappingName(it->second.mapping),
                      proto::natFilteringName(it->second.filtering));
    if (m_relay.relayed()) permitAttempt(peer, attempt, now);
}

void Peers::onRelayReady(TimePoint now) {
    for (auto& [user, peer] : m_peers) {
        if (peer.outgoing && !peer.outgoing->directOnly) offerRelayed(peer, *peer.outgoing, now);
        for (auto& in : peer.incoming)
            if (!in.answered() && !in.directOnly) offerRelayed(peer, in, now);
        resumeThroughRelay(peer, now);
    }
}

// The allocation was lost and made again (peer_relay.h): a path that went through the old one
// goes through the new one. The peer's address is permitted on it and probed at once; the peer
// hears the probe from the new relayed address, and the offer of that address on the latest
// introduction (acknowledged, resent until it is) lets a peer behind a NAT that filters by
// port open its side towards it (onPeerCandidates).
void Peers::resumeThroughRelay(Peer& peer, TimePoint now) {
    Session* s = peer.sessions.current();
    // A peer object left without any path (the relay was away longer than a path waits) is
    // introduced again at once, rather than at its next 10 s retry: its relayed pairs can work
    // now.
    if (!s && peer.isObject && peer.state == PathState::Down && !attemptRunning(peer)) {
        sendConnect(peer, true, now);
        return;
    }
    if (!s || s->route != Route::Relay) return;
    m_relay.permit(peer.user, s->addr, now);
    sendPing(*s, proto::Ping{}, now);
    Attempt* latest = peer.outgoing ? static_cast<Attempt*>(peer.outgoing.get()) : nullptr;
    for (auto& in : peer.incoming)
        if (!latest || in.introOrder > latest->introOrder) latest = &in;
    if (!latest || !m_relay.relayed()) return;
    latest->offerResends = 0;
    offerRelayed(peer, *latest, now);
}

bool Peers::attemptRunning(const Peer& peer) const {
    if (peer.outgoing) return true;
    return std::any_of(peer.incoming.begin(), peer.incoming.end(),
                       [](const Incoming& in) { return !in.answered(); });
}

void Peers::probeAt(Session& session, const Endpoint& to, TimePoint now) {
    proto::Bytes datagram;
    if (!session.unansweredSince) session.unansweredSince = now;
    if (session.transport->seal(proto::encode(proto::Ping{}), datagram))
        sendTo(to, session.route, datagram, now);
}

void Peers::onRelayed(const Endpoint& from, proto::ByteView datagram, TimePoint now) {
    auto type = proto::packetType(datagram);
    if (!type || !mayAnswer(from, m_config.candidates)) return;
    auto index = proto::receiverIndex(datagram);
    // The answer goes back through the relay, which needs a permission (and channel) for this
    // source first: held for the peer that the packet names.
    Peer* owner = nullptr;
    if (*type == proto::PacketType::PeerInit) {
        Incoming* in = nullptr;
        if (auto info = proto::parsePeerInit(datagram)) owner = incomingFor(info->introId, &in);
    } else if (index) {
        if (const std::string* user = m_indices.owner(*index)) owner = find(*user);
    }
    if (!owner) return;
    m_relay.permit(owner->user, from, now);
    switch (*type) {
    case proto::PacketType::PeerInit: onPeerInit(datagram, from, now, Route::Relay); return;
    case proto::PacketType::PeerResponse:
        if (index) onPeerResponse(*index, datagram, from, now, Route::Relay);
        return;
    case proto::PacketType::Data:
        if (index && ownsIndex(*index)) onData(*index, datagram, from, now, Route::Relay);
        return;
    default: return; // server packets never come through a relay
    }
}

void Peers::permitAttempt(Peer& peer, const Attempt& attempt, TimePoint now) {
    if (attempt.observed) m_relay.permit(peer.user, *attempt.observed, now);
    for (const Endpoint& ep : attempt.peerRelayed) m_relay.permit(peer.user, ep, now);
}

void Peers::onMapped(const std::optional<Endpoint>& external, TimePoint now) {
    m_mapped = external;
    m_mappedSince = now;
    if (!m_mapped) return; // peers that checked it find no answer there; nothing to withdraw
    auto offer = [&](Peer& peer, Attempt& attempt) {
        attempt.offerResends = 0;
        offerRelayed(peer, attempt, now);
    };
    for (auto& [user, peer] : m_peers) {
        if (peer.outgoing) offer(peer, *peer.outgoing);
        for (auto& in : peer.incoming)
            if (!in.answered()) offer(peer, in);
    }
}

std::vector<std::string> Peers::offeredCandidates(const Attempt& attempt) const {
    std::vector<std::string> out;
    // The router's mapping is a direct candidate: offered also beside a relayed path.
    if (m_mapped) out.push_back(endpointText(*m_mapped));
    // Every relayed address, one per family: a peer of the other family reaches this node
    // through the relay at the one of its own.
    if (m_relay.relayed() && !attempt.directOnly)
        for (const Endpoint& ep : m_relay.relayedAll()) out.push_back(endpointText(ep));
    return out;
}

void Peers::offerRelayed(Peer& peer, Attempt& attempt, TimePoint now) {
    std::vector<std::string> endpoints = offeredCandidates(attempt);
    if (endpoints.empty()) {
        attempt.offer = OfferState::None; // the allocation is gone; a new one offers itself
        return;
    }
    if (attempt.offerResends > path::kOfferResends) {
        attempt.offer = OfferState::GivenUp; // the next introduction offers it again
        m_ctx.log().print(LogLevel::Info,
                          "%s never acknowledged this node's %s; the pairs with it are checked "
                          "from this side only.",
                          peer.user.c_str(),
                          m_mapped ? "mapped and relayed addresses" : "relayed address");
        return;
    }
    proto::CandidateOffer offer;
    offer.introId = attempt.introId;
    offer.user = peer.user;
    offer.endpoints = std::move(endpoints);
    m_sendToServer(proto::encode(offer), now);
    attempt.offer = OfferState::Sent;
    Duration gap = path::kSignalFirstResend;
    for (int i = 0; i < attempt.offerResends && gap < path::kSignalMaxResend; ++i) gap *= 2;
    attempt.nextOffer = now + std::min<Duration>(gap, path::kSignalMaxResend);
    ++attempt.offerResends;
}

void Peers::onPeerCandidates(const proto::PeerCandidates& m, TimePoint now) {
    Peer* peer = find(m.user);
    if (!peer) return;
    m_sendToServer(proto::encode(proto::CandidateAck{m.introId, m.user}), now);
    Attempt* attempt = findAttempt(*peer, m.introId);
    if (!attempt) return;
    std::size_t bytes = proto::kDataOverhead + 1 + 8 + 2 + m.user.size() + 1;
    for (const auto& e : m.endpoints) bytes += 2 + e.size();
    attempt->received += bytes;
    auto consented = consentedCandidates(m.endpoints, m_config.candidates);
    // A relayed address is one on the relay that this node uses too (both sides of a pair use
    // the relay of their RelayCfg, the same coturn). Any other is a direct candidate that the
    // peer learnt after its login (its router's port mapping): taken like the Intro's local
    // candidates, and at most kOfferedDirect of them per introduction, so that offers cannot
    // make this node punch more hosts than an Intro can name.
    std::vector<Endpoint> direct;
    std::erase_if(consented.endpoints, [&](const Endpoint& ep) {
        if (m_relay.onRelay(ep)) return false;
        direct.push_back(ep);
        return true;
    });
    unsigned refused = 0;
    for (const Endpoint& ep : direct) {
        if (std::find(attempt->direct.begin(), attempt->direct.end(), ep) != attempt->direct.end())
            continue;
        if (attempt->offeredDirect >= path::kOfferedDirect) {
            ++refused;
            continue;
        }
        ++attempt->offeredDirect;
        attempt->direct.push_back(ep);
        m_ctx.log().print(LogLevel::Info, "%s's mapped address %s arrived; it is checked now.",
                          peer->user.c_str(), endpointText(ep).c_str());
    }
    if (refused > 0) {
        m_refusedRelayed += refused;
        m_ctx.log().print(LogLevel::Info,
                          "%u more direct address(es) that %s offered are over the %u that an "
                          "introduction may add; this node does not send to them.",
                          refused, peer->user.c_str(), static_cast<unsigned>(path::kOfferedDirect));
    }
    Session* current = peer->sessions.current();
    for (const Endpoint& ep : consented.endpoints) {
        if (attempt->isPeerRelayed(ep)) continue;
        attempt->peerRelayed.push_back(ep);
        // The path goes to the peer's relayed address, and the peer offers another one: its
        // allocation was made again. A probe on the path goes there at once; its authenticated
        // answer moves the path (heard()).
        if (current && current->kind == PathKind::Relay && current->addr != ep) {
            if (current->route == Route::Relay) m_relay.permit(peer->user, ep, now);
            probeAt(*current, ep, now);
        }
        if (attempt->relayPhase(now, m_config.p2pTryTime)) {
            m_relay.permit(peer->user, ep, now);
            // A pair that is new now starts with fast rounds, not at the slow end of the others.
            if (attempt->phase == CheckPhase::WithRelay) attempt->pacer.restart(now);
        }
        m_ctx.log().print(LogLevel::Info, "%s's relayed address %s arrived; it is checked %s.",
                          peer->user.c_str(), endpointText(ep).c_str(),
                          attempt->relayPhase(now, m_config.p2pTryTime) ? "now"
                                                                        : "after P2PTryTime");
    }
}

void Peers::onCandidateAck(const proto::CandidateAck& m) {
    Peer* peer = find(m.user);
    if (!peer) return;
    if (Attempt* attempt = findAttempt(*peer, m.introId);
        attempt && attempt->offer == OfferState::Sent)
        attempt->offer = OfferState::Acked;
}

} // namespace kw::node
