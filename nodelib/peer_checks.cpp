// The checks: the NNpsk0 peer handshake in both roles, sent over every candidate pair at once.
// The initiator sends PeerInit, the responder punches its own NAT open toward the initiator's
// candidates; both pace their rounds (peer_checks.h), so that a pair whose NATs open a few
// milliseconds apart completes within one short gap rather than a fixed retry. Relayed pairs
// join after P2PTryTime.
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

} // namespace

std::size_t introBytes(const proto::Intro& intro) {
    // The Intro as it came: its Data packet around the message's fields (section 5).
    std::size_t n = proto::kDataOverhead + 1 + 8 + 2 + intro.user.size() + intro.pairKey.size() +
                    1 + 1 + 2 + intro.turnUser.size() + 2 + intro.turnPass.size();
    for (const auto& e : intro.endpoints) n += 2 + e.size();
    return n;
}

// ---- the scheduler's parts ------------------------------------------------------------------

std::optional<TimePoint> DirectRechecks::next() const {
    if (m_exhausted) return std::nullopt;
    return m_next;
}

void DirectRechecks::asked(TimePoint now) {
    m_gap = std::min<Duration>(2 * m_gap, path::kDirectRecheckMax);
    m_next = now + m_gap;
}

std::vector<Endpoint> DirectRechecks::admit(const std::vector<Endpoint>& direct) {
    std::vector<Endpoint> listed = direct;
    std::sort(listed.begin(), listed.end());
    if (listed != m_listed && !m_listed.empty()) startOver(); // this is the recheck they want
    m_listed = std::move(listed);
    std::vector<Endpoint> out;
    for (const Endpoint& ep : direct)
        if (m_rechecks[ep] < path::kSilentRechecks) {
            ++m_rechecks[ep];
            out.push_back(ep);
        }
    m_exhausted = std::all_of(m_listed.begin(), m_listed.end(), [&](const Endpoint& ep) {
        return m_rechecks[ep] >= path::kSilentRechecks;
    });
    return out;
}

void DirectRechecks::restart(TimePoint now) {
    startOver();
    // One recheck soon, then kDirectRecheck after it (asked() doubles the gap first).
    m_gap = path::kDirectRecheck / 2;
    m_next = now + path::kSignalFirstResend;
}

void DirectRechecks::startOver() {
    m_gap = path::kDirectRecheck;
    m_exhausted = false;
    m_rechecks.clear();
}

bool Attempt::isPeerRelayed(const Endpoint& ep) const {
    return std::find(peerRelayed.begin(), peerRelayed.end(), ep) != peerRelayed.end();
}

Incoming::~Incoming() { proto::secureWipe(pairKey.data(), pairKey.size()); }

CheckBudget::CheckBudget()
    : m_all(path::kProbesPerSecond), m_strangers(path::kStrangerProbesPerSecond) {}

bool CheckBudget::admit(Attempt& attempt, bool stranger, unsigned n, TimePoint now) {
    // Consent: a bounded number of datagrams per introduction and per second in total, so an
    // introduction cannot turn this node into a source of traffic at someone else's ports.
    const unsigned perIntro = stranger ? path::kStrangerProbesPerIntro : path::kProbesPerIntro;
    if (n == 0 || attempt.probes + n > perIntro) return false;
    if (stranger && !m_strangers.take(now, n)) return false;
    if (!m_all.take(now, n)) return false;
    attempt.probes += n;
    return true;
}

bool CheckBudget::admitUnverified(Attempt& attempt, std::size_t bytes) {
    if (attempt.unverifiedSent + bytes > path::kStrangerAmplification * attempt.received) {
        ++attempt.unverifiedRefused;
        return false;
    }
    attempt.unverifiedSent += bytes;
    return true;
}

