// The ping and the messages on a peer session: the application's ping (method 50), the echo
// (answered here, on the I/O thread, so a sleeping handler never inflates an RTT), Pong,
// keepalive and Bye.
#include "nodelib/codes.h"
#include "nodelib/peers.h"

namespace kw::node {

void Peers::ping(const std::string& user, const PingRequest& request, const std::string& param,
                 TimePoint now) {
    const TimePoint entered = m_ctx.clockNow();
    Peer* peer = find(user);
    if (!peer || !peer->isObject) {
        m_ctx.reply(user, kBadObject, "", param);
        return;
    }
    Session* session = peer->sessions.current();
    if (!session) {
        m_ctx.reply(user, kNetwork, "", param);
        return;
    }
    proto::Ping p;
    p.seq = peer->pings.nextSeq();
    p.padding = static_cast<std::uint16_t>(request.size);
    // Stamped when the system sent it and the Pong when the system received it (udp_stamps.h):
    // the RTT holds neither side's wake-up, queueing, cipher work or system-call overhead.
    const TimePoint sentAt = now + (sendPing(*session, p, now) - entered);
    peer->pings.add(p.seq, param, sentAt, now + std::chrono::milliseconds(request.timeoutMs));
}

TimePoint Peers::sendPing(Session& session, const proto::Ping& ping, TimePoint now) {
    if (!session.unansweredSince) session.unansweredSince = now;
    return sendOn(session, proto::encode(ping), now, true);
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
    case proto::MessageType::PeerKeepalive: return;
    case proto::MessageType::Bye:
        if (peer.sessions.current() == &session) {
            pathDown(peer, peer.user + " closed the path", false, now);
        } else {
            peer.sessions.dropRetired(session.index.index());
        }
        return;
    default: return;
    }
}

} // namespace kw::node
