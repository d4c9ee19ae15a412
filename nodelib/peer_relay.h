// The relay candidates: one TURN allocation (RFC 8656) on the first usable server of RelayCfg,
// made when the first introduction with relay credentials arrives so that it is ready when
// P2PTryTime has passed, and the permissions that the peers hold on it. Its state is one enum,
// changed in one function that logs the change; the path layer hears of it through named
// events and asks it for nothing but what this header says.
//
// Transports: RelayCfg Type 0 tries UDP, and where the relay does not answer within a second,
// TCP (0.5 s to answer: a connection and one request), then TLS (3 s), on the same host and
// port, and keeps to the one that answered. Healing: an allocation that is lost (the relay says 437, stops
// answering, closes the stream, or restarted) is made again at once, and again after 0.5, 1
// and 2 s, then every 2 s, while it fails; after a minute of failing, every 15 s. Each new
// relayed address goes to the path layer through ready(), which offers it to every peer.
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
#include <vector>

namespace kw::node {

enum class RelayState {
    None,       // nothing asked yet: no relay configured, no TURN client, or no credentials
    Resolving,  // the relay's name is being resolved
    Allocating, // Allocate sent
    Ready,      // allocated: relayed() is the relayed address
    Failed,     // refused, unreachable or lost: problem() says why
};
const char* relayStateName(RelayState state);

// RelayCfg's Type and the settings that go with it.
struct RelayOptions {
    unsigned type = 0;  // 0 UDP, then TCP, then TLS; 1 TCP; 2 TLS; 3 UDP only
    std::string caFile; // TLS: the CAs to trust instead of the system's store
};
// The transports to try for a Type, in order; empty for a Type that is not known.
std::vector<RelayTransport> relayTransports(unsigned type);

namespace relay {
using namespace std::chrono_literals;
inline constexpr Duration kUdpAnswer = 750ms;    // Type 0: no answer over UDP, TCP is tried
inline constexpr Duration kStreamAnswer = 400ms; // and then TLS, if TCP does not answer
inline constexpr Duration kLastAnswer = 3s;      // the last transport of a round
inline constexpr Duration kHealCap = 2s;         // the longest wait while failing for a minute
inline constexpr Duration kHealLong = 15s;       // the wait after that
inline constexpr Duration kHealLongAfter = 60s;  // failing this long
// The wait before the n-th allocation after a failure (n from 0): 0, 0.5, 1, 2, 2 ... s.
Duration healDelay(int failures, Duration failingFor);
} // namespace relay

class RelayCandidates {
public:
    struct Events {
        // The allocation exists; its relayed address is offered to the peers being checked.
        std::function<void(const Endpoint& relayed, TimePoint now)> ready;
        // A datagram that a peer sent to the relayed address, from the peer's address.
        std::function<void(const Endpoint& from, proto::ByteView datagram, TimePoint now)> received;
    };

    RelayCandidates(NodeContext& ctx, std::optional<HostPort> server, RelayFactory factory,
                    bool ipv6, Events events, RelayOptions options = {});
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
    // The transport of the allocation being made or held ("UDP", "TCP", "TLS").
    const char* transportText() const;

    // A path through the allocation stopped answering: the relay is asked at once whether it
    // still holds it (TurnClient::probe).
    void probe(TimePoint now);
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
    // A TURN client for the current transport, asked for an allocation.
    void startPort(TimePoint now);
    void nextTransport(const std::string& why, TimePoint now);
    // A switch of transport or a new allocation that is due; false when none is.
    bool dueStep(TimePoint now);
    bool moreTransports() const;
    // How long the current transport has to answer before the next is tried.
    Duration answerTime() const;
    void onAllocated(const Endpoint& relayed, TimePoint now);
    void onPortFailed(const std::string& reason);
    void fail(const std::string& reason);
    void setState(RelayState state);

    NodeContext& m_ctx;
    const std::optional<HostPort> m_config;
    const RelayOptions m_options;
    const std::vector<RelayTransport> m_transports;
    const RelayFactory m_factory;
    const bool m_ipv6;
    Events m_events;

    RelayState m_state = RelayState::None;
    std::unique_ptr<RelayPort> m_port;
    std::optional<Endpoint> m_server;     // resolved
    std::optional<Endpoint> m_relayed;    // Ready only
    std::vector<Endpoint> m_relayedAll;   // Ready only
    std::string m_failure;                // Failed only
    std::size_t m_transport = 0;          // index into m_transports
    std::optional<std::size_t> m_working; // the transport of the last allocation
    std::size_t m_tried = 0;              // transports tried in this round
    std::string m_roundFirst;             // why the first transport of the round failed
    std::optional<TimePoint> m_switchAt;  // the next transport, unless the relay answered
    std::optional<TimePoint> m_retryAt;   // the next allocation after a failure
    int m_failures = 0;                   // in a row, since the last allocation
    TimePoint m_failingSince{};
    bool m_wasReady = false;              // an allocation existed before this failure
    std::string m_logged;                 // the cause last logged, logged once
    std::unique_ptr<RelayPort> m_retired; // a client that failed inside its own call
    std::string m_turnUser, m_turnPass;
    TimePoint m_now{}; // the time of the latest call, for the TURN client's callbacks
    std::map<std::string, std::set<Endpoint>> m_held; // user -> permissions it holds
    std::map<Endpoint, unsigned> m_holders;           // permission -> users holding it
    std::shared_ptr<bool> m_alive;                    // for the resolver's answer
};

} // namespace kw::node
