// A TURN client (RFC 8656) for one allocation on one TURN server, over the node's own UDP
// socket or over a TCP connection, with TLS on it or not (RFC 8656 section 3.1; the relayed
// side stays UDP, so peers see no difference): Allocate with the long-term credential mechanism (the 401 and 438 nonce rounds of
// RFC 8489 section 9.2), Refresh before the lifetime ends, CreatePermission for each peer
// address, ChannelBind and ChannelData for the peers it carries traffic to, and the
// retransmissions of RFC 8489 section 6.2.1. The credentials are the short-lived REST ones that
// the connect server puts in each introduction. Lives on the I/O thread; time is passed in, so
// the state machine runs on an injected clock in tests.
//
// The relay only forwards: what the node sends through it is a sealed packet of the peer
// protocol, so the relay never sees a key or a plaintext.
#pragma once

#include "nodelib/net.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kw::node {

// How the node reaches the TURN server. The peers' side of an allocation is UDP whatever this is.
enum class RelayTransport { Udp, Tcp, Tls };
const char* relayTransportName(RelayTransport transport); // "UDP", "TCP", "TLS"

struct TurnServerConfig {
    Endpoint server;      // where the TURN server listens
    std::string username; // REST username, "<expiry>:<user>"
    std::string password; // REST password; never logged
    RelayTransport transport = RelayTransport::Udp;
    std::string tlsName{}; // TLS: the name the certificate must carry (RelayCfg's host)
    std::string caFile{};  // TLS: CAs to trust instead of the system's store
};

class TurnClient {
public:
    struct Callbacks {
        // The allocation exists: its relayed transport address, and the node's address as the
        // TURN server saw it (XOR-MAPPED-ADDRESS). Called once per allocation.
        std::function<void(const Endpoint& relayed, const Endpoint& mapped)> allocated;
        // No allocation can be had, or the one we had is gone (refresh refused, no answer
        // after every retransmission). reason is a sentence fragment for a log line that names
        // the server and what it said, e.g. "the relay 10.77.0.1:443 refused the allocation:
        // 401 Unauthorized". The client is idle afterwards until start() again.
        std::function<void(const std::string& reason)> failed;
        // A datagram that a peer sent to our relayed address (ChannelData or a Data
        // indication): peer is the peer's address as the relay saw it.
        std::function<void(const Endpoint& peer, proto::ByteView data, TimePoint now)> received;
    };

    TurnClient(NodeContext& ctx, TurnServerConfig config, Callbacks callbacks);
    ~TurnClient();
    TurnClient(const TurnClient&) = delete;
    TurnClient& operator=(const TurnClient&) = delete;

    const Endpoint& server() const;
    // Sends the first Allocate. Does nothing when an allocation exists or is being made.
    void start(TimePoint now);
    // Deletes the allocation (Refresh with lifetime 0, sent once) and forgets everything.
    void stop();
    // New REST credentials, e.g. from a later introduction; used from the next request on
    // that is not part of an existing allocation: the relay refuses (441) a username other
    // than the one an allocation was made with, so a live allocation keeps its own.
    void setCredentials(const std::string& username, const std::string& password);

    bool allocated() const;
    std::optional<Endpoint> relayedAddress() const;
    // Every relayed address of the allocation, one per family (RFC 8656 section 7.2), the one
    // of the relay's own family first; and why a family is missing (empty when none is, or
    // when nobody has said).
    std::vector<Endpoint> relayedAddresses() const;
    std::string familyProblem() const;
    // The relay has answered a request since start(): it is reachable over this transport.
    bool answered() const;
    // The allocation may be gone (a relayed path stopped answering): a Refresh asks the relay
    // now, retransmitted at most a second apart, so that a relay that lost the allocation
    // (437) or comes back after a restart is heard of within a second. Nothing while a Refresh
    // is in flight or no allocation exists.
    void probe(TimePoint now);

    // Installs (and keeps refreshing) a permission for the peer's IP address and binds a
    // channel to peer. Traffic to the peer may be sent at once; it goes out once the
    // permission has been granted (queued meanwhile, a few datagrams at most).
    void permit(const Endpoint& peer, TimePoint now);
    // Forgets the permission and channel for peer (they expire on the server).
    void forget(const Endpoint& peer);
    // Sends data to peer through the relay: ChannelData once the channel is bound, a Send
    // indication before. False when there is no allocation or no permit() for that peer.
    bool sendTo(const Endpoint& peer, proto::ByteView data, TimePoint now);

    // A datagram that came from server(): a STUN response or indication, or ChannelData.
    // Ignored over a stream transport, whose messages arrive on the stream.
    void onDatagram(proto::ByteView datagram, TimePoint now);
    // Retransmissions, refreshes of the allocation, permissions and channels that are due.
    void onTimer(TimePoint now);
    // When onTimer() next has something to do; nullopt while idle. Exact: the node's timer
    // fires then and not before. Calling onTimer() at other times is harmless.
    std::optional<TimePoint> nextDeadline() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kw::node
