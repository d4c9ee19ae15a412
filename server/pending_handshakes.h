// Handshakes whose key work runs on the key pool: what the event loop knows of them until
// their results come back. They count against the limits as the half-open sessions they will
// become, their receiver indices are taken, and a ServerInit repeated meanwhile is recognised
// so that it starts no second key exchange. On the loop thread only.
#pragma once

#include "proto/crypto.h"
#include "server/rate.h"

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kw::server {

class PendingHandshakes {
public:
    // source is the sourceKey of from, as the session table counts it.
    void add(std::uint32_t index, const asio::ip::udp::endpoint& from, std::string source,
             std::uint32_t sender, const proto::EcPublic& ephemeral);
    void remove(std::uint32_t index);
    // True when this very ServerInit (same source port, sender index and key) is in flight.
    bool contains(const asio::ip::udp::endpoint& from, const std::string& source,
                  std::uint32_t sender, const proto::EcPublic& ephemeral) const;
    bool usesIndex(std::uint32_t index) const { return m_byIndex.contains(index); }
    std::size_t size() const { return m_byIndex.size(); }
    std::size_t fromSource(const std::string& source) const;

private:
    struct Entry {
        asio::ip::udp::endpoint from;
        std::string source;
        std::uint32_t sender = 0;
        proto::EcPublic ephemeral{};
    };
    std::unordered_map<std::uint32_t, Entry> m_byIndex;
    std::unordered_map<std::string, std::vector<std::uint32_t>> m_bySource;
};

// Whether a ServerInit must prove its source with a cookie before any key work, as WireGuard's
// handshake does only "under load" (receive.c: the queue of handshakes past an eighth of its
// room, and for a second after). Here the server is under load while the handshakes it holds
// half-open or has in flight reach an eighth of the half-open share of the table, or the
// handshakes waiting for the key pool an eighth of its queue; and for kUnderLoadHold after.
// Otherwise a ServerInit is answered at once: a spoofed source gets a 174-byte response for
// its 89 bytes (under the design's bound of three times) and costs a half-open session that
// counts towards its 16 and towards this threshold, so a flood soon meets the cookie.
inline constexpr auto kUnderLoadHold = std::chrono::seconds(1);
inline constexpr std::size_t kUnderLoadShare = 8; // one eighth

class HandshakeLoad {
public:
    HandshakeLoad() = default;
    // halfOpenShare: SessionLimits::halfOpen(); queueRoom: the key pool's queue (0: none).
    // always: every ServerInit needs its cookie (--always-cookie).
    HandshakeLoad(std::size_t halfOpenShare, std::size_t queueRoom, bool always = false)
        : m_always(always),
          m_halfOpenLimit(std::max<std::size_t>(1, halfOpenShare / kUnderLoadShare)),
          m_queueLimit(queueRoom ? std::max<std::size_t>(1, queueRoom / kUnderLoadShare) : 0) {}
    // halfOpen: half-open sessions and handshakes in flight; queued: those waiting for a
    // worker.
    bool cookieRequired(Clock::time_point now, std::size_t halfOpen, std::size_t queued) {
        if (m_always) return true;
        if (halfOpen >= m_halfOpenLimit || (m_queueLimit && queued >= m_queueLimit))
            m_loadedAt = now;
        return m_loadedAt && now - *m_loadedAt < kUnderLoadHold;
    }

private:
    bool m_always = false;
    std::size_t m_halfOpenLimit = 1, m_queueLimit = 0;
    std::optional<Clock::time_point> m_loadedAt;
};

} // namespace kw::server
