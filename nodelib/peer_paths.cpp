// The path states of docs/protocol.md 9.6 and the timers of a path: which session carries a
// peer's traffic, the up and down reports, keepalives on an idle path, doubt and recovery, the
// move from the relay to a direct pair, and the verdict when no pair at all works.
#include "nodelib/codes.h"
#include "nodelib/markup.h"
#include "nodelib/path_limits.h"
#include "nodelib/peers.h"

#include <algorithm>

namespace kw::node {

const char* pathStateName(PathState state) {
    switch (state) {
    case PathState::Asking: return "asking";
    case PathState::Checking: return "checking";
    case PathState::Up: return "up";
    case PathState::InDoubt: return "in doubt";
    case PathState::Down: return "down";
    }
    return "?";
}

void Peers::setState(Peer& peer, PathState state, TimePoint now) {
    if (peer.state == state) return;
    m_ctx.log().print(LogLevel::Debug, "Path to %s: %s -> %s.", peer.user.c_str(),
                      pathStateName(peer.state), pathStateName(state));
    peer.state = state;
    peer.stateSince = now;
    if (state == PathState::Up) peer.toldNoPath.clear();
    if (state == PathState::InDoubt)
        peer.doubt = Doubt{now, now, now + path::kRecheckAfter, 0, std::nullopt};
}

PathKind Peers::kindOf(const Peer& peer, const Endpoint& addr, Route route) const {
    if (route == Route::Relay) return PathKind::Relay;
    if (peer.outgoing && peer.outgoing->isPeerRelayed(addr)) return PathKind::Relay;
    for (const auto& in : peer.incoming)
        if (in.isPeerRelayed(addr)) return PathKind::Relay;
    return PathKind::Direct;
}

std::string Peers::pairText(const Session& session) const {
    if (session.route == Route::Relay && m_relay.relayed())
        return "this node's relayed address " + endpointText(*m_relay.relayed()) + " and " +
               endpointText(session.addr);
    if (session.kind == PathKind::Relay)
        return "this node and the peer's relayed address " + endpointText(session.addr);
    return "this node and " + endpointText(session.addr);
}

void Peers::sendTo(const Endpoint& to, Route route, proto::ByteView datagram, TimePoint now) {
    if (route == Route::Relay) {
        m_relay.sendTo(to, datagram, now);
        return;
    }
    m_ctx.sendTo(to, datagram);
}

TimePoint Peers::sendOn(Session& session, const proto::Bytes& payload, TimePoint now,
                        bool stampDeparture) {
    // Counted as sent even when it cannot be sealed (its counters are used up), so that the
    // keepalive timer does not ask for it again at once.
    session.lastSent = now;
    proto::Bytes datagram;
    if (!session.transport->seal(payload, datagram)) return stampDeparture ? m_ctx.clockNow() : now;
    if (stampDeparture && session.route == Route::Direct)
        return m_ctx.sendStamped(session.addr, datagram);
    // Through the relay the datagram is wrapped first; the clock right before is the stamp.
    const TimePoint left = stampDeparture ? m_ctx.clockNow() : now;
    sendTo(session.addr, session.route, datagram, now);
    return left;
}

Endpoint Peers::reportedAddr(const Session& session) const {
    if (session.route == Route::Relay && m_relay.relayed()) return *m_relay.relayed();
    return session.addr;
}

void Peers::report(const Peer& peer, bool up, const Session& session, const std::string& reason) {
    markup::Writer data;
    data.add("Action", up ? "1" : "0")
        .add("Path", pathKindName(session.kind))
        .add("Addr", endpointText(reportedAddr(session)));
    if (!reason.empty()) data.add("Reason", reason);
    m_ctx.notify(peer.user, 0, data.take(), peer.user);
}

void Peers::heard(Peer& peer, Session& session, const Endpoint& from, Route route, TimePoint now) {
    session.lastHeard = now;
    session.unansweredSince.reset();
    session.unconfirmed.reset();
    if (peer.state == PathState::InDoubt && peer.sessions.current() == &session) {
        setState(peer, PathState::Up, now);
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
        const bool wasRelayed = session.kind == PathKind::Relay;
        session.kind = kind;
        if (peer.sessions.current() == &session && peer.state != PathState::Down)
            report(peer, true, session);
        // Off the relay onto a direct pair (the birthday case, 9.11): answered at once, so that
        // the peer's session moves too rather than on our next ping or keepalive.
        if (wasRelayed && kind == PathKind::Direct)
            sendOn(session, proto::encodeEmpty(proto::MessageType::PeerKeepalive), now);
    }
}

void Peers::promote(Peer& peer, std::unique_ptr<Session> session, TimePoint now) {
    // The server said the peer went offline and now it has a session of a newer introduction:
    // it logged in again (a new process, a new node), which ends the old path as a replacement
    // does, reported, before the new one is.
    if (peer.state == PathState::InDoubt && peer.doubt.offlineSince &&
        session->introOrder > peer.sessions.current()->introOrder)
        pathDown(peer, "the server says " + peer.user + " went offline, and it came back", false,
                 now, false);
    if (const Session* cur = peer.sessions.current()) {
        bool keepCurrent = false;
        if (session->kind == PathKind::Relay && cur->kind == PathKind::Direct &&
            peer.state != PathState::InDoubt) {
            keepCurrent = true; // a working direct path beats the relay
        } else if (cur->introOrder > session->introOrder &&
                   !(cur->kind == PathKind::Relay && session->kind == PathKind::Direct)) {
            keepCurrent = true; // an older introduction finished after a newer one
        }
        if (keepCurrent) {
            peer.sessions.retire(std::move(session), now);
            return;
        }
    }
    const bool wasUp = peer.state == PathState::Up || peer.state == PathState::InDoubt;
    const Session* old = peer.sessions.current();
    const bool kindChanged = old && old->kind != session->kind;
    peer.sessions.makeCurrent(std::move(session), now);
    Session& cur = *peer.sessions.current();
    peer.rechecks.relayed(now);
    if (peer.outgoing && peer.outgoing->introOrder <= cur.introOrder) peer.outgoing.reset();
    setState(peer, PathState::Up, now);
    if (!wasUp || kindChanged) {
        m_ctx.log().print(LogLevel::Info, "%s path to %s is up between %s.",
                          cur.kind == PathKind::Relay ? "Relayed" : "Direct", peer.user.c_str(),
                          pairText(cur).c_str());
        report(peer, true, cur);
    } else {
        m_ctx.log().print(LogLevel::Info,
                          "A newer %s session to %s replaces the old one, between %s.",
                          pathKindName(cur.kind), peer.user.c_str(), pairText(cur).c_str());
    }
}

void Peers::pathDown(Peer& peer, const std::string& reason, bool sayBye, TimePoint now,
                     bool askAgain) {
    const bool wasUp = peer.state == PathState::Up || peer.state == PathState::InDoubt;
    std::unique_ptr<Session> gone = peer.sessions.takeCurrent();
    if (gone && sayBye) sendOn(*gone, proto::encodeEmpty(proto::MessageType::Bye), now);
    for (auto& done : peer.pings.takeAll()) m_ctx.reply(peer.user, kNetwork, "", done.param);
    setState(peer, PathState::Down, now);
    if (wasUp && gone) {
        m_ctx.log().print(LogLevel::Info, "The path to %s between %s is down: %s.",
                          peer.user.c_str(), pairText(*gone).c_str(), reason.c_str());
        report(peer, false, *gone, reason);
    }
    // Ask for the peer again at once; the ten-second repeat covers the other cases.
    if (askAgain && peer.isObject && gone) sendConnect(peer, true, now);
}

std::string Peers::familyGap(const Attempt& attempt) const {
    // The relay bridges IPv4 and IPv6 only where one side's allocation holds a relayed address
    // of the other's family, or the peer offered one of ours; where neither holds, say so.
    const bool peerOffersOurs = std::any_of(attempt.peerRelayed.begin(), attempt.peerRelayed.end(),
                                            [&](const Endpoint& ep) {
                                                return ep.address().is_v6() ==
                                                       m_relay.relayed()->address().is_v6();
                                            });
    const bool weReach = !attempt.observed || m_relay.reachesFamily(attempt.observed->address());
    if (peerOffersOurs || weReach) return {};
    const bool v6 = attempt.observed->address().is_v6();
    const std::string problem = m_relay.familyProblem();
    return std::string(": the peer is on ") + (v6 ? "IPv6" : "IPv4") + " and the relay " +
           m_relay.serverText() + " gives this node no " + (v6 ? "IPv6" : "IPv4") +
           " relayed address" + (problem.empty() ? "" : " (" + problem + ")") +
           ", nor did the peer offer one of this node's family";
}

void Peers::verdict(Peer& peer, Attempt& attempt) {
    std::string relay;
    const Duration waited = m_config.p2pTryTime + path::kRelayVerdictGrace;
    switch (m_relay.state()) {
    case RelayState::Resolving:
    case RelayState::Allocating:
        relay = "the relay " + m_relay.serverText() + " gave no allocation within " +
                std::to_string(static_cast<int>(path::seconds(waited))) + " s";
        break;
    case RelayState::Ready:
        relay = "no relayed pair through " + m_relay.serverText() + " answered within " +
                std::to_string(static_cast<int>(path::seconds(path::kRelayVerdictGrace))) + " s";
        relay += familyGap(attempt);
        break;
    case RelayState::None:
    case RelayState::Failed: relay = m_relay.problem(); break;
    }
    attempt.phase = CheckPhase::NoPath;
    char text[512];
    std::snprintf(text, sizeof text,
                  "no reply from any of %s's %u direct candidates within %.0f s, and %s",
                  peer.user.c_str(), static_cast<unsigned>(attempt.direct.size()),
                  path::seconds(m_config.p2pTryTime), relay.c_str());
    if (peer.toldNoPath == text) return; // several introductions, one cause
    peer.toldNoPath = text;
    m_ctx.log().print(LogLevel::Warning,
                      "No path to %s: %s. Pings report errors; checks go on in the background.",
                      peer.user.c_str(), text);
    if (peer.isObject)
        m_ctx.notify(peer.user, 0, markup::Writer().add("Action", "0").add("Reason", text).take(),
                     peer.user);
}

namespace {

// When an up path's answer is overdue: a Pong kAnswerOverdue late, or silence past the peer's
// keepalive interval.
TimePoint overdueAt(const Session& s) {
    TimePoint at = s.lastHeard + path::kSilenceOverdue;
    if (s.unansweredSince) at = std::min(at, *s.unansweredSince + path::kAnswerOverdue);
    return at;
}

} // namespace

std::optional<TimePoint> Peers::pathDeadline(const Peer& peer) const {
    Earliest next;
    next.consider(peer.pings.nextDeadline());
    const Session* s = peer.sessions.current();
    if (!s) return next.at();
    if (peer.state == PathState::InDoubt) {
        next.consider(peer.doubt.since + path::kDownAfterDoubt);
        if (peer.doubt.offlineSince) next.consider(*peer.doubt.offlineSince + path::kOfflineProof);
        next.consider(peer.doubt.nextProbe);
        if (peer.isObject) next.consider(peer.doubt.nextRecheck);
        return next.at();
    }
    next.consider(overdueAt(*s));
    if (s->unconfirmed) next.consider(s->unconfirmed->next());
    if (peer.isObject && s->kind == PathKind::Relay) next.consider(peer.rechecks.next());
    next.consider(s->lastSent + path::kPeerKeepaliveIdle);
    return next.at();
}

void Peers::pathTimer(Peer& peer, TimePoint now) {
    for (auto& done : peer.pings.expire(now)) m_ctx.reply(peer.user, kTimeout, "", done.param);

    Session* current = peer.sessions.current();
    if (!current) return;
    Session& s = *current;
    if (peer.state == PathState::Up && now >= overdueAt(s)) {
        setState(peer, PathState::InDoubt, now);
        m_ctx.log().print(LogLevel::Debug,
                          "%s has not answered for %.1f s on the path between %s; probing it.",
                          peer.user.c_str(), path::seconds(now - s.lastHeard), pairText(s).c_str());
        // If it is our own NAT mapping that moved, the server learns the new one from this, and
        // the next introduction carries it to the peer.
        m_sendToServer(proto::encodeEmpty(proto::MessageType::Keepalive), now);
        // Through our allocation: the relay may have lost it (a restart, a moved mapping), which
        // a Refresh finds out at once (a 437, and then a new allocation).
        if (s.route == Route::Relay) m_relay.probe(now);
    }
    if (peer.state == PathState::InDoubt) {
        Doubt& d = peer.doubt;
        if (d.offlineSince && now - *d.offlineSince >= path::kOfflineProof) {
            char reason[192];
            std::snprintf(reason, sizeof reason,
                          "the server says %s went offline, and the path did not answer "
                          "within %.0f s",
                          peer.user.c_str(), path::seconds(path::kOfflineProof));
            pathDown(peer, reason, false, now);
            return;
        }
        if (now - d.since >= path::kDownAfterDoubt) {
            char reason[128];
            std::snprintf(reason, sizeof reason, "nothing heard for %.0f s",
                          path::seconds(now - s.lastHeard));
            pathDown(peer, reason, false, now);
            return;
        }
        if (now >= d.nextProbe) {
            // A Ping with seq 0, which no request uses: the peer echoes it like any other.
            sendPing(s, proto::Ping{}, now);
            d.nextProbe = now + path::kProbeGap;
        }
        if (peer.isObject && now >= d.nextRecheck) {
            if (d.rechecks++ == 0)
                m_ctx.log().print(LogLevel::Info,
                                  "No answer from %s for %.1f s on the path between %s; checking "
                                  "every pair again while that path is kept.",
                                  peer.user.c_str(), path::seconds(now - s.lastHeard),
                                  pairText(s).c_str());
            d.nextRecheck = now + path::kRecheckRepeat;
            // Both sides may ask: the server introduces a pair once however many ask, and at
            // most once per kIntroRateLimit, so the request is repeated while the doubt lasts.
            sendConnect(peer, true, now);
        }
        return;
    }
    if (s.unconfirmed && s.unconfirmed->due(now)) {
        if (now - s.created < path::kCheckLifetime) {
            sendOn(s, proto::encodeEmpty(proto::MessageType::PeerKeepalive), now);
            s.unconfirmed->advance(now);
        } else {
            s.unconfirmed.reset(); // the peer's silence is for the doubt to judge
        }
    }
    if (auto due = peer.rechecks.next();
        peer.isObject && s.kind == PathKind::Relay && due && now >= *due) {
        // Direct checks go on in the background, less and less often: a fresh introduction
        // carries both sides' current endpoints, and its handshake tries direct pairs only.
        peer.rechecks.asked(now);
        sendConnect(peer, true, now);
    }
    if (now - s.lastSent >= path::kPeerKeepaliveIdle)
        sendOn(s, proto::encodeEmpty(proto::MessageType::PeerKeepalive), now);
}

} // namespace kw::node
