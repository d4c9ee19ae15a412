// The server's event loops (server/loop.h): what each loop does with the datagrams it
// receives, and how sessions, sends and answers pass between a loop and the home loop.
#include "server/server.h"

#include <algorithm>

namespace kw::server {

void Server::startLoops() {
    for (auto& loop : m_loops)
        loop->start([this](Loop& l, proto::ByteView datagram, const udp::endpoint& from) {
            onDatagram(l, datagram, from);
        });
}

void Server::stopLoops() {
    // The others first: they may still hand work to loop 0's mailbox until they stop.
    for (std::size_t i = m_loops.size(); i-- > 0;) m_loops[i]->stop();
}

DropCounters Server::droppedAll() const {
    DropCounters all = m_dropped;
    for (const auto& loop : m_loops)
        for (std::size_t i = 0; i < static_cast<std::size_t>(DropReason::Count); ++i)
            all.add(static_cast<DropReason>(i), loop->dropped(static_cast<DropReason>(i)));
    return all;
}

std::uint32_t Server::loopIndex(std::size_t loop) const {
    for (;;) {
        std::uint32_t index = 0;
        proto::randomBytes({reinterpret_cast<std::uint8_t*>(&index), sizeof index});
        if (m_loopBits) {
            const std::uint32_t low = (std::uint32_t{1} << (32 - m_loopBits)) - 1;
            index = (index & low) | static_cast<std::uint32_t>(loop) << (32 - m_loopBits);
        }
        if (index != 0) return index;
    }
}

Session* Server::findOwned(Loop& loop, std::uint32_t index) {
    // Loop 0 runs on the home thread and reads the home table itself.
    return loop.number() == 0 ? m_sessions.find(index) : loop.owned().find(index);
}

void Server::onDatagram(Loop& loop, proto::ByteView datagram, const udp::endpoint& from) {
    if (datagram.size() > proto::kMaxDatagram) return loop.drop(DropReason::Oversized);
    const auto type = proto::packetType(datagram);
    if (!type) return loop.drop(DropReason::Malformed);
    switch (*type) {
    case proto::PacketType::ServerInit: return onServerInit(loop, datagram, from);
    case proto::PacketType::Data: return onData(loop, datagram, from);
    default: return loop.drop(DropReason::UnexpectedType);
    }
}

void Server::settleOn(std::size_t loop, const udp::endpoint& from) {
    Loop& l = *m_loops[loop];
    l.post([&l, from] { l.settled(from); });
}

void Server::hintUnknown(Loop& loop, std::uint32_t index, const udp::endpoint& from,
                         std::uint32_t stream) {
    if (!stream) return loop.hintSessionUnknown(index, from);
    // Over the connection: its peer is proven, and the hint is smaller than what it sent.
    toHome(loop, [this, index, from, stream] {
        sendDatagram(proto::buildSessionUnknown(index), from, stream);
    });
}

void Server::onData(Loop& loop, proto::ByteView datagram, const udp::endpoint& from, Loop* origin,
                    std::uint32_t stream) {
    const auto index = proto::receiverIndex(datagram);
    if (!index) return loop.drop(DropReason::UnknownSession);
    const std::size_t owner = loopOf(*index);
    if (!stream && owner != loop.number() && owner < m_loops.size()) {
        // The kernel hashed this source to another socket than the handshake's (its NAT gave
        // it a new port, say): the session's own loop decrypts it.
        Loop& target = *m_loops[owner];
        if (!target.takeHandoff()) return loop.drop(DropReason::HandoffLimit);
        loop.awaiting(from);
        target.post(
            [this, &target, &loop, bytes = proto::Bytes(datagram.begin(), datagram.end()), from] {
                target.handoffDone();
                onData(target, bytes, from, &loop);
                settleOn(loop.number(), from);
            });
        return;
    }
    Session* session = owner == loop.number() ? findOwned(loop, *index) : nullptr;
    if (!session) {
        loop.drop(DropReason::UnknownSession);
        // From the socket it came to, in its order.
        if (origin)
            return origin->post(
                [origin, index = *index, from] { origin->hintSessionUnknown(index, from); });
        return hintUnknown(loop, *index, from, stream);
    }
    proto::Bytes payload;
    if (!session->transport.open(datagram, payload)) return loop.drop(DropReason::Unauthenticated);
    const auto now = m_now();
    // The one message that most sessions send for most of their life is answered here; all
    // else, and anything that is not plainly that, is the home loop's. A session on a stream
    // is answered over it, from the home loop, where the connections are.
    if (!stream && session->fastKeepalive && session->replyStream == 0 &&
        session->replyTo == from && proto::messageType(payload) == proto::MessageType::Keepalive &&
        payload.size() == 1 && !SessionTable::pastLifetime(*session, now)) {
        session->lastHeard = now;
        proto::Bytes datagramOut;
        if (session->transport.seal(proto::encodeEmpty(proto::MessageType::KeepaliveAck),
                                    datagramOut))
            loop.sendRaw(datagramOut, session->replyTo);
        return;
    }
    // A stream's frames arrive in order on one connection: nothing to hold on a socket.
    const bool hold = loop.number() != 0 && !stream;
    if (hold) loop.awaiting(from);
    toHome(loop, [this, n = loop.number(), hold, index = *index, payload = std::move(payload), from,
                  size = datagram.size(), stream] {
        onHomeData(index, payload, from, size, stream);
        publishHalfOpen();
        if (hold) settleOn(n, from); // loop 0 did it in place
    });
}

void Server::onServerInitOnLoop(Loop& loop, const proto::ServerInitInfo& init,
                                const udp::endpoint& from, std::uint32_t stream) {
    // The key work first, here, then the home loop checks the limits and takes the session.
    // A source past its limits thus costs this loop a key exchange per proven ServerInit
    // (the cookie comes first), where one loop refuses it before any.
    KeyWork work{from, init, loopIndex(loop.number()), std::nullopt, {}, stream};
    doKeyWork(work);
    const bool hold = loop.number() != 0 && !stream;
    if (hold) loop.awaiting(from);
    m_handshakesToHome.fetch_add(1, std::memory_order_relaxed);
    toHome(loop, [this, n = loop.number(), hold, work = std::move(work)]() mutable {
        homeHandshake(work);
        // The session in the count before the handshake leaves the other: a loop that reads
        // this one first (acquire) never sees it in neither, though its answer is out.
        publishHalfOpen();
        m_handshakesToHome.fetch_sub(1, std::memory_order_release);
        if (hold) settleOn(n, work.from);
    });
}

void Server::publishHalfOpen() {
    if (m_loops.size() > 1)
        m_halfOpenShared.store(m_sessions.halfOpen(), std::memory_order_relaxed);
}

void Server::sendFromOwner(Loop& loop, const proto::Bytes& datagram, const udp::endpoint& to,
                           std::uint32_t stream) {
    if (!stream) return loop.sendRaw(datagram, to);
    toHome(loop, [this, datagram, to, stream] { sendDatagram(datagram, to, stream); });
}

void Server::homeHandshake(KeyWork& work) {
    if (m_stopping) return;
    if (!work.handshake) return drop(DropReason::Malformed);
    if (Session* again = m_sessions.findRetransmitted(work.from, work.init.senderIndex,
                                                      work.init.ephemeral)) {
        // Through the session's loop, after the answer that it sent first.
        return toOwner(again->index,
                       [this, index = again->index, response = again->login->serverResponse,
                        to = work.from, stream = work.stream] {
                           sendFromOwner(*m_loops[loopOf(index)], response, to, stream);
                       });
    }
    if (const auto refusal = admit(work.from, sourceKey(work.from));
        refusal != SessionTable::Refusal::None)
        return refused(refusal, work.from);
    if (m_sessions.find(work.index)) return drop(DropReason::InFlight); // 2^-26 or less
    completeHandshake(work);
}

SessionTable::Refusal Server::admit(const udp::endpoint& from, const std::string& source) {
    // Handshakes in flight count as the half-open sessions they are about to become.
    m_sessions.dropExpiredHalfOpen(from, m_now());
    const auto admits = [&] {
        return m_sessions.admits(from, m_pending.size(), m_pending.fromSource(source));
    };
    auto refusal = admits();
    // A full table gives up a session whose login was refused before it refuses a handshake;
    // then, as does a full share of half-open sessions, a random half-open one (sessions.h).
    if (refusal == SessionTable::Refusal::SessionLimit && m_sessions.evictFinished())
        refusal = admits();
    if ((refusal == SessionTable::Refusal::SessionLimit ||
         refusal == SessionTable::Refusal::HalfOpenFull) &&
        m_sessions.evictHalfOpen(m_sessions.halfOpenFrom(from) + m_pending.fromSource(source))) {
        drop(DropReason::HalfOpenEvicted);
        refusal = admits();
    }
    return refusal;
}

void Server::adopt(Session& session, const proto::Bytes& response) {
    // The view first, then the answer: the node's next datagram finds its session.
    toOwner(session.index,
            [this, s = &session, response, to = session.address, stream = session.stream] {
                Loop& loop = *m_loops[loopOf(s->index)];
                if (loop.number() != 0) loop.owned().insert(s->index, s);
                sendFromOwner(loop, response, to, stream);
            });
}

void Server::retire(std::unique_ptr<Session> session) {
    if (loopOf(session->index) == 0) return; // destroyed here
    // Its loop may be decrypting for it: it lets go, then destroys it.
    const std::uint32_t index = session->index;
    toOwner(index, [this, index, s = std::move(session)]() mutable {
        m_loops[loopOf(index)]->owned().erase(index);
        s.reset();
    });
}

void Server::moveReplies(Session& session, const udp::endpoint& to, std::uint32_t stream) {
    toOwner(session.index, [this, index = session.index, to, stream] {
        Loop& loop = *m_loops[loopOf(index)];
        if (Session* s = findOwned(loop, index)) {
            s->replyTo = to;
            s->replyStream = stream;
        }
    });
}

} // namespace kw::server
