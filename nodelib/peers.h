// Peer objects and the paths to them, as ICE builds them (RFC 8445 in spirit, with our own
// authenticated checks): introductions from the server, the NNpsk0 peer handshake over every
// candidate pair at once (direct, and through a TURN relay after P2PTryTime), the choice of
// path and its timers, and the ping echo. Lives on the I/O thread.
//
// Peers holds each peer's path state and hands the rest to collaborators with headers of their
// own: the check scheduler (peer_checks.h: attempts, pacing, budgets, early PeerInits), the
// session set of each peer (peer_sessions.h: current, pending, retired) and the relay
// candidates (peer_relay.h: the allocation and its permissions). Its own files:
//   peers.cpp           objects, introductions, signalling through the server, dispatch, timers
//   peer_checks.cpp     the handshake in both roles and the paced checks over every pair
//   peer_paths.cpp      path states, selection, up/down reports, keepalives, doubt and recovery
//   peer_offers.cpp     relayed candidates offered and received through the server
//   peer_echo.cpp       the messages on a session: ping echo, Pong, Bye
//
// Time: every entry point takes now; onTimer(now) does what is due, and nextDeadline() says
// exactly when something next is, so the node sleeps until then and never polls.
#pragma once

#include "nodelib/birthday.h"
#include "nodelib/candidates.h"
#include "nodelib/net.h"
#include "nodelib/peer_checks.h"
#include "nodelib/peer_relay.h"
#include "nodelib/peer_sessions.h"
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
#include <string>
#include <vector>

namespace kw::node {

struct PathConfig {
    CandidatePolicy candidates;
    Duration p2pTryTime = std::chrono::seconds(NodeConfig{}.p2pTryTimeSeconds); // NodeCfg's
    std::optional<HostPort> relay; // the first server of RelayCfg of a known Type
    RelayOptions relayOptions;     // its Type and CA file
    bool peersOnly = false;        // introductions only from users with a peer object
    BirthdayConfig birthday;       // NodeCfg Birthday, BirthdayPorts
    RelayFactory relayFactory;     // empty: no relay
};

// A peer's path, as docs/protocol.md 9.6 draws it.
enum class PathState {
    Asking,   // Connect sent: waiting for an introduction
    Checking, // introduced: checks run, no session yet
    Up,       // a session carries the traffic
    InDoubt,  // the session is kept and probed, and new checks are asked for
    Down,     // no session and nothing asked (a peer that is no object here, or not yet)
};
const char* pathStateName(PathState state);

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
    // Method 50: answered with exactly one reply for param, whatever happens to the path.
    void ping(const std::string& user, const PingRequest& request, const std::string& param,
              TimePoint now);

    void onLoggedIn(TimePoint now);
    void onIntro(const proto::Intro& intro, TimePoint now);
    // The router mapped a public port to this node's socket (port_mapping.h), or the mapping is
    // gone: offered to every introduced peer whose checks still run, and with every later
    // introduction (nullopt: offered no more).
    void onMapped(const std::optional<Endpoint>& external, TimePoint now);
    // The server says the user's session ended: the path, if one is up, has kOfflineProof to
    // answer a probe before it goes down.
    void onPeerOffline(const std::string& user, TimePoint now);
    // Another node logged in as this node's user: every path is closed (Bye), since this node
    // speaks for the user no more.
    void onReplaced(TimePoint now);
    // The address where the server sees this node changed (a new login saw another): the
    // direct rechecks of every relayed peer start over.
    void onOwnAddressChanged(TimePoint now);
    // This node's NAT as the probe measured it (nat_probe.h), and where the server sees it.
    void onOwnNat(const proto::NatBehaviour& nat, const std::optional<Endpoint>& serverSees,
                  TimePoint now);
    // ConnectAck, PeerCandidates, CandidateAck, PeerNat.
    void onServerSignal(proto::MessageType type, proto::ByteView payload, TimePoint now);

    bool ownsIndex(std::uint32_t index) const { return m_indices.owns(index); }
    void onData(std::uint32_t index, proto::ByteView datagram, const Endpoint& from, TimePoint now,
                Route route = Route::Direct);
    void onPeerInit(proto::ByteView datagram, const Endpoint& from, TimePoint now,
                    Route route = Route::Direct);
    void onPeerResponse(std::uint32_t index, proto::ByteView datagram, const Endpoint& from,
                        TimePoint now, Route route = Route::Direct);

