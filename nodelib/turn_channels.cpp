/*
 * Carries peer traffic through the relay's allocation, with permissions held per IP address and
 * channels per endpoint. permit() registers a peer and asks for its permission; the answer flushes
 * what sendTo() queued and then requests a channel. Until that channel is bound, or if it is
 * refused, data travels in Send indications. Incoming data arrives as a Data indication or a
 * channel frame, and both end in deliver(). The state is cleared with the allocation, so the owner
 * has to permit its peers again after a stop or failure.
 */
#include "nodelib/turn_client_impl.h"

#include <algorithm>

namespace kw::node {
namespace stun = proto::stun;
using namespace turn;

// An IPv4 address takes only the first 4 bytes of out.ip, an IPv6 one the full array; fromStun()
// reads the same layout back.
stun::Address turn::toStun(const Endpoint& endpoint) {
    const Endpoint ep = canonical(endpoint);
    stun::Address out;
    out.port = ep.port();
    if (ep.address().is_v4()) {
        const auto b = ep.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.ip.begin());
    } else {
        out.v6 = true;
        const auto b = ep.address().to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out.ip.begin());
    }
    return out;
}

Endpoint turn::fromStun(const stun::Address& a) {
    if (!a.v6) {
        asio::ip::address_v4::bytes_type b{};
        std::copy(a.ip.begin(), a.ip.begin() + 4, b.begin());
        return Endpoint(asio::ip::address_v4(b), a.port);
    }
    asio::ip::address_v6::bytes_type b{};
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    return canonical(Endpoint(asio::ip::address_v6(b), a.port));
}

void TurnClient::Impl::onPermissionAnswer(const Transaction& t, const std::string* refusal,
                                          TimePoint now) {
    const auto ip = t.peer.address();
    if (refusal != nullptr) {
        ctx.log().print(LogLevel::Warning,
                        "The relay %s refused a permission for %s (%s); "
                        "traffic to that address cannot go through it.",
                        serverText().c_str(), ip.to_string().c_str(), refusal->c_str());
        // The refusal sticks: permit() asks no more and sendTo() returns false for this address,
        // until forget() drops its last peer or the allocation ends. A granted permission whose
        // refresh is refused ends up here too.
        permissions[ip] = Permission{false, false, true, {}};
        for (auto& [peer, channel] : channels)
            if (peer.address() == ip) channel.queued.clear();
        return;
    }
    auto& p = permissions[ip];
    p.granted = true;
    p.inFlight = false;
    p.refreshAt = now + kPermissionRefresh;
    // One permission covers every port of the address, so each peer there is flushed, including
    // those permitted while the request was in flight.
    for (auto& [peer, channel] : channels)
        if (peer.address() == ip) onPermitted(peer, channel, now);
}

void TurnClient::Impl::onChannelAnswer(const Transaction& t, const std::string* refusal,
                                       TimePoint now) {
    auto c = channels.find(t.peer);
    if (c == channels.end()) return;
    c->second.inFlight = false;
    if (refusal != nullptr) {
        c->second.bound = false;
        // With number 0, onPermitted() does not ask for a channel again when the permission is
        // next refreshed.
        c->second.number = 0; // Send indications from now on
        ctx.log().print(LogLevel::Info,
                        "The relay %s refused a channel to %s (%s); "
                        "using Send indications instead.",
                        serverText().c_str(), endpointText(t.peer).c_str(), refusal->c_str());
        return;
    }
    c->second.bound = true;
    c->second.refreshAt = now + kChannelRefresh;
}

// Both kinds stay usable while their refresh is in flight, since granted and bound are left set;
// only a refusal clears them.
void TurnClient::Impl::refreshPeers(TimePoint now) {
    for (auto& [ip, p] : permissions)
        if (p.granted && !p.inFlight && now >= p.refreshAt) {
            askPermission(ip, now);
            p.refreshAt = now + kPermissionRefresh; // next try if this one goes unanswered
        }
    for (auto& [peer, channel] : channels)
        if (channel.bound && !channel.inFlight && now >= channel.refreshAt) {
            channel.inFlight = request(Kind::ChannelBind, peer, now);
            channel.refreshAt = now + kChannelRefresh;
        }
}

bool TurnClient::Impl::reaches(const asio::ip::address& ip) const {
    const bool v6 = ip.is_v6();
    return (relayed && relayed->address().is_v6() == v6) ||
           (relayedOther && relayedOther->address().is_v6() == v6);
}

void TurnClient::Impl::askPermission(const asio::ip::address& ip, TimePoint now) {
    // The map key has no port but the request needs an endpoint, so any registered peer at this
    // address will do.
    auto c = std::find_if(channels.begin(), channels.end(),
                          [&](const auto& entry) { return entry.first.address() == ip; });
    if (c == channels.end()) return;
    if (!reaches(ip)) {
        // The relay would answer 443 Peer Address Family Mismatch (RFC 8656 section 9.1).
        const std::string why = std::string("the allocation has no ") +
                                (ip.is_v6() ? "IPv6" : "IPv4") + " relayed address" +
                                (familyProblem.empty() ? "" : ": " + familyProblem);
        // A made-up transaction sends this case down the same path as a refusal from the relay;
        // onPermissionAnswer() reads only its peer.
        Transaction refused{};
        refused.kind = Kind::CreatePermission;
        refused.peer = c->first;
        onPermissionAnswer(refused, &why, now);
        return;
    }
    // The mark stops a second request for the same address: permit() for port 6000 while port 5000
    // is waiting just registers the peer. If nothing could be sent it is taken back, so that a
    // later permit() can try again.
    permissions[ip].inFlight = true;
    if (!request(Kind::CreatePermission, c->first, now)) permissions[ip].inFlight = false;
}

