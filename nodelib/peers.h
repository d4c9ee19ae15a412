// Peer objects and the paths to them, as ICE builds them (RFC 8445 in spirit, with our own
// authenticated checks): introductions from the server, the NNpsk0 peer handshake over every
// candidate pair at once (direct, and through a TURN relay after P2PTryTime), the choice of
// path and its timers, and the ping echo. Lives on the I/O thread.
//
// The class is one object, its concerns in separate files:
//   peers.cpp           objects, introductions, signalling through the server, dispatch
//   peer_checks.cpp     the handshake in both roles and the paced checks over every pair
//   peer_paths.cpp      path selection, up/down reports, keepalives, doubt and recovery
//   peer_relay.cpp      the TURN allocation and the relayed candidates
//   peer_echo.cpp       the messages on a session: ping echo, Pong, Bye
#pragma once

#include "nodelib/candidates.h"
#include "nodelib/net.h"
#include "nodelib/ping.h"
#include "nodelib/relay_port.h"
#include "nodelib/settings.h"
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/packet.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kw::node {

struct PathConfig {
    CandidatePolicy candidates;
    Duration p2pTryTime = std::chrono::seconds(NodeConfig{}.p2pTryTimeSeconds); // NodeCfg's
    std::optional<HostPort> relay; // the first TURN-over-UDP server of RelayCfg
    bool peersOnly = false;        // introductions only from users with a peer object
    RelayFactory relayFactory;     // empty: no relay
};

// How a datagram reached this node, or how one goes out: straight over the node's socket,
// or through this node's own TURN allocation.
enum class Route { Direct, Relay };

class Peers {
public:
    // sendToServer returns false while the node has no logged-in server session.
    Peers(NodeContext& ctx, std::function<bool(const proto::Bytes&, TimePoint)> sendToServer,
          PathConfig config = {});
    ~Peers();
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;

    void addObject(const std::string& user, TimePoint now);
    void deleteObject(const std::string& user, TimePoint now);
    void ping(const std::string& user, const PingRequest& request, const std::string& param,
              TimePoint now);

    void onLoggedIn(TimePoint now);
    void onIntro(const proto::Intro& intro, TimePoint now);
    void onPeerOffline(const std::string& user, TimePoint now);
    // ConnectAck, PeerCandidates, CandidateAck.
    void onServerSignal(proto::MessageType type, proto::ByteView payload, TimePoint now);

    bool ownsIndex(std::uint32_t index) const { return m_owners.count(index) != 0; }
    void onData(std::uint32_t index, proto::ByteView datagram, const Endpoint& from, TimePoint now,
                Route route = Route::Direct);
    void onPeerInit(proto::ByteView datagram, const Endpoint& from, TimePoint now,
                    Route route = Route::Direct);
    void onPeerResponse(std::uint32_t index, proto::ByteView datagram, const Endpoint& from,
                        TimePoint now, Route route = Route::Direct);

    // Datagrams from the TURN server go to the relay.
    bool isRelayServer(const Endpoint& from) const;
    void onRelayDatagram(proto::ByteView datagram, TimePoint now);
    // The network says nothing listens at the relay's address (an ICMP error).
    void onRelayUnreachable();

    void tick(TimePoint now);
    // Says Bye on every path and forgets every peer.
    void stop();

private:
    struct Session {
        std::uint32_t index = 0;
        std::unique_ptr<proto::Transport> transport;
        Endpoint addr;
        Route route = Route::Direct;
        PathKind kind = PathKind::Direct;
        std::uint64_t introOrder = 0; // local arrival order of the introduction it came from
        TimePoint created{};
        TimePoint lastHeard{};
        TimePoint lastSent{};
        TimePoint retireAt{};
        // Doubt: an answer is overdue; probes go out and, after a while, new checks.
        TimePoint awaitingSince{}; // first Ping sent since anything was heard; {} for none
        bool inDoubt = false;
        bool recheckAsked = false;
        TimePoint nextRecheck{};
        TimePoint doubtSince{};
        TimePoint nextProbe{};
    };
    // One introduction being checked, in either role.
    struct Attempt {
        std::uint64_t introId = 0;
        std::uint64_t introOrder = 0;
        std::vector<Endpoint> direct;      // the peer's consented endpoints
        std::optional<Endpoint> observed;  // the first of them, where the server sees the peer
        std::vector<Endpoint> peerRelayed; // the peer's relayed endpoints, from PeerCandidates
        bool directOnly = false;           // a relayed path is up already: direct pairs only
        TimePoint started{};
        TimePoint nextSend{};
        Duration gap{};
        unsigned probes = 0;       // datagrams sent for it, against its budget
        bool permitted = false;    // relay permissions installed for its endpoints
        bool relayStarted = false; // P2PTryTime passed: relayed pairs joined
        bool offered = false;      // our relayed candidate went out for it
        bool offerAcked = false;
        int offerResends = 0;
        TimePoint nextOffer{};
        bool verdictGiven = false;
        TimePoint expires{};
    };
    // Initiator side: PeerInit to every pair until one answers.
    struct Outgoing : Attempt {
        std::uint32_t index = 0;
        proto::PeerHandshakeInitiator handshake;
    };
    // Responder side: an introduction waiting for the initiator's PeerInit, and the answer we
    // gave, so that a repeated PeerInit gets the same response.
    struct Incoming : Attempt {
        proto::Digest pairKey{};
        std::uint32_t initiatorIndex = 0; // nonzero once answered
        proto::Bytes response;
        ~Incoming();
        Incoming() = default;
        Incoming(Incoming&&) = default;
        Incoming& operator=(Incoming&&) = default;
    };
    struct Peer {
        std::string user;
        bool isObject = false;
        bool reportedUp = false;
        std::unique_ptr<Session> current;
        std::vector<std::unique_ptr<Session>> pending; // answered, waiting for a first packet
        std::vector<std::unique_ptr<Session>> retired; // replaced; late packets still count
        std::unique_ptr<Outgoing> outgoing;
        std::vector<Incoming> incoming;
        // Connect: resent with back-off until acknowledged, then every kConnectRepeat while
        // no path is up.
        bool connectAcked = true;
        bool connectIntroduce = false;
        Duration connectGap{};
        TimePoint nextConnect{};
        TimePoint nextDirectRecheck{};
        std::set<Endpoint> permitted; // relay permissions held for this peer
        PingTracker pings;
    };

    // peers.cpp
    Peer* find(const std::string& user);
    Attempt* findAttempt(Peer& peer, std::uint64_t introId);
    void sendConnect(Peer& peer, bool introduce, TimePoint now);
    void tickSignals(Peer& peer, TimePoint now);
    void onConnectAck(const proto::ConnectAck& ack, TimePoint now);
    void dropSession(std::unique_ptr<Session>& session);
    void dropOutgoing(Peer& peer);
    void dropAll(Peer& peer); // every session and handshake of the peer
    void forgetHandshakes(Peer& peer);
    bool idle(const Peer& peer) const;
    bool rememberIntro(std::uint64_t introId);

    // peer_checks.cpp
    void startAttempt(Peer& peer, Attempt& attempt, const proto::Intro& intro, TimePoint now);
    void startOutgoing(Peer& peer, const proto::Intro& intro, TimePoint now);
    void startIncoming(Peer& peer, const proto::Intro& intro, TimePoint now);
    void sendChecks(Peer& peer, Attempt& attempt, proto::ByteView datagram, TimePoint now);
    void sendPunches(Peer& peer, Attempt& attempt, TimePoint now);
    void tickChecks(Peer& peer, TimePoint now);
    bool relayPhase(const Attempt& attempt, TimePoint now) const;
    void joinRelayed(Attempt& attempt, TimePoint now);
    static std::unique_ptr<Session> makeSession(std::uint32_t index,
                                                const proto::HandshakeResult& keys,
                                                const Endpoint& from, Route route,
                                                std::uint64_t introOrder, TimePoint now);

    // peer_paths.cpp
    PathKind kindOf(const Peer& peer, const Endpoint& addr, Route route) const;
    // Seals and sends. With stampDeparture, returns when the datagram left (on the context's
    // clock: the system's transmit stamp on a direct path); otherwise now.
    TimePoint sendOn(Session& session, const proto::Bytes& payload, TimePoint now,
                     bool stampDeparture = false);
    void sendTo(const Endpoint& to, Route route, proto::ByteView datagram, TimePoint now);
    Session* findSession(Peer& peer, std::uint32_t index, bool& isPending);
    void promote(Peer& peer, std::unique_ptr<Session> session, TimePoint now);
    void pathDown(Peer& peer, const std::string& reason, bool sayBye, TimePoint now);
    void report(const Peer& peer, bool up, const Session& session);
    // What (Addr) says: the peer's address on a direct path; on a relayed one the relayed
    // address that carries it (ours when the path goes through our allocation).
    Endpoint reportedAddr(const Session& session) const;
    void heard(Peer& peer, Session& session, const Endpoint& from, Route route, TimePoint now);
    void tickPath(Peer& peer, TimePoint now);
    void verdict(Peer& peer, Attempt& attempt, TimePoint now);
    std::string pairText(const Session& session) const;

    // peer_relay.cpp
    void ensureRelay(const proto::Intro& intro, TimePoint now);
    void onRelayAllocated(const Endpoint& relayed, TimePoint now);
    void onRelayFailed(const std::string& reason);
    void onRelayed(const Endpoint& from, proto::ByteView datagram, TimePoint now);
    void permitAttempt(Peer& peer, Attempt& attempt, TimePoint now);
    void permitEndpoint(Peer& peer, const Endpoint& endpoint, TimePoint now);
    // Gives back the relay permissions and channels held for a peer that is forgotten.
    void releasePermits(Peer& peer);
    void offerRelayed(Peer& peer, Attempt& attempt, TimePoint now);
    void onPeerCandidates(const proto::PeerCandidates& m, TimePoint now);
    void onCandidateAck(const proto::CandidateAck& m);
    bool relayUsable() const;
    std::string relayProblem() const;

    // peer_echo.cpp
    void handleMessage(Peer& peer, Session& session, proto::ByteView payload, TimePoint now);
    // Returns when the Ping left, on the context's clock.
    TimePoint sendPing(Peer& peer, Session& session, const proto::Ping& ping, TimePoint now);

    NodeContext& m_ctx;
    std::function<bool(const proto::Bytes&, TimePoint)> m_sendToServer;
    PathConfig m_config;
    std::map<std::string, Peer> m_peers;
    std::unordered_map<std::uint32_t, std::string> m_owners; // receiver index -> user
    std::uint64_t m_introOrder = 0;
    std::uint64_t m_dropped = 0; // packets that failed authentication
    std::deque<std::uint64_t> m_seenIntros;
    ProbeBudget m_budget;
    ProbeBudget m_strangerBudget; // the part of it that introductions from strangers may use

    // The relay: one allocation on the first TURN server of RelayCfg, made when the first
    // introduction with credentials arrives.
    std::unique_ptr<RelayPort> m_relay;
    std::optional<Endpoint> m_relayServer;
    std::optional<Endpoint> m_relayed; // our relayed address, once allocated
    std::string m_relayFailure;        // why there is no allocation, once it failed
    bool m_relayResolving = false;
    TimePoint m_relayNow{}; // the time of the relay's latest call, for its callbacks
    std::string m_turnUser, m_turnPass;
    std::map<Endpoint, unsigned> m_permitted; // endpoint -> peers that hold it
};

} // namespace kw::node
