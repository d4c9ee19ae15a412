#include "server/sessions.h"

#include <algorithm>

namespace kw::server {

std::string endpointText(const udp::endpoint& endpoint) {
    asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const std::string port = std::to_string(endpoint.port());
    if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

Session::Session(std::uint32_t index_, const proto::HandshakeResult& handshake,
                 const udp::endpoint& from, Clock::time_point now)
    : index(index_), transport(handshake.sendKey, handshake.recvKey, handshake.remoteIndex),
      handshakeHash(handshake.hash), address(from), origin(endpointText(from)), created(now),
      lastHeard(now) {}

Session* SessionTable::find(std::uint32_t index) {
    auto it = m_sessions.find(index);
    return it == m_sessions.end() ? nullptr : it->second.get();
}

Session* SessionTable::findRetransmitted(const std::string& origin, std::uint32_t sender,
                                         const proto::EcPublic& ephemeral) {
    auto it = m_halfOpen.find(origin);
    if (it == m_halfOpen.end()) return nullptr;
    for (std::uint32_t index : it->second) {
        Session* s = find(index);
        if (s && s->state == SessionState::AwaitLogin && s->initSender == sender &&
            s->initEphemeral == ephemeral)
            return s;
    }
    return nullptr;
}

SessionTable::Refusal SessionTable::admits(const std::string& origin) const {
    if (m_sessions.size() >= kMaxSessions) return Refusal::SessionLimit;
    auto it = m_halfOpen.find(origin);
    if (it != m_halfOpen.end() && it->second.size() >= kMaxHalfOpenPerSource)
        return Refusal::HalfOpenLimit;
    return Refusal::None;
}

std::uint32_t SessionTable::freshIndex() const {
    for (;;) {
        std::uint32_t index = 0;
        proto::randomBytes({reinterpret_cast<std::uint8_t*>(&index), sizeof index});
        if (index != 0 && !m_sessions.contains(index)) return index;
    }
}

Session& SessionTable::insert(std::unique_ptr<Session> session) {
    Session& s = *session;
    m_halfOpen[s.origin].push_back(s.index);
    m_sessions.emplace(s.index, std::move(session));
    return s;
}

void SessionTable::leaveHalfOpen(const Session& session) {
    auto it = m_halfOpen.find(session.origin);
    if (it == m_halfOpen.end()) return;
    std::erase(it->second, session.index);
    if (it->second.empty()) m_halfOpen.erase(it);
}

void SessionTable::markLoggedIn(Session& session) { leaveHalfOpen(session); }

void SessionTable::erase(std::uint32_t index) {
    auto it = m_sessions.find(index);
    if (it == m_sessions.end()) return;
    if (it->second->state != SessionState::Online) leaveHalfOpen(*it->second);
    m_sessions.erase(it);
}

std::vector<std::uint32_t> SessionTable::expired(Clock::time_point now) const {
    std::vector<std::uint32_t> out;
    for (const auto& [index, s] : m_sessions) {
        const bool online = s->state == SessionState::Online;
        if ((online && now - s->lastHeard >= kIdleTimeout) ||
            (!online && now - s->created >= kHalfOpenLifetime))
            out.push_back(index);
    }
    return out;
}

} // namespace kw::server