    // Datagrams from the TURN server go to the relay.
    bool isRelayServer(const Endpoint& from) const { return m_relay.isServer(from); }
    void onRelayDatagram(proto::ByteView datagram, TimePoint now) {
        m_relay.onDatagram(datagram, now);
    }
    // The network says nothing listens at the relay's address (an ICMP error).
    void onRelayUnreachable() { m_relay.onUnreachable(); }

    void onTimer(TimePoint now);
    std::optional<TimePoint> nextDeadline() const;
    // Says Bye on every path and forgets every peer.
    void stop();

    // For tests and log lines.
    std::optional<PathState> pathState(const std::string& user) const;
    std::uint64_t refusedRelayedCandidates() const { return m_refusedRelayed; }

private:
    // Connect: resent with back-off until acknowledged, then every kConnectRepeat while no
    // path is up and no handshake runs.
    struct ConnectSignal {
        bool acked = true;
        bool introduce = false;
        Duration gap{};
        TimePoint next{};
    };
    // What the doubt of an in-doubt path has done so far.
    struct Doubt {
        TimePoint since{};
        TimePoint nextProbe{};
        TimePoint nextRecheck{};
        unsigned rechecks = 0;
        std::optional<TimePoint> offlineSince; // the server said the peer went offline
    };
    struct Peer {
        std::string user;
        bool isObject = false;
        PathState state = PathState::Down;
        TimePoint stateSince{};
        SessionSet sessions;
        std::unique_ptr<Outgoing> outgoing;
        std::vector<Incoming> incoming;
        Doubt doubt; // InDoubt only
        ConnectSignal connect;
        DirectRechecks rechecks;  // while the relay carries the path
        bool toldOffline = false; // the application heard that the user is not online
        PingTracker pings;
        // Why no path can be made, as last told: each cause is told once, not once per
        // introduction that ends the same way (cleared when a path comes up).
        std::string toldNoPath;
        std::optional<Endpoint> seenAt; // where the server saw the peer at its last introduction
        Birthday birthday;
    };

    // peers.cpp
    Peer* find(const std::string& user);
    Attempt* findAttempt(Peer& peer, std::uint64_t introId);
    std::vector<Attempt*> attempts(Peer& peer);
    void sendConnect(Peer& peer, bool introduce, TimePoint now);
    void connectTimer(Peer& peer, TimePoint now);
    std::optional<TimePoint> connectDeadline(const Peer& peer) const;
    void onConnectAck(const proto::ConnectAck& ack, TimePoint now);
    bool idle(const Peer& peer) const;
    void forget(const std::string& user); // an idle peer, with what it holds on the relay
    void forgetIdlePeers();
    bool rememberIntro(std::uint64_t introId);

    // peer_checks.cpp
    void startAttempt(Peer& peer, Attempt& attempt, const proto::Intro& intro, TimePoint now);
    void startOutgoing(Peer& peer, const proto::Intro& intro, TimePoint now);
    void startIncoming(Peer& peer, const proto::Intro& intro, TimePoint now);
    void sendChecks(Peer& peer, Attempt& attempt, proto::ByteView datagram, TimePoint now);
    void checksTimer(Peer& peer, TimePoint now);
    void attemptTimer(Peer& peer, Attempt& attempt, proto::ByteView datagram, TimePoint now);
    void attemptDeadlines(const Peer& peer, const Attempt& attempt, bool checking,
                          Earliest& next) const;
    std::optional<TimePoint> joinDue(const Attempt& attempt) const;
    std::optional<TimePoint> verdictDue(const Peer& peer, const Attempt& attempt) const;
    std::unique_ptr<Session> makeSession(IndexLease index, const proto::HandshakeResult& keys,
                                         const Endpoint& from, Route route,
                                         std::uint64_t introOrder, TimePoint now);
    Peer* incomingFor(std::uint64_t introId, Incoming** in);

