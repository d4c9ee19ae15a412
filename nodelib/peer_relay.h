// The relay candidates: one TURN allocation (RFC 8656) on the first TURN-over-UDP server of
// RelayCfg, made when the first introduction with relay credentials arrives so that it is ready
// when P2PTryTime has passed, and the permissions that the peers hold on it. Its state is one
// enum, changed in one function that logs the change; the path layer hears of it through named
// events and asks it for nothing but what this header says.
#pragma once

#include "nodelib/net.h"
#include "nodelib/relay_port.h"
#include "nodelib/settings.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kw::node {

enum class RelayState {
    None,       // nothing asked yet: no relay configured, no TURN client, or no credentials
    Resolving,  // the relay's name is being resolved
    Allocating, // Allocate sent
    Ready,      // allocated: relayed() is the relayed address
    Failed,     // refused, unreachable or lost: problem() says why
};
const char* relayStateName(RelayState state);

class RelayCandidates {
public:
    struct Events {
        // The allocation exists; its relayed address is offered to the peers being checked.
        std::function<void(const Endpoint& relayed, TimePoint now)> ready;
        // A datagram that a peer sent to the relayed address, from the peer's address.
        std::function<void(const Endpoint& from, proto::ByteView datagram, TimePoint now)> received;
    };

    RelayCandidates(NodeContext& ctx, std::optional<HostPort> server, RelayFactory factory,
                    bool ipv6, Events events);
    ~RelayCandidates();
    RelayCandidates(const RelayCandidates&) = delete;
    RelayCandidates& operator=(const RelayCandidates&) = delete;

    // Credentials from an introduction: the first ones start the allocation; after a failure,
    // fresh ones are worth one more try.
    void useCredentials(const std::string& user, const std::string& pass, TimePoint now);

    RelayState state() const { return m_state; }
    // Resolving, allocating or ready: worth waiting for.
    bool usable() const;
    // Why there is no relay to use, as a sentence fragment for the user.
    std::string problem() const;
    const std::optional<Endpoint>& relayed() const { return m_relayed; }
    // Every relayed address, one per family, relayed() first (Ready only).
    const std::vector<Endpoint>& relayedAll() const { return m_relayedAll; }
    // Whether the allocation has a relayed address in that address's family: without one the
    // relay cannot carry this node's traffic to it (RFC 8656 443 Peer Address Family Mismatch).
    bool reachesFamily(const asio::ip::address& address) const;
    // Why a family is missing, as the relay said ("it gave no IPv6 relayed address (440 ...)").
    std::string familyProblem() const;
    // The TURN server's address as text, also before it is resolved.
    std::string serverText() const;

    bool isServer(const Endpoint& from) const;
    // Whether a relayed candidate that a peer offers lies on the configured relay: coturn
    // relays on its own addresses (the configured one, and the ones of this node's own relayed
    // addresses, one per family), so anything elsewhere is not a relayed address (and would
    // make this node send where an offer says). False while the relay's address is unknown.
    bool onRelay(const Endpoint& candidate) const;
    void onDatagram(proto::ByteView datagram, TimePoint now);
    // The network says nothing listens at the relay's address (an ICMP error).
    void onUnreachable();
    void sendTo(const Endpoint& peer, proto::ByteView datagram, TimePoint now);

    // Permissions (and channels) on the allocation, held by user: one that the last user
    // holding it gives back is forgotten on the relay.
    void permit(const std::string& user, const Endpoint& peer, TimePoint now);
    void release(const std::string& user);

    void onTimer(TimePoint now);
    std::optional<TimePoint> nextDeadline() const;
    void stop();

private:
    void create(const Endpoint& server, TimePoint now);
    void onAllocated(const Endpoint& relayed, TimePoint now);
    void fail(const std::string& reason);
    void setState(RelayState state);

    NodeContext& m_ctx;
    const std::optional<HostPort> m_config;
    const RelayFactory m_factory;
    const bool m_ipv6;
    Events m_events;

    RelayState m_state = RelayState::None;
    std::unique_ptr<RelayPort> m_port;
    std::optional<Endpoint> m_server;   // resolved
    std::optional<Endpoint> m_relayed;  // Ready only
    std::vector<Endpoint> m_relayedAll; // Ready only
    std::string m_failure;              // Failed only
    std::string m_turnUser, m_turnPass;
    TimePoint m_now{}; // the time of the latest call, for the TURN client's callbacks
    std::map<std::string, std::set<Endpoint>> m_held; // user -> permissions it holds
    std::map<Endpoint, unsigned> m_holders;           // permission -> users holding it
    std::shared_ptr<bool> m_alive;                    // for the resolver's answer
};

} // namespace kw::node