bool EarlyInits::keep(std::uint64_t introId, proto::ByteView datagram, const Endpoint& from,
                      TimePoint now) {
    const auto sameId = std::count_if(m_held.begin(), m_held.end(),
                                      [&](const Held& h) { return h.introId == introId; });
    if (static_cast<std::size_t>(sameId) >= path::kEarlyInitsPerIntro) return false;
    // Full: the oldest goes, so a flood of made-up ids holds a place for at most kEarlyInitHold.
    if (m_held.size() >= path::kMaxEarlyInits) m_held.erase(m_held.begin());
    m_held.push_back(Held{introId, proto::Bytes(datagram.begin(), datagram.end()), from,
                          now + path::kEarlyInitHold});
    return true;
}

std::vector<EarlyInits::Held> EarlyInits::take(std::uint64_t introId) {
    std::vector<Held> out;
    for (auto& h : m_held)
        if (h.introId == introId) out.push_back(std::move(h));
    std::erase_if(m_held,
                  [&](const Held& h) { return h.introId == introId || h.datagram.empty(); });
    return out;
}

void EarlyInits::expire(TimePoint now) {
    std::erase_if(m_held, [&](const Held& h) { return now >= h.until; });
}

std::optional<TimePoint> EarlyInits::nextDeadline() const {
    if (m_held.empty()) return std::nullopt;
    return m_held.front().until;
}

// ---- starting an attempt --------------------------------------------------------------------

std::unique_ptr<Session> Peers::makeSession(IndexLease index, const proto::HandshakeResult& keys,
                                            const Endpoint& from, Route route,
                                            std::uint64_t introOrder, TimePoint now) {
    auto session = std::make_unique<Session>();
    session->index = std::move(index);
    session->transport = std::make_unique<proto::Transport>(keys.sendKey, keys.recvKey,
                                                            keys.remoteIndex);
    session->addr = canonical(from);
    session->route = route;
    session->introOrder = introOrder;
    session->created = now;
    session->lastHeard = now;
    return session;
}

void Peers::startAttempt(Peer& peer, Attempt& attempt, const proto::Intro& intro, TimePoint now) {
    attempt.introId = intro.introId;
    attempt.introOrder = ++m_introOrder;
    attempt.received = introBytes(intro);
    auto consented = consentedCandidates(intro.endpoints, m_config.candidates);
    attempt.direct = std::move(consented.endpoints);
    if (auto first = intro.endpoints.empty() ? std::nullopt : parseEndpoint(intro.endpoints[0]);
        first && !attempt.direct.empty() && attempt.direct.front() == *first)
        attempt.observed = attempt.direct.front();
    const Session* current = peer.sessions.current();
    // A relayed path in doubt may have lost its allocation: the new introduction offers this
    // node's relayed address again and checks the relayed pairs too.
    attempt.directOnly = current && current->kind == PathKind::Relay &&
                         peer.state != PathState::InDoubt;
    if (attempt.directOnly) {
        const std::size_t listed = attempt.direct.size();
        attempt.direct = peer.rechecks.admit(attempt.direct);
        if (attempt.direct.size() < listed)
            m_ctx.log().print(LogLevel::Debug,
                              "%u of %s's addresses stayed silent through %u rechecks; this "
                              "recheck leaves them out.",
                              static_cast<unsigned>(listed - attempt.direct.size()),
                              peer.user.c_str(), path::kSilentRechecks);
    }
    if (attempt.observed) peer.seenAt = attempt.observed;
    attempt.started = now;
    attempt.pacer.start(now);
    attempt.expires = now + path::kCheckLifetime;
    if (consented.refused > 0)
        m_ctx.log().print(LogLevel::Info,
                          "%u of the endpoints that the server listed for %s are loopback, "
                          "link-local or not addresses; this node does not send to them.",
                          consented.refused, peer.user.c_str());
    if (!offeredCandidates(attempt).empty()) offerRelayed(peer, attempt, now);
    if (!current) setState(peer, PathState::Checking, now);
    judgeDirect(peer, attempt, now);
}

