// The world that fuzz_peers runs Peers in: the address pool that endpoints are made of, the
// input reader, a relay double, a context that hands out indices again, and the state of the
// remote peers that the target simulates.
#pragma once

#include "nodelib/peers.h"
#include "proto/handshake.h"
#include "proto/packet.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/unit/nodelib/fake_context.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kw::node::fuzz_peers {

// Addresses that endpoints are made of: public and private ones, and every kind that must
// never be sent to.
inline const char* const kAddresses[] = {
    "203.0.113.5",        "198.51.100.9",     "10.0.0.2",  "192.168.1.20",
    "2001:db8::7",        "198.51.100.1",     "127.0.0.1", "127.8.9.1",
    "169.254.10.1",       "fe80::1",          "::1",       "0.0.0.0",
    "224.0.0.251",        "::ffff:127.0.0.1", "ff02::1",   "::",
    "::ffff:169.254.1.1", "239.255.255.250"};
inline constexpr std::size_t kAddressCount = sizeof kAddresses / sizeof kAddresses[0];
inline constexpr std::size_t kUsers = 2;
inline const char* const kUserNames[kUsers] = {"bob", "eve"};
// Each user's endpoints use ports of their own, so a datagram's destination names its peer.
inline constexpr std::uint16_t kUserPort[kUsers] = {4000, 5000};
inline constexpr std::uint16_t kStrangerPort = 9000;
inline const Endpoint kRelayServer(asio::ip::make_address("198.51.100.1"), 3478);

inline bool mustNotReach(const Endpoint& to, bool serverOnLoopback) {
    if (to.port() == 0) return true;
    asio::ip::address a = to.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_unspecified() || a.is_multicast()) return true;
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        if (b[0] == 169 && b[1] == 254) return true;
        return b[0] == 127 && !serverOnLoopback;
    }
    const auto b = a.to_v6().to_bytes();
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
    return a.is_loopback() && !serverOnLoopback;
}

inline std::optional<std::size_t> userOfPort(std::uint16_t port) {
    for (std::size_t u = 0; u < kUsers; ++u)
        if (port >= kUserPort[u] && port < kUserPort[u] + 4) return u;
    return std::nullopt;
}

using kw::fuzz::Input;

inline Endpoint userEndpoint(std::size_t user, std::uint8_t b) {
    return Endpoint(asio::ip::make_address(kAddresses[b % kAddressCount]),
                    static_cast<std::uint16_t>(kUserPort[user] + (b / kAddressCount) % 4));
}

// An endpoint as the server lists it: mostly literals of the user's pool, sometimes text that
// is no endpoint or names port 0.
inline std::string endpointTextFor(std::size_t user, std::uint8_t b) {
    switch (b % 16) {
    case 13: return "victim.example:" + std::to_string(kUserPort[user]);
    case 14: return "10.0.0.2:0";
    case 15: return "garbage";
    default: return endpointText(userEndpoint(user, b));
    }
}

inline proto::Digest pairKey(std::uint8_t fill) {
    proto::Digest k{};
    k.fill(fill);
    return k;
}

// Never an introduction's key, which is all one byte: a handshake under it cannot verify.
inline proto::Digest wrongKey(std::uint8_t fill) {
    proto::Digest k = pairKey(fill);
    k[0] ^= 0x5a;
    return k;
}

// Stands in for the TURN client; the target plays the TURN server through the callbacks.
struct FakeRelay final : RelayPort {
    TurnClient::Callbacks callbacks;
    std::optional<Endpoint> relayed;
    std::vector<test::Sent> sent;
    const Endpoint& server() const override { return kRelayServer; }
    void start(TimePoint) override {}
    void stop() override {}
    void setCredentials(const std::string&, const std::string&) override {}
    bool allocated() const override { return relayed.has_value(); }
    std::optional<Endpoint> relayedAddress() const override { return relayed; }
    void permit(const Endpoint&, TimePoint) override {}
    void forget(const Endpoint&) override {}
    bool sendTo(const Endpoint& peer, proto::ByteView data, TimePoint) override {
        sent.push_back(test::Sent{canonical(peer), proto::Bytes(data.begin(), data.end())});
        return true;
    }
    void onDatagram(proto::ByteView, TimePoint) override {}
    void onTimer(TimePoint) override {}
    std::optional<TimePoint> nextDeadline() const override { return std::nullopt; }
};

// Hands out the lowest free indices again, as a busy node would, so that an index kept by a
// forgotten session would collide with the next one.
struct Context : test::FakeContext {
    std::set<std::uint32_t> held;
    std::vector<std::uint32_t> released;
    std::uint32_t next = 100;
    std::uint32_t claimIndex() override {
        std::uint32_t i = next;
        if (!released.empty()) {
            i = released.back();
            released.pop_back();
        } else {
            ++next;
        }
        held.insert(i);
        return i;
    }
    void releaseIndex(std::uint32_t index) override {
        if (held.erase(index) == 0) __builtin_trap(); // freed twice, or never claimed
        released.push_back(index);
    }
};

// The far end of one session.
struct RemoteSession {
    std::uint32_t ours = 0;   // the remote's index: Data to it carries this
    std::uint32_t theirs = 0; // the node's index
    std::unique_ptr<proto::Transport> transport;
    Endpoint from;
    Route route = Route::Direct;
};

// A remote initiator waiting for the node's PeerResponse.
struct RemoteInit {
    std::uint32_t ours = 0;
    proto::PeerHandshakeInitiator handshake;
    Endpoint from;
    Route route = Route::Direct;
};

struct Remote {
    std::vector<RemoteSession> sessions;
    std::vector<std::unique_ptr<RemoteInit>> inits;
    std::deque<proto::Bytes> inbox; // Data the node sent to this peer
    std::optional<proto::Bytes> lastPeerInit;
    std::map<std::uint32_t, proto::Bytes> responses; // PeerResponse by receiver index
};

} // namespace kw::node::fuzz_peers
