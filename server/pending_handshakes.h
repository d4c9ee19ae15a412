// Handshakes whose key work runs on the key pool: what the event loop knows of them until
// their results come back. They count against the limits as the half-open sessions they will
// become, their receiver indices are taken, and a ServerInit repeated meanwhile is recognised
// so that it starts no second key exchange. On the loop thread only.
#pragma once

#include "proto/crypto.h"

#include <asio/ip/udp.hpp>

#include <cstdint>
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

} // namespace kw::server