void Peers::startOutgoing(Peer& peer, const proto::Intro& intro, TimePoint now) {
    peer.outgoing.reset();
    auto out = std::make_unique<Outgoing>();
    startAttempt(peer, *out, intro, now);
    if (out->direct.empty() && !m_relay.usable()) {
        m_ctx.log().print(LogLevel::Warning,
                          "The server introduced %s without an address this node may send to, "
                          "and there is no relay (%s); waiting for the next introduction.",
                          intro.user.c_str(), m_relay.problem().c_str());
        if (!peer.sessions.current()) setState(peer, PathState::Asking, now);
        return;
    }
    if (out->directOnly && out->direct.empty()) return; // a recheck with nothing left to check
    out->index = m_indices.claim(peer.user);
    proto::Bytes datagram;
    if (!out->handshake.start(intro.pairKey, intro.introId, out->index.index(), datagram)) {
        m_ctx.log().print(LogLevel::Error, "The handshake to %s could not be started.",
                          intro.user.c_str());
        if (!peer.sessions.current()) setState(peer, PathState::Asking, now);
        return;
    }
    std::string list;
    for (const Endpoint& ep : out->direct) list += (list.empty() ? "" : ", ") + endpointText(ep);
    peer.outgoing = std::move(out);
    sendChecks(peer, *peer.outgoing, datagram, now);
    m_ctx.log().print(LogLevel::Info, "Introduced to %s; checking %s%s.", intro.user.c_str(),
                      list.empty() ? "no direct candidate" : list.c_str(),
                      peer.outgoing->directOnly
                          ? " while the relayed path stays up"
                          : (m_relay.usable() ? ", and the relay later" : ""));
}

void Peers::startIncoming(Peer& peer, const proto::Intro& intro, TimePoint now) {
    Incoming in;
    in.pairKey = intro.pairKey;
    startAttempt(peer, in, intro, now);
    peer.incoming.push_back(std::move(in));
    if (peer.incoming.size() > path::kMaxIncoming) peer.incoming.erase(peer.incoming.begin());
    Incoming& added = peer.incoming.back();
    sendChecks(peer, added, punchDatagram(), now);
    m_ctx.log().print(LogLevel::Info,
                      "%s asks for a path to this node; opening the way to its %u candidates and "
                      "waiting for its handshake.",
                      intro.user.c_str(), static_cast<unsigned>(added.direct.size()));
    // The initiator's PeerInit may have come first: it is answered now.
    for (auto& held : m_earlyInits.take(intro.introId)) {
        m_ctx.log().print(LogLevel::Debug,
                          "Answering the handshake from %s that arrived ahead of its "
                          "introduction.",
                          endpointText(held.from).c_str());
        onPeerInit(held.datagram, held.from, now);
    }
}

// ---- the rounds -----------------------------------------------------------------------------

bool Attempt::roundsLeft() const { return !directOnly || rounds < path::kRecheckRounds; }

