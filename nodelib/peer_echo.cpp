// The messages on a peer session: the ping echo (answered here, on the I/O thread, so a
// sleeping handler never inflates an RTT), Pong, keepalive and Bye.
#include "nodelib/codes.h"
#include "nodelib/peers.h"

#include <algorithm>

namespace kw::node {

void Peers::sendPing(Peer& peer, Session& session, const proto::Ping& ping, TimePoint now) {
    (void)peer;
    if (session.awaitingSince == TimePoint{}) session.awaitingSince = now;
    sendOn(session, proto::encode(ping), now);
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
            std::erase(peer.retired, nullptr);
        }
        return;
    default:
        return;
    }
}

} // namespace kw::node
