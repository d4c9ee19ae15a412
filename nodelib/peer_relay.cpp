// The relay (TURN, RFC 8656, on the first TURN-over-UDP server of RelayCfg): one allocation,
// made when the first introduction with relay credentials arrives, so that it is ready when
// P2PTryTime has passed. Its relayed address goes to each introduced peer through the server
// (CandidateOffer, resent until the peer's CandidateAck comes back). Relayed peer traffic is
// the same sealed packets as on a direct path; the relay sees no key and no plaintext.
#include "nodelib/path_limits.h"
#include "nodelib/peers.h"

#include <asio/ip/udp.hpp>

#include <algorithm>

namespace kw::node {

bool Peers::isRelayServer(const Endpoint& from) const {
    return m_relay && m_relayServer && *m_relayServer == canonical(from);
}

void Peers::onRelayDatagram(proto::ByteView datagram, TimePoint now) {
    m_relayNow = now;
    if (m_relay) m_relay->onDatagram(datagram, now);
}

bool Peers::relayUsable() const { return (m_relay || m_relayResolving) && m_relayFailure.empty(); }

std::string Peers::relayProblem() const {
    if (!m_config.relay) return "no TURN relay is configured in RelayCfg";
    if (!m_config.relayFactory) return "this build of the node has no TURN client";
    if (!m_relayFailure.empty()) return m_relayFailure;
    if (m_turnUser.empty())
        return "the server issued no relay credentials (kwserver runs without "
               "--turn-secret-file)";
    if (!m_relay && !m_relayResolving) return "this build of the node has no TURN client";
    return "the relay " + m_config.relay->text() + " is not ready";
}

void Peers::ensureRelay(const proto::Intro& intro, TimePoint now) {
    if (intro.turnUser.empty() || !m_config.relay || !m_config.relayFactory) return;
    m_turnUser = intro.turnUser;
    m_turnPass = intro.turnPass;
    if (m_relay) {
        m_relay->setCredentials(m_turnUser, m_turnPass);
        if (!m_relayed && !m_relayFailure.empty()) {
            // Fresh credentials: worth one more try after a refusal.
            m_relayFailure.clear();
            m_relay->start(now);
        }
        return;
    }
    if (m_relayResolving) return;
    auto create = [this](const Endpoint& server, TimePoint at) {
        m_relayServer = canonical(server);
        TurnClient::Callbacks callbacks;
        callbacks.allocated = [this](const Endpoint& relayed, const Endpoint&) {
            onRelayAllocated(relayed, m_relayNow);
        };
        callbacks.failed = [this](const std::string& reason) { onRelayFailed(reason); };
        callbacks.received = [this](const Endpoint& peer, proto::ByteView data, TimePoint t) {
            onRelayed(peer, data, t);
        };
        m_relay = m_config.relayFactory(m_ctx,
                                        TurnServerConfig{*m_relayServer, m_turnUser, m_turnPass},
                                        std::move(callbacks));
        if (!m_relay) return;
        m_ctx.log().print(LogLevel::Info, "Asking the relay %s for an allocation.",
                          endpointText(*m_relayServer).c_str());
        m_relayNow = at;
        m_relay->start(at);
    };
    const HostPort& hp = *m_config.relay;
    asio::error_code ec;
    auto address = asio::ip::make_address(hp.host, ec);
    if (!ec) {
        create(Endpoint(address, hp.port), now);
        return;
    }
    // A DNS name: resolved on the I/O thread without blocking it.
    m_relayResolving = true;
    auto resolver = std::make_shared<asio::ip::udp::resolver>(m_ctx.io());
    resolver->async_resolve(hp.host, std::to_string(hp.port),
                            [this, resolver, create, text = hp.text()](
                                const asio::error_code& err,
                                const asio::ip::udp::resolver::results_type& results) {
                                if (err == asio::error::operation_aborted) return;
                                m_relayResolving = false;
                                for (const auto& entry : results) {
                                    Endpoint ep = entry.endpoint();
                                    if (ep.address().is_v6() && !m_config.candidates.ipv6) continue;
                                    create(ep, Clock::now());
                                    return;
                                }
                                onRelayFailed("the relay name " + text + " could not be resolved" +
                                              (err ? ": " + err.message() : std::string()));
                            });
}

void Peers::onRelayAllocated(const Endpoint& relayed, TimePoint now) {
    m_relayed = canonical(relayed);
    m_relayFailure.clear();
    m_ctx.log().print(LogLevel::Debug,
                      "Offering the relayed address %s to the peers being "
                      "introduced.",
                      endpointText(*m_relayed).c_str());
    for (auto& [user, peer] : m_peers) {
        if (peer.outgoing && !peer.outgoing->directOnly) offerRelayed(peer, *peer.outgoing, now);
        for (auto& in : peer.incoming)
            if (in.initiatorIndex == 0 && !in.directOnly) offerRelayed(peer, in, now);
    }
}

void Peers::onRelayUnreachable() {
    if (!m_relay || m_relayed || !m_relayFailure.empty()) return;
    // The TURN client goes on retransmitting; the verdict need not wait for its last try.
    onRelayFailed("the relay " + endpointText(m_relay->server()) +
                  " is unreachable: the network reports that nothing listens there");
}

void Peers::onRelayFailed(const std::string& reason) {
    m_relayFailure = reason;
    m_relayed.reset();
    m_permitted.clear();
    for (auto& [user, peer] : m_peers) peer.permitted.clear();
    m_ctx.log().print(LogLevel::Warning,
                      "No relay for this node: %s. Peers behind symmetric "
                      "NATs cannot be reached until it is back.",
                      reason.c_str());
}

void Peers::onRelayed(const Endpoint& from, proto::ByteView datagram, TimePoint now) {
    Endpoint peer = canonical(from);
    auto type = proto::packetType(datagram);
    if (!type || !mayAnswer(peer, m_config.candidates)) return;
    auto index = proto::receiverIndex(datagram);
    // The answer goes back through the relay, which needs a permission (and channel) for this
    // source first: held for the peer that the packet names.
    Peer* owner = nullptr;
    if (*type == proto::PacketType::PeerInit) {
        if (auto info = proto::parsePeerInit(datagram))
            for (auto& [user, p] : m_peers)
                for (const auto& in : p.incoming)
                    if (in.introId == info->introId) owner = &p;
    } else if (index) {
        if (auto it = m_owners.find(*index); it != m_owners.end()) owner = find(it->second);
    }
    if (!owner) return;
    permitEndpoint(*owner, peer, now);
    switch (*type) {
    case proto::PacketType::PeerInit: onPeerInit(datagram, peer, now, Route::Relay); return;
    case proto::PacketType::PeerResponse:
        if (index) onPeerResponse(*index, datagram, peer, now, Route::Relay);
        return;
    case proto::PacketType::Data:
        if (index && ownsIndex(*index)) onData(*index, datagram, peer, now, Route::Relay);
        return;
    default: return; // server packets never come through a relay
    }
}

void Peers::permitEndpoint(Peer& peer, const Endpoint& endpoint, TimePoint now) {
    if (!m_relay || !m_relayed || !peer.permitted.insert(endpoint).second) return;
    if (m_permitted[endpoint]++ == 0) m_relay->permit(endpoint, now);
}

void Peers::releasePermits(Peer& peer) {
    for (const Endpoint& endpoint : peer.permitted) {
        auto it = m_permitted.find(endpoint);
        if (it == m_permitted.end() || --it->second > 0) continue;
        m_permitted.erase(it);
        if (m_relay) m_relay->forget(endpoint);
    }
    peer.permitted.clear();
}

void Peers::permitAttempt(Peer& peer, Attempt& attempt, TimePoint now) {
    if (attempt.permitted || !m_relayed) return;
    attempt.permitted = true;
    if (attempt.observed) permitEndpoint(peer, *attempt.observed, now);
    for (const Endpoint& ep : attempt.peerRelayed) permitEndpoint(peer, ep, now);
}

void Peers::offerRelayed(Peer& peer, Attempt& attempt, TimePoint now) {
    if (!m_relayed) return;
    if (attempt.offerResends > path::kOfferResends) {
        attempt.offerAcked = true; // given up; the next introduction offers it again
        m_ctx.log().print(LogLevel::Info,
                          "%s never acknowledged this node's relayed address; "
                          "the relayed pairs are checked from this side only.",
                          peer.user.c_str());
        return;
    }
    proto::CandidateOffer offer;
    offer.introId = attempt.introId;
    offer.user = peer.user;
    offer.endpoints.push_back(endpointText(*m_relayed));
    m_sendToServer(proto::encode(offer), now);
    attempt.offered = true;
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
    auto consented = consentedCandidates(m.endpoints, m_config.candidates);
    for (const Endpoint& ep : consented.endpoints) {
        if (std::find(attempt->peerRelayed.begin(), attempt->peerRelayed.end(), ep) !=
            attempt->peerRelayed.end())
            continue;
        attempt->peerRelayed.push_back(ep);
        if (attempt->permitted) permitEndpoint(*peer, ep, now);
        m_ctx.log().print(LogLevel::Info, "%s's relayed address %s arrived; it is checked %s.",
                          peer->user.c_str(), endpointText(ep).c_str(),
                          relayPhase(*attempt, now) ? "now" : "after P2PTryTime");
    }
}

void Peers::onCandidateAck(const proto::CandidateAck& m) {
    Peer* peer = find(m.user);
    if (!peer) return;
    if (Attempt* attempt = findAttempt(*peer, m.introId)) attempt->offerAcked = true;
}

} // namespace kw::node
