// Where a node logs in again by itself when its server goes silent: the server ServerCfg
// names, the cluster members that a MemberList or a front's redirect named, and the front
// that redirected this process to its member (docs/protocol.md 8.7). Every target carries the
// key it must prove, so a node never logs in by itself to a server that no pinned server
// vouched for. Pure logic on the times it is given; the server link owns one. Internal to the
// node library.
#pragma once

#include "nodelib/net.h"
#include "proto/crypto.h"
#include "proto/endpoint.h"
#include "proto/messages.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kw::node {

namespace failover {
using namespace std::chrono_literals;
// A target that did not answer (or said "not now") waits this long before it is tried again,
// doubling with each failure in a row: a dead member costs a few handshakes every 10 s at
// most, and only while the node has no session anywhere.
inline constexpr Duration kRetryMin = 1s;
inline constexpr Duration kRetryMax = 10s;
// Targets kept at most: the configured server, the front, and a MemberList's worth.
inline constexpr std::size_t kMaxTargets = proto::kMaxListedMembers + 2;
} // namespace failover

struct ServerTarget {
    enum class Kind {
        Configured, // ServerCfg Addr
        Member,     // named by a MemberList or a front's redirect
        Origin,     // the front whose redirect this node follows (redirect_pins.h)
    };
    Kind kind = Kind::Configured;
    std::string name; // the member's name, for log lines; empty for the others
    proto::HostPort address;
    std::optional<proto::Digest> key; // what it must prove; none: not logged in to by itself
    unsigned failures = 0;            // in a row
    TimePoint retryAt{};
    std::uint64_t order = 0; // this node's shuffle, so that the nodes of a dead member spread
};

class ServerTargets {
public:
    // seed shuffles the members for this node (its node id).
    ServerTargets(proto::HostPort configured, std::uint64_t seed);

    std::size_t size() const { return m_targets.size(); }
    const ServerTarget& at(std::size_t i) const { return m_targets.at(i); }
    static constexpr std::size_t kConfigured = 0;

    // The configured server's key: a ServerCfg pin, or the key of the first login there.
    void setConfiguredKey(const proto::Digest& key);
    void setOrigin(const proto::HostPort& address, const proto::Digest& key);
    // A member list from the server at `from` (which the node has checked already and which is
    // left as it is); entries that name another known address update it. Returns how many
    // members are known now.
    std::size_t learn(const std::vector<proto::ListedMember>& members, std::size_t from);
    // A front's redirect names this member and key; returns its index (nullopt when the table
    // is full and the member new).
    std::optional<std::size_t> add(const std::string& name, const proto::HostPort& address,
                                   const proto::Digest& key);

    // After the session with `lost` ended (or its attempt failed): the target to try at now,
    // or nullopt while each one waits for its retry (then retryAt says until when). Others
    // come before the one just lost: members in this node's order, then the front, then the
    // configured server.
    std::optional<std::size_t> next(std::size_t lost, TimePoint now) const;
    TimePoint retryAt() const;
    // Whether a target other than i could be tried at all (so that i need not have the whole
    // login deadline to answer).
    bool hasOtherThan(std::size_t i) const;

    // i did not answer, or was not for now: it waits, doubling from kRetryMin to kRetryMax.
    void failed(std::size_t i, TimePoint now);
    // i logged this node in.
    void answered(std::size_t i);

private:
    std::optional<std::size_t> find(const std::string& address) const;
    std::uint64_t nextOrder();

    std::vector<ServerTarget> m_targets; // [0] is the configured server
    std::uint64_t m_state;               // splitmix64, for the order
};

// "member m2 at 127.0.0.1:7782", "the front at ...", "kwConnectSvr at ..." for log lines.
std::string targetText(const ServerTarget& target, const std::string& object);

} // namespace kw::node
