// Path selection and the timers of a path: which session carries a peer's traffic, the up and
// down reports, keepalives on an idle path, doubt and recovery, the move from the relay to a
// direct pair, and the verdict when no pair at all works.
#include "nodelib/codes.h"
#include "nodelib/markup.h"
#include "nodelib/path_limits.h"
#include "nodelib/peers.h"

#include <algorithm>

namespace kw::node {

PathKind Peers::kindOf(const Peer& peer, const Endpoint& addr, Route route) const {
    if (route == Route::Relay) return PathKind::Relay;
    auto isRelayed = [&](const Attempt& a) {
        return std::find(a.peerRelayed.begin(), a.peerRelayed.end(), addr) != a.peerRelayed.end();
    };
    if (peer.outgoing && isRelayed(*peer.outgoing)) return PathKind::Relay;
    for (const auto& in : peer.incoming)
        if (isRelayed(in)) return PathKind::Relay;
    return PathKind::Direct;
}

std::string Peers::pairText(const Session& session) const {
    if (session.route == Route::Relay && m_relayed)
        return "this node's relayed address " + endpointText(*m_relayed) + " and " +
               endpointText(session.addr);
    if (session.kind == PathKind::Relay)
        return "this node and the peer's relayed address " + endpointText(session.addr);
    return "this node and " + endpointText(session.addr);
}

void Peers::sendTo(const Endpoint& to, Route route, proto::ByteView datagram, TimePoint now) {
    if (route == Route::Relay) {
        if (m_relay) m_relay->sendTo(to, datagram, now);
        return;
    }
    m_ctx.sendTo(to, datagram);
}

TimePoint Peers::sendOn(Session& session, const proto::Bytes& payload, TimePoint now,
                        bool stampDeparture) {
    proto::Bytes datagram;
    if (!session.transport->seal(payload, datagram)) return stampDeparture ? m_ctx.clockNow() : now;
    session.lastSent = now;
    if (stampDeparture && session.route == Route::Direct)
        return m_ctx.sendStamped(session.addr, datagram);
    // Through the relay the datagram is wrapped first; the clock right before is the stamp.
    const TimePoint left = stampDeparture ? m_ctx.clockNow() : now;
    sendTo(session.addr, session.route, datagram, now);
    return left;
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

Endpoint Peers::reportedAddr(const Session& session) const {
    if (session.route == Route::Relay && m_relayed) return *m_relayed;
    return session.addr;
}

void Peers::report(const Peer& peer, bool up, const Session& session) {
    std::string data = markup::Writer()
                           .add("Action", up ? "1" : "0")
                           .add("Path", pathKindName(session.kind))
                           .add("Addr", endpointText(reportedAddr(session)))
                           .take();
    m_ctx.notify(peer.user, 0, data, peer.user);
}

void Peers::heard(Peer& peer, Session& session, const Endpoint& from, Route route, TimePoint now) {
    session.lastHeard = now;
    session.awaitingSince = {};
    if (session.inDoubt) {
        session.inDoubt = false;
        session.recheckAsked = false;
        m_ctx.log().print(LogLevel::Info, "%s answers again on the path between %s.",
                          peer.user.c_str(), pairText(session).c_str());
    }
    Endpoint source = canonical(from);
    if (source == session.addr && route == session.route) return;
    // Accepted only now that the packet is authenticated, so nobody can move a path by
    // spoofing its source (NAT rebinding).
    m_ctx.log().print(LogLevel::Info, "The path to %s moved from %s to %s%s.", peer.user.c_str(),
                      endpointText(session.addr).c_str(), endpointText(source).c_str(),
                      route == Route::Relay ? " through the relay" : "");
    session.addr = source;
    session.route = route;
    PathKind kind = kindOf(peer, source, route);
    if (kind != session.kind) {
        session.kind = kind;
        if (peer.current.get() == &session && peer.reportedUp) report(peer, true, session);
    }
}

void Peers::promote(Peer& peer, std::unique_ptr<Session> session, TimePoint now) {
    if (peer.current) {
        const Session& cur = *peer.current;
        bool keepCurrent = false;
        if (session->kind == PathKind::Relay && cur.kind == PathKind::Direct && !cur.inDoubt) {
            keepCurrent = true; // a working direct path beats the relay
        } else if (cur.introOrder > session->introOrder &&
                   !(cur.kind == PathKind::Relay && session->kind == PathKind::Direct)) {
            keepCurrent = true; // an older introduction finished after a newer one
        }
        if (keepCurrent) {
            session->retireAt = now + path::kRetiredGrace;
            peer.retired.push_back(std::move(session));
            return;
        }
    }
    const bool kindChanged = peer.current && peer.current->kind != session->kind;
    if (peer.current) {
        peer.current->retireAt = now + path::kRetiredGrace;
        peer.retired.push_back(std::move(peer.current));
    }
    peer.current = std::move(session);
    peer.nextDirectRecheck = now + path::kDirectRecheck;
    if (peer.outgoing && peer.outgoing->introOrder <= peer.current->introOrder) dropOutgoing(peer);
    const char* kind = pathKindName(peer.current->kind);
    if (!peer.reportedUp || kindChanged) {
        peer.reportedUp = true;
        m_ctx.log().print(LogLevel::Info, "%s path to %s is up between %s.",
                          peer.current->kind == PathKind::Relay ? "Relayed" : "Direct",
                          peer.user.c_str(), pairText(*peer.current).c_str());
        report(peer, true, *peer.current);
    } else {
        m_ctx.log().print(LogLevel::Info,
                          "A newer %s session to %s replaces the old one, "
                          "between %s.",
                          kind, peer.user.c_str(), pairText(*peer.current).c_str());
    }
}

void Peers::pathDown(Peer& peer, const std::string& reason, bool sayBye, TimePoint now) {
    bool hadPath = peer.current != nullptr;
    std::unique_ptr<Session> gone = std::move(peer.current);
    std::string pair = gone ? pairText(*gone) : std::string();
    if (gone && sayBye) sendOn(*gone, proto::encodeEmpty(proto::MessageType::Bye), now);
    for (auto& done : peer.pings.takeAll()) m_ctx.reply(peer.user, kNetwork, "", done.param);
    if (peer.reportedUp) {
        peer.reportedUp = false;
        m_ctx.log().print(LogLevel::Info, "The path to %s between %s is down: %s.",
                          peer.user.c_str(), pair.c_str(), reason.c_str());
        if (gone) report(peer, false, *gone);
    }
    dropSession(gone);
    // Ask for the peer again at once; the ten-second repeat covers the other cases.
    if (peer.isObject && hadPath) sendConnect(peer, true, now);
}

void Peers::verdict(Peer& peer, Attempt& attempt, TimePoint now) {
    if (attempt.verdictGiven || peer.current) return;
    if (now - attempt.started < m_config.p2pTryTime) return;
    std::string relay;
    if (!relayUsable()) {
        relay = relayProblem();
    } else if (!m_relayed) {
        // The allocation may still be on its way; wait a little for it or for its failure.
        if (now - attempt.started < m_config.p2pTryTime + path::kRelayVerdictGrace) return;
        relay = "the relay " + endpointText(m_relay->server()) + " gave no allocation within " +
                std::to_string(static_cast<int>(
                    path::seconds(m_config.p2pTryTime + path::kRelayVerdictGrace))) +
                " s";
    } else {
        if (now - attempt.started < m_config.p2pTryTime + path::kRelayVerdictGrace) return;
        relay = "no relayed pair through " + endpointText(m_relay->server()) + " answered within " +
                std::to_string(static_cast<int>(path::seconds(path::kRelayVerdictGrace))) + " s";
    }
    attempt.verdictGiven = true;
    char text[512];
    std::snprintf(text, sizeof text,
                  "no reply from any of %s's %u direct candidates within "
                  "%.0f s, and %s",
                  peer.user.c_str(), static_cast<unsigned>(attempt.direct.size()),
                  path::seconds(m_config.p2pTryTime), relay.c_str());
    m_ctx.log().print(LogLevel::Warning,
                      "No path to %s: %s. Pings report errors; checks go on "
                      "in the background.",
                      peer.user.c_str(), text);
    if (peer.isObject)
        m_ctx.notify(peer.user, 0, markup::Writer().add("Action", "0").add("Reason", text).take(),
                     peer.user);
}

void Peers::tickPath(Peer& peer, TimePoint now) {
    for (auto& s : peer.retired)
        if (now >= s->retireAt) dropSession(s);
    std::erase(peer.retired, nullptr);

    for (auto& done : peer.pings.expire(now)) m_ctx.reply(peer.user, kTimeout, "", done.param);

    if (!peer.current) return;
    Session& s = *peer.current;
    const bool overdue = (s.awaitingSince != TimePoint{} &&
                          now - s.awaitingSince >= path::kAnswerOverdue) ||
                         now - s.lastHeard >= path::kSilenceOverdue;
    if (overdue && !s.inDoubt) {
        s.inDoubt = true;
        s.doubtSince = now;
        s.nextProbe = now;
        m_ctx.log().print(LogLevel::Debug,
                          "%s has not answered for %.1f s on the path between "
                          "%s; probing it.",
                          peer.user.c_str(), path::seconds(now - s.lastHeard), pairText(s).c_str());
        // If it is our own NAT mapping that moved, the server learns the new one from this, and
        // the next introduction carries it to the peer.
        m_sendToServer(proto::encodeEmpty(proto::MessageType::Keepalive), now);
    }
    if (s.inDoubt) {
        if (now - s.doubtSince >= path::kDownAfterDoubt) {
            char reason[128];
            std::snprintf(reason, sizeof reason, "nothing heard for %.0f s",
                          path::seconds(now - s.lastHeard));
            pathDown(peer, reason, false, now);
            return;
        }
        if (now >= s.nextProbe) {
            // A Ping with seq 0, which no request uses: the peer echoes it like any other.
            sendPing(peer, s, proto::Ping{}, now);
            s.nextProbe = now + path::kProbeGap;
        }
        if (now - s.doubtSince >= path::kRecheckAfter && now >= s.nextRecheck) {
            if (!s.recheckAsked)
                m_ctx.log().print(LogLevel::Info,
                                  "No answer from %s for %.1f s on the path "
                                  "between %s; checking every pair again while that path is "
                                  "kept.",
                                  peer.user.c_str(), path::seconds(now - s.lastHeard),
                                  pairText(s).c_str());
            s.recheckAsked = true;
            s.nextRecheck = now + path::kRecheckRepeat;
            // Both sides may ask: the server introduces a pair once however many ask, and at
            // most once per kIntroRateLimit, so the request is repeated while the doubt lasts.
            sendConnect(peer, true, now);
        }
        return;
    }
    if (peer.isObject && s.kind == PathKind::Relay && now >= peer.nextDirectRecheck) {
        // Direct checks go on in the background: a fresh introduction carries both sides'
        // current endpoints, and its handshake tries direct pairs only.
        peer.nextDirectRecheck = now + path::kDirectRecheck;
        sendConnect(peer, true, now);
    }
    if (now - s.lastSent >= path::kPeerKeepaliveIdle)
        sendOn(s, proto::encodeEmpty(proto::MessageType::PeerKeepalive), now);
}

} // namespace kw::node