void Peers::sendChecks(Peer& peer, Attempt& attempt, proto::ByteView datagram, TimePoint now) {
    if (!attempt.roundsLeft()) return;
    ++attempt.rounds;
    std::vector<std::pair<Endpoint, Route>> pairs;
    // With a port mapping the peer knocks first. This node's own first datagram to a peer's
    // address would make its NAT map a flow of its own (a new port, where the NAT maps per
    // destination); the peer's datagrams to the mapped port then find that flow's reply
    // direction taken and are dropped (Linux conntrack refuses the port forward's entry as a
    // clash). Once the peer's check has come in through the mapping, this node's answers go out
    // on that flow, from the mapped port.
    const bool holdDirect = m_mapped && now < std::max(attempt.started, m_mappedSince) +
                                                  path::kMappedKnockFirst;
    if (!holdDirect)
        for (const Endpoint& ep : attempt.direct) pairs.emplace_back(ep, Route::Direct);
    if (attempt.relayPhase(now, m_config.p2pTryTime)) {
        for (const Endpoint& ep : attempt.peerRelayed) pairs.emplace_back(ep, Route::Direct);
        if (m_relay.relayed()) {
            // Through the relay only to addresses that the relay can reach: where the server
            // sees the peer, and the peer's own relayed ones. Its LAN addresses are private to
            // its side (and a relay that fails to send to one may drop the whole allocation).
            permitAttempt(peer, attempt, now);
            if (attempt.observed) pairs.emplace_back(*attempt.observed, Route::Relay);
            for (const Endpoint& ep : attempt.peerRelayed) pairs.emplace_back(ep, Route::Relay);
        }
    }
    if (!peer.isObject) {
        // A stranger's candidates other than its observed address get what its introduction
        // paid for, three times over; the observed address only the datagram budgets.
        const auto unverified = [&](const std::pair<Endpoint, Route>& pair) {
            return !attempt.observed || pair.first != *attempt.observed;
        };
        const auto count = std::count_if(pairs.begin(), pairs.end(), unverified);
        if (count > 0 && !CheckBudget::admitUnverified(attempt, static_cast<std::size_t>(count) *
                                                                    datagram.size()))
            std::erase_if(pairs, unverified);
    }
    const auto n = static_cast<unsigned>(pairs.size());
    if (!m_budget.admit(attempt, !peer.isObject, n, now)) return;
    for (const auto& [ep, route] : pairs) sendTo(ep, route, datagram, now);
}

std::optional<TimePoint> Peers::joinDue(const Attempt& attempt) const {
    if (attempt.phase != CheckPhase::Direct || attempt.directOnly) return std::nullopt;
    if (!m_relay.relayed() && attempt.peerRelayed.empty()) return std::nullopt; // nothing yet
    return attempt.relayAtOnce ? attempt.started : attempt.started + m_config.p2pTryTime;
}

// The relay may still be on its way; the verdict waits a little for it or for its failure.
std::optional<TimePoint> Peers::verdictDue(const Peer& peer, const Attempt& attempt) const {
    if (attempt.phase == CheckPhase::NoPath || peer.sessions.current()) return std::nullopt;
    TimePoint at = attempt.started + m_config.p2pTryTime;
    if (m_relay.usable()) at += path::kRelayVerdictGrace;
    return at;
}

void Peers::attemptDeadlines(const Peer& peer, const Attempt& attempt, bool checking,
                             Earliest& next) const {
    next.consider(attempt.expires);
    if (attempt.offer == OfferState::Sent) next.consider(attempt.nextOffer);
    if (!checking) return; // answered as responder: only the initiator's packets are awaited
    if (attempt.roundsLeft()) next.consider(attempt.pacer.next());
    next.consider(joinDue(attempt));
    next.consider(verdictDue(peer, attempt));
}

void Peers::attemptTimer(Peer& peer, Attempt& attempt, proto::ByteView datagram, TimePoint now) {
    if (auto due = joinDue(attempt); due && now >= *due) {
        // The relayed pairs start with fast rounds of their own, not at the slow end of the
        // direct ones.
        attempt.phase = CheckPhase::WithRelay;
        attempt.pacer.restart(now);
    }
    if (attempt.pacer.due(now)) {
        sendChecks(peer, attempt, datagram, now);
        attempt.pacer.advance(now);
    }
    if (auto due = verdictDue(peer, attempt); due && now >= *due) verdict(peer, attempt);
}

