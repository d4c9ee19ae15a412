// Peer objects and the encrypted paths to them: introductions from the server, the NNpsk0 peer
// handshake over every candidate endpoint, path up/down reports, keepalives, Bye, NAT rebinding,
// and the ping echo. Lives on the I/O thread.
#pragma once

#include "nodelib/net.h"
#include "nodelib/ping.h"
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/packet.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kw::node {

class Peers {
public:
    // sendToServer returns false while the node has no logged-in server session.
    Peers(NodeContext& ctx, std::function<bool(const proto::Bytes&, TimePoint)> sendToServer);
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

    bool ownsIndex(std::uint32_t index) const { return m_owners.count(index) != 0; }
    void onData(std::uint32_t index, proto::ByteView datagram, const Endpoint& from,
                TimePoint now);
    void onPeerInit(proto::ByteView datagram, const Endpoint& from, TimePoint now);
    void onPeerResponse(std::uint32_t index, proto::ByteView datagram, const Endpoint& from,
                        TimePoint now);

    void tick(TimePoint now);
    // Says Bye on every path and forgets every peer.
    void stop();

private:
    struct Session {
        std::uint32_t index = 0;
        std::unique_ptr<proto::Transport> transport;
        Endpoint addr;
        PathKind kind = PathKind::Direct;
        std::uint64_t introOrder = 0;  // local arrival order of the introduction it came from
        TimePoint created{};
        TimePoint lastHeard{};
        TimePoint lastSent{};
        TimePoint retireAt{};
    };
    // Initiator side of an introduction: PeerInit to every candidate until one answers.
    struct Outgoing {
        std::uint32_t index = 0;
        std::uint64_t introOrder = 0;
        proto::PeerHandshakeInitiator handshake;
        std::vector<Endpoint> candidates;
        TimePoint nextSend{};
        TimePoint giveUpAt{};
    };
    // Responder side: an introduction waiting for the initiator's PeerInit, and the answer we
    // gave, so that a repeated PeerInit gets the same response.
    struct Incoming {
        std::uint64_t introId = 0;
        std::uint64_t introOrder = 0;
        proto::Digest pairKey{};
        TimePoint expires{};
        std::vector<Endpoint> candidates;  // the initiator's endpoints, punched until it calls
        TimePoint nextPunch{};
        std::uint32_t initiatorIndex = 0;  // nonzero once answered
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
        std::vector<std::unique_ptr<Session>> pending;  // answered, waiting for a first packet
        std::vector<std::unique_ptr<Session>> retired;  // replaced; late packets still count
        std::unique_ptr<Outgoing> outgoing;
        std::vector<Incoming> incoming;
        TimePoint nextConnect{};
        PingTracker pings;
    };

    Peer* find(const std::string& user);
    // A session from a completed handshake, heard from just now.
    static std::unique_ptr<Session> makeSession(std::uint32_t index,
                                                const proto::HandshakeResult& keys,
                                                const Endpoint& from, std::uint64_t introOrder,
                                                TimePoint now);
    std::vector<Endpoint> candidatesOf(const proto::Intro& intro, std::string& list) const;
    void punch(const std::vector<Endpoint>& candidates);
    Session* findSession(Peer& peer, std::uint32_t index, bool& isPending);
    // Seals and sends. With stampDeparture, returns when the datagram left (on the context's
    // clock); otherwise now.
    TimePoint sendOn(Session& session, const proto::Bytes& payload, TimePoint now,
                     bool stampDeparture = false);
    void sendConnect(Peer& peer, bool introduce, TimePoint now);
    void promote(Peer& peer, std::unique_ptr<Session> session, TimePoint now);
    void pathDown(Peer& peer, const std::string& reason, bool sayBye, TimePoint now);
    void report(const Peer& peer, bool up, const Endpoint& addr, PathKind kind);
    void dropSession(std::unique_ptr<Session>& session);
    void dropOutgoing(Peer& peer);
    void forgetHandshakes(Peer& peer);
    void handleMessage(Peer& peer, Session& session, proto::ByteView payload, TimePoint now);
    void tickPeer(Peer& peer, TimePoint now);
    bool idle(const Peer& peer) const;

    NodeContext& m_ctx;
    std::function<bool(const proto::Bytes&, TimePoint)> m_sendToServer;
    std::map<std::string, Peer> m_peers;
    std::unordered_map<std::uint32_t, std::string> m_owners;  // receiver index -> user
    std::uint64_t m_introOrder = 0;
    std::uint64_t m_dropped = 0;  // packets that failed authentication
};

} // namespace kw::node