void TurnClient::Impl::onPermitted(const Endpoint& peer, Channel& channel, TimePoint now) {
    // Queued datagrams go out as Send indications; a channel is bound after the
    // permission, so the first datagrams never wait for it.
    while (!channel.queued.empty()) {
        sendIndication(peer, channel.queued.front());
        channel.queued.pop_front();
    }
    // This also runs after each permission refresh, so a channel that is bound, being bound or
    // without a number is skipped.
    if (channel.number != 0 && !channel.bound && !channel.inFlight) {
        channel.inFlight = true;
        if (!request(Kind::ChannelBind, peer, now)) channel.inFlight = false;
    }
}

// Indications get no answer: nothing goes into pending, and a lost one is not sent again.
void TurnClient::Impl::sendIndication(const Endpoint& peer, proto::ByteView data) {
    auto m = stun::Message::make(stun::Method::Send, stun::Class::Indication);
    if (!m) return;
    m->addXorAddress(stun::attr::XorPeerAddress, toStun(peer));
    m->addBytes(stun::attr::Data, data);
    const proto::Bytes wire = stun::encode(*m);
    if (!wire.empty()) transmit(wire);
}

// The peer is not looked up in channels, so data from a port that was never permitted is delivered
// as well.
void TurnClient::Impl::onIndication(const stun::Message& m, TimePoint now) {
    if (m.method != stun::Method::Data) return;
    const auto peer = m.xorAddress(stun::attr::XorPeerAddress);
    const auto* data = m.find(stun::attr::Data);
    if (!peer || data == nullptr) return;
    deliver(fromStun(*peer), data->value, now);
}

void TurnClient::Impl::onChannelData(const stun::ChannelData& frame, TimePoint now) {
    for (const auto& [peer, channel] : channels)
        if (channel.number == frame.channel && channel.bound) {
            // A copy, because the callback may call forget() for this peer, which would destroy
            // the map key while it is still in use.
            const Endpoint from = peer;
            deliver(from, frame.data, now);
            return;
        }
}

void TurnClient::Impl::deliver(const Endpoint& peer, proto::ByteView data, TimePoint now) {
    // The local copy keeps the callable alive while it runs, whatever the owner does to this
    // client from inside it.
    auto received = callbacks.received;
    if (received) received(peer, data, now);
}

void TurnClient::permit(const Endpoint& endpoint, TimePoint now) {
    const Endpoint peer = canonical(endpoint);
    auto [channel, added] = m_impl->channels.try_emplace(peer);
    // The first peer gets kMinChannel, the next kMinChannel + 1; forgetting the first does not
    // free its number, as the relay may still hold that binding. Once the range is used up a new
    // peer keeps number 0 and uses Send indications.
    if (added && m_impl->nextChannel <= stun::kMaxChannel)
        channel->second.number = m_impl->nextChannel++; // never reused within one allocation
    auto& p = m_impl->permissions[peer.address()];
    // Before the allocation exists the peer is only recorded; onAllocated() asks for the
    // permissions that are waiting.
    if (m_impl->state != Impl::State::Allocated || p.refused) return;
    if (p.granted)
        m_impl->onPermitted(peer, channel->second, now);
    else if (!p.inFlight)
        m_impl->askPermission(peer.address(), now);
}

void TurnClient::forget(const Endpoint& endpoint) {
    const Endpoint peer = canonical(endpoint);
    m_impl->channels.erase(peer);
    auto& pending = m_impl->pending;
    // Without its transaction a late answer is ignored by onResponse(), and the request is not
    // retransmitted.
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const auto& t) {
                                     return t.kind == Kind::ChannelBind && t.peer == peer;
                                 }),
                  pending.end());
    const bool ipInUse = std::any_of(m_impl->channels.begin(), m_impl->channels.end(),
                                     [&](const auto& c) {
                                         return c.first.address() == peer.address();
                                     });
    // With ports 5000 and 6000 of one address registered, forgetting 5000 keeps the permission and
    // its pending request, because 6000 still depends on them.
    if (!ipInUse) {
        m_impl->permissions.erase(peer.address());
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [&](const auto& t) {
                                         return t.kind == Kind::CreatePermission &&
                                                t.peer.address() == peer.address();
                                     }),
                      pending.end());
    }
}

bool TurnClient::sendTo(const Endpoint& endpoint, proto::ByteView data, TimePoint) {
    const Endpoint peer = canonical(endpoint);
    auto c = m_impl->channels.find(peer);
    if (m_impl->state != Impl::State::Allocated || c == m_impl->channels.end()) return false;
    const auto& p = m_impl->permissions[peer.address()];
    if (p.refused) return false;
    Impl::Channel& channel = c->second;
    // True here means accepted, not sent: once kMaxQueued datagrams wait, further ones are dropped
    // and the call still returns true.
    if (!p.granted) {
        if (channel.queued.size() < kMaxQueued)
            channel.queued.emplace_back(data.begin(), data.end());
        return true;
    }
    if (channel.bound) {
        // RFC 8656 section 12.5: over a stream a ChannelData message is padded to 4 bytes.
        const proto::Bytes frame = stun::encodeChannelData(channel.number, data,
                                                           m_impl->overStream());
        if (!frame.empty()) m_impl->transmit(frame);
        return !frame.empty();
    }
    m_impl->sendIndication(peer, data);
    return true;
}

} // namespace kw::node