    // peer_paths.cpp
    void setState(Peer& peer, PathState state, TimePoint now);
    PathKind kindOf(const Peer& peer, const Endpoint& addr, Route route) const;
    // Seals and sends. With stampDeparture, returns when the datagram left (on the context's
    // clock: the system's transmit stamp on a direct path); otherwise now.
    TimePoint sendOn(Session& session, const proto::Bytes& payload, TimePoint now,
                     bool stampDeparture = false);
    void sendTo(const Endpoint& to, Route route, proto::ByteView datagram, TimePoint now);
    void promote(Peer& peer, std::unique_ptr<Session> session, TimePoint now);
    // askAgain: a peer object asks the server for the peer again at once.
    void pathDown(Peer& peer, const std::string& reason, bool sayBye, TimePoint now,
                  bool askAgain = true);
    void report(const Peer& peer, bool up, const Session& session, const std::string& reason = {});
    // What (Addr) says: the peer's address on a direct path; on a relayed one the relayed
    // address that carries it (ours when the path goes through our allocation).
    Endpoint reportedAddr(const Session& session) const;
    void heard(Peer& peer, Session& session, const Endpoint& from, Route route, TimePoint now);
    void pathTimer(Peer& peer, TimePoint now);
    std::optional<TimePoint> pathDeadline(const Peer& peer) const;
    void verdict(Peer& peer, Attempt& attempt);
    // Why the relay cannot bridge this node's family and the peer's, or empty.
    std::string familyGap(const Attempt& attempt) const;
    std::string pairText(const Session& session) const;

    // peer_offers.cpp
    void onPeerNat(const proto::PeerNat& m, TimePoint now);
    // Whether this attempt's pairs cannot complete directly, from both NATs; logs the first
    // time it says so for an attempt.
    void judgeDirect(Peer& peer, Attempt& attempt, TimePoint now);
    void onRelayReady(TimePoint now);
    void onRelayed(const Endpoint& from, proto::ByteView datagram, TimePoint now);
    void permitAttempt(Peer& peer, const Attempt& attempt, TimePoint now);
    // Offers the mapped address and, unless a relayed path is up, the relayed one.
    void offerRelayed(Peer& peer, Attempt& attempt, TimePoint now);
    std::vector<std::string> offeredCandidates(const Attempt& attempt) const;
    // A new allocation: the paths through it come back (peer_offers.cpp).
    void resumeThroughRelay(Peer& peer, TimePoint now);
    bool attemptRunning(const Peer& peer) const;
    // A Ping on session's keys to another address than the session's.
    void probeAt(Session& session, const Endpoint& to, TimePoint now);
    void onPeerCandidates(const proto::PeerCandidates& m, TimePoint now);
    void onCandidateAck(const proto::CandidateAck& m);

    // peer_birthday.cpp
    BirthdayRole birthdayRoleFor(const Peer& peer) const;
    void birthdayTimer(Peer& peer, TimePoint now);
    std::optional<TimePoint> birthdayDeadline(const Peer& peer) const;
    void startBirthday(Peer& peer, Session& session, TimePoint now);
    void endBirthday(Peer& peer); // closes the spares that it holds
    // Seals a PeerKeepalive on session for a datagram that goes elsewhere than its address.
    std::optional<proto::Bytes> sealedKeepalive(Session& session);

    // peer_echo.cpp
    void handleMessage(Peer& peer, Session& session, proto::ByteView payload, TimePoint now);
    // Returns when the Ping left, on the context's clock.
    TimePoint sendPing(Session& session, const proto::Ping& ping, TimePoint now);

    NodeContext& m_ctx;
    std::function<bool(const proto::Bytes&, TimePoint)> m_sendToServer;
    PathConfig m_config;
    IndexBook m_indices; // before the peers, whose sessions hold leases on it
    std::map<std::string, Peer> m_peers;
    std::uint64_t m_introOrder = 0;
    std::uint64_t m_dropped = 0;        // packets that failed authentication
    std::uint64_t m_refusedRelayed = 0; // offered relayed candidates that are not on the relay
    std::deque<std::uint64_t> m_seenIntros;
    CheckBudget m_budget;
    EarlyInits m_earlyInits;
    RelayCandidates m_relay;
    std::optional<Endpoint> m_mapped; // the router's mapping of this node's port
    TimePoint m_mappedSince{};
    // This node's NAT and the peers' (PeerNat, just before their Intros), bounded.
    proto::NatBehaviour m_ownNat;
    std::optional<Endpoint> m_ownSeenAt;
    std::map<std::string, proto::NatBehaviour> m_peerNat;
    std::string m_sparesFor; // the peer whose birthday holds the node's spare sockets
};

} // namespace kw::node