void Peers::checksTimer(Peer& peer, TimePoint now) {
    if (peer.outgoing && now >= peer.outgoing->expires) {
        if (!peer.sessions.current())
            m_ctx.log().print(LogLevel::Warning,
                              "No pair to %s answered within %.0f s; asking the server again.",
                              peer.user.c_str(), path::seconds(path::kCheckLifetime));
        peer.outgoing.reset();
    }
    if (peer.outgoing) attemptTimer(peer, *peer.outgoing, peer.outgoing->handshake.datagram(), now);
    std::erase_if(peer.incoming, [&](const Incoming& i) { return now >= i.expires; });
    for (Incoming& in : peer.incoming)
        if (!in.answered()) attemptTimer(peer, in, punchDatagram(), now);
    for (Attempt* a : attempts(peer))
        if (a->offer == OfferState::Sent && now >= a->nextOffer) offerRelayed(peer, *a, now);
    peer.sessions.expire(now);
    if (peer.state == PathState::Checking && !peer.outgoing && peer.incoming.empty() &&
        !peer.sessions.current())
        setState(peer, peer.isObject ? PathState::Asking : PathState::Down, now);
}

// ---- the handshake --------------------------------------------------------------------------

Peers::Peer* Peers::incomingFor(std::uint64_t introId, Incoming** in) {
    for (auto& [user, p] : m_peers)
        for (auto& i : p.incoming)
            if (i.introId == introId) {
                *in = &i;
                return &p;
            }
    return nullptr;
}

void Peers::onPeerInit(proto::ByteView datagram, const Endpoint& from, TimePoint now, Route route) {
    auto info = proto::parsePeerInit(datagram);
    if (!info) return;
    if (!mayAnswer(from, m_config.candidates)) {
        ++m_dropped;
        return;
    }
    Incoming* in = nullptr;
    Peer* peer = incomingFor(info->introId, &in);
    if (!peer) {
        // The Intro may still be on its way through the server. Only what came straight is
        // kept: relayed pairs join long after both Intros have arrived.
        if (route != Route::Direct || !m_earlyInits.keep(info->introId, datagram, from, now))
            ++m_dropped;
        return;
    }
    if (in->answered()) {
        // The initiator resends until our response arrives: answer with the same bytes. An
        // introduction id starts one session only, so another sender gets nothing.
        if (info->senderIndex == in->initiatorIndex)
            sendTo(canonical(from), route, in->response, now);
        return;
    }
    IndexLease index = m_indices.claim(peer->user);
    proto::Bytes response;
    auto result = proto::respondPeerInit(in->pairKey, datagram, index.index(), response);
    if (!result) {
        ++m_dropped;
        m_ctx.log().print(LogLevel::Debug,
                          "A peer handshake from %s failed verification and is dropped.",
                          endpointText(from).c_str());
        return;
    }
    auto session = makeSession(std::move(index), *result, from, route, in->introOrder, now);
    session->kind = kindOf(*peer, session->addr, route);
    session->lastSent = now;
    in->initiatorIndex = info->senderIndex;
    in->response = response;
    in->expires = now + path::kCheckLifetime;
    sendTo(session->addr, route, response, now);
    peer->sessions.addPending(std::move(session));
}

void Peers::onPeerResponse(std::uint32_t index, proto::ByteView datagram, const Endpoint& from,
                           TimePoint now, Route route) {
    const std::string* owner = m_indices.owner(index);
    if (!owner) return;
    Peer* peer = find(*owner);
    if (!peer || !peer->outgoing || peer->outgoing->index.index() != index) return;
    if (!mayAnswer(from, m_config.candidates)) {
        ++m_dropped;
        return;
    }
    auto result = peer->outgoing->handshake.finish(datagram);
    if (!result) {
        ++m_dropped;
        return;
    }
    // The handshake's index now belongs to the session.
    auto session = makeSession(std::move(peer->outgoing->index), *result, from, route,
                               peer->outgoing->introOrder, now);
    session->kind = kindOf(*peer, session->addr, route);
    peer->outgoing.reset();
    // The responder takes the session as up on our first authenticated packet, and answers it.
    sendOn(*session, proto::encodeEmpty(proto::MessageType::PeerKeepalive), now);
    session->unconfirmed.emplace();
    session->unconfirmed->start(now);
    promote(*peer, std::move(session), now);
}

} // namespace kw::node
