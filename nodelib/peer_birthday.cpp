// The birthday case on a relayed path (birthday.h): who plays which part, the opener's spare
// sockets and the prober's paced probes, and what is kept when they meet. Every datagram is a
// PeerKeepalive sealed on the relayed session, so only the peer can read one, and the first
// that arrives directly moves the session to that pair (Peers::heard), reported as a direct
// path; the relay carries the traffic until then.
#include "nodelib/path_limits.h"
#include "nodelib/peers.h"

namespace kw::node {

BirthdayRole Peers::birthdayRoleFor(const Peer& peer) const {
    if (!m_config.birthday.enabled || !peer.seenAt || !peer.seenAt->address().is_v4())
        return BirthdayRole::None;
    // Behind one NAT the pair has its LAN candidates; the birthday is for two NATs.
    if (m_ownSeenAt && m_ownSeenAt->address() == peer.seenAt->address()) return BirthdayRole::None;
    auto it = m_peerNat.find(peer.user);
    if (it == m_peerNat.end()) return BirthdayRole::None;
    return birthdayRole(m_ownNat, it->second);
}

std::optional<proto::Bytes> Peers::sealedKeepalive(Session& session) {
    proto::Bytes datagram;
    if (!session.transport->seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive), datagram))
        return std::nullopt;
    return datagram;
}

void Peers::startBirthday(Peer& peer, Session& session, TimePoint now) {
    Birthday& b = peer.birthday;
    const Endpoint target = *peer.seenAt;
    const auto range = static_cast<unsigned>(m_config.birthday.lastPort) -
                       m_config.birthday.firstPort + 1;
    if (birthdayRoleFor(peer) == BirthdayRole::Opener) {
        const unsigned n = m_ctx.openSpares(path::kBirthdaySpares);
        b.open(target, now);
        if (n == 0) {
            m_ctx.log().print(LogLevel::Info,
                              "No spare sockets for the birthday case with %s (another peer's "
                              "attempt holds them); the path stays relayed.",
                              peer.user.c_str());
            b.end();
            return;
        }
        m_sparesFor = peer.user;
        for (unsigned i = 0; i < n; ++i)
            if (auto datagram = sealedKeepalive(session)) m_ctx.sendFromSpare(i, target, *datagram);
        m_ctx.log().print(LogLevel::Info,
                          "This node's NAT maps each destination anew and %s's keeps one port: "
                          "%u spare sockets each sent one datagram to %s, for its probes to "
                          "meet within %.0f s (%.0f %% if it probes %u of %u ports); the relay "
                          "carries the path meanwhile.",
                          peer.user.c_str(), n, endpointText(target).c_str(),
                          path::seconds(path::kBirthdayWindow),
                          birthdayChancePercent(n, path::kBirthdayProbes, 64512),
                          path::kBirthdayProbes, 64512u);
        return;
    }
    b.probe(target, m_config.birthday, now);
    m_ctx.log().print(LogLevel::Info,
                      "%s's NAT maps each destination anew and this node's keeps one port: "
                      "probing %u random ports of %s (of %u from %u) at %u a second, toward its "
                      "spare sockets; the relay carries the path meanwhile.",
                      peer.user.c_str(), std::min(path::kBirthdayProbes, range),
                      target.address().to_string().c_str(), range,
                      static_cast<unsigned>(m_config.birthday.firstPort),
                      path::kBirthdayProbesPerSecond);
}

void Peers::endBirthday(Peer& peer) {
    if (m_sparesFor == peer.user) {
        m_ctx.closeSpares(std::nullopt);
        m_sparesFor.clear();
    }
    if (peer.birthday.state() != Birthday::State::Idle) peer.birthday.end();
}

void Peers::birthdayTimer(Peer& peer, TimePoint now) {
    Birthday& b = peer.birthday;
    Session* s = peer.sessions.current();
    const bool direct = s && s->kind == PathKind::Direct && s->route == Route::Direct;
    switch (b.state()) {
    case Birthday::State::Idle:
        if (auto due = birthdayDeadline(peer); due && now >= *due) startBirthday(peer, *s, now);
        break;
    case Birthday::State::Opening:
        if (now < b.until()) break;
        if (direct && s->addr == b.target()) {
            // The others close now that no probe is still on its way; the peer's session went
            // to the spare that it heard last, which is the one that the node answers from.
            m_ctx.closeSpares(s->addr);
            b.keep();
            m_ctx.log().print(LogLevel::Info,
                              "The birthday case met: the direct path to %s stays on the spare "
                              "socket that met; the other spares are closed.",
                              peer.user.c_str());
        } else {
            endBirthday(peer);
            m_ctx.log().print(LogLevel::Info,
                              "No probe of %s met a spare socket within %.0f s; they are closed "
                              "and the path stays relayed.",
                              peer.user.c_str(), path::seconds(path::kBirthdayWindow));
        }
        break;
    case Birthday::State::Probing:
        if (direct) {
            m_ctx.log().print(LogLevel::Info,
                              "The birthday case met: %s answers directly at %s after %u probes "
                              "in %.2f s.",
                              peer.user.c_str(), endpointText(s->addr).c_str(),
                              static_cast<unsigned>(b.sent()), path::seconds(now - b.started()));
            b.end();
            break;
        }
        if (!s || now >= b.until()) {
            m_ctx.log().print(LogLevel::Info,
                              "%u probes to %s met none of its spare sockets; the path stays "
                              "relayed.",
                              static_cast<unsigned>(b.sent()), peer.user.c_str());
            b.end();
            break;
        }
        for (std::uint16_t port : b.dueProbes(now)) {
            auto datagram = sealedKeepalive(*s);
            if (!datagram) break;
            m_ctx.sendTo(Endpoint(b.target().address(), port), *datagram);
        }
        break;
    case Birthday::State::Kept:
        if (!direct || s->addr != b.target()) endBirthday(peer);
        break;
    }
}

std::optional<TimePoint> Peers::birthdayDeadline(const Peer& peer) const {
    const Birthday& b = peer.birthday;
    switch (b.state()) {
    case Birthday::State::Idle: {
        // Played on a relayed path that is up: relay first, direct when it meets.
        const Session* s = peer.sessions.current();
        if (!s || s->kind != PathKind::Relay || peer.state != PathState::Up) return std::nullopt;
        if (birthdayRoleFor(peer) == BirthdayRole::None) return std::nullopt;
        if (b.lastPlayed()) return *b.lastPlayed() + path::kBirthdayRetry;
        return peer.stateSince;
    }
    case Birthday::State::Opening: return b.until();
    case Birthday::State::Probing: {
        Earliest next;
        next.consider(b.until());
        next.consider(b.nextProbe());
        return next.at();
    }
    case Birthday::State::Kept: return std::nullopt;
    }
    return std::nullopt;
}

} // namespace kw::node
