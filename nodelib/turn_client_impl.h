// The TURN client's state, shared by turn_client.cpp (the allocation: credentials, requests,
// retransmissions, refreshes) and turn_channels.cpp (permissions, channels and the data that
// goes through them). Internal to the node library.
#pragma once

#include "nodelib/turn_client.h"
#include "nodelib/stream_socket.h"
#include "proto/stun.h"

#include <deque>
#include <map>
#include <vector>

namespace kw::node {
namespace turn {

using namespace std::chrono_literals;

// RFC 8489 section 6.2.1: RTO 500 ms, doubled for each of the Rc = 7 requests, and after the
// last one a wait of Rm = 16 RTOs: 0, 0.5, 1.5, 3.5, 7.5, 15.5, 31.5 s, given up at 39.5 s.
inline constexpr Duration kRto = 500ms;
inline constexpr int kRc = 7;
inline constexpr int kRm = 16;
// RFC 8656 sections 9 and 12: permissions last 300 s and channels 600 s; refreshed a minute early.
inline constexpr Duration kPermissionRefresh = 4min;
inline constexpr Duration kChannelRefresh = 9min;
inline constexpr std::size_t kMaxQueued = 8;
// The time a request waits for its answer: 0.5 + 1 + 2 + 4 + 8 + 16 s, and 8 s after the last.
inline constexpr Duration kGiveUp = 39500ms;
// A probe's Refresh is sent again this far apart at most, for the same kGiveUp, so that a
// relay that comes back is heard of at once.
inline constexpr Duration kUrgentRto = 1s;

enum class Kind { Allocate, Refresh, CreatePermission, ChannelBind };

// What a request that answers an earlier one carries over from it.
struct Retry {
    int staleNonces = 0;
    int mismatches = 0;
    Duration delay{}; // sent at once when zero
};

proto::stun::Address toStun(const Endpoint& endpoint);

// The whole messages at the front of what a stream delivered (turn_stream.cpp) move from buffer
// to out, in order; what is left is the start of the next one. False when the stream holds
// something that is neither STUN nor ChannelData (the rest of it cannot be framed).
bool takeStreamMessages(proto::Bytes& buffer, std::vector<proto::Bytes>& out);
Endpoint fromStun(const proto::stun::Address& address);

} // namespace turn

struct TurnClient::Impl {
    using Kind = turn::Kind;
    using Retry = turn::Retry;

    enum class State { Idle, Allocating, Allocated };

    struct Transaction {
        Kind kind;
        proto::stun::TransactionId id{};
        proto::Bytes wire;
        Endpoint peer; // CreatePermission, ChannelBind
        bool authenticated = false;
        int staleNonces = 0;
        int mismatches = 0;
        bool urgent = false; // retransmitted kUrgentRto apart at most
        int sent = 0;        // 0: waiting to be sent at nextAt
        TimePoint firstSent;
        TimePoint nextAt;
    };

    struct Permission {
        bool granted = false;
        bool inFlight = false;
        bool refused = false;
        TimePoint refreshAt;
    };

    struct Channel {
        std::uint16_t number = 0; // 0: none (we ran out of numbers)
        bool bound = false;
        bool inFlight = false;
        TimePoint refreshAt;
        std::deque<proto::Bytes> queued; // until the permission is granted
    };

    Impl(NodeContext& c, TurnServerConfig cfg, Callbacks cbs)
        : ctx(c), config(std::move(cfg)), callbacks(std::move(cbs)) {
        config.server = canonical(config.server);
    }
    ~Impl() {
        forgetAllocation();
        proto::secureWipe(config.password.data(), config.password.size());
    }

    NodeContext& ctx;
    TurnServerConfig config;
    Callbacks callbacks;
    State state = State::Idle;
    std::string realm;
    std::string nonce;
    std::optional<std::array<std::uint8_t, 16>> key;
    std::optional<Endpoint> relayed; // in the family of the relay's own address
    // RFC 8656 section 7.2: every Allocate asks for an IPv4 and an IPv6 relayed address
    // (ADDITIONAL-ADDRESS-FAMILY), so that a peer of either family can be reached; the one of
    // the other family, and why there is none (ADDRESS-ERROR-CODE, or a relay that refused
    // the pair with 440 and was asked for one family only).
    std::optional<Endpoint> relayedOther;
    std::string familyProblem;
    bool askDual = true;
    TimePoint refreshAt;
    std::vector<Transaction> pending;
    std::map<asio::ip::address, Permission> permissions;
    std::map<Endpoint, Channel> channels;
    std::uint16_t nextChannel = proto::stun::kMinChannel;
    bool answered = false; // any response since start()
    bool urgent = false;   // the next Allocate or Refresh is retransmitted kUrgentRto apart
    // Over TCP or TLS: the connection, and what arrived of a message that is not whole yet.
    std::unique_ptr<StreamSocket> stream;
    proto::Bytes streamIn;
    // setCredentials() during an allocation: used from the next one on.
    std::optional<std::pair<std::string, std::string>> nextCredentials;

    std::string serverText() const { return endpointText(config.server); }
    bool overStream() const { return config.transport != RelayTransport::Udp; }
    // To the relay: a datagram over UDP, or bytes on the stream.
    void transmit(proto::ByteView message);
    // TurnClient::probe.
    void probeAllocation(TimePoint now);

    // ---- the stream (turn_stream.cpp) -------------------------------------------------------
    bool openStream(TimePoint now);
    void closeStream();
    void onStreamBytes(proto::ByteView bytes);
    void onMessage(proto::ByteView message, TimePoint now);

    // ---- the allocation (turn_client.cpp) --------------------------------------------------
    void forgetAllocation();
    // The owner's failed() may call anything, even start() again: the client is idle first,
    // and nothing touches this object after the call.
    void fail(const std::string& reason);
    void deriveKey();
    void useCredentials(const std::string& username, const std::string& password);
    void dropNextCredentials();
    // Builds and sends a request; false when it could not even be built (the RNG failed).
    bool request(Kind kind, const Endpoint& peer, TimePoint now, Retry retry = {},
                 std::optional<std::uint32_t> lifetime = std::nullopt, bool track = true);
    void resend(const Transaction& t, TimePoint now, Retry retry);
    void onResponse(proto::ByteView datagram, const proto::stun::Message& m, TimePoint now);
    void onError(const Transaction& t, const proto::stun::Message& m, TimePoint now);
    void onSuccess(const Transaction& t, const proto::stun::Message& m, TimePoint now);
    void onAllocated(const proto::stun::Message& m, TimePoint now);
    void scheduleRefresh(std::uint32_t lifetime, TimePoint now);
    // One due retransmission or timeout; false when the client failed (and must not be touched).
    bool retransmit(TimePoint now);
    void refreshDue(TimePoint now);

    // ---- permissions, channels, data (turn_channels.cpp) -----------------------------------
    void askPermission(const asio::ip::address& ip, TimePoint now);
    // The allocation has a relayed address in ip's family (else the relay answers 443).
    bool reaches(const asio::ip::address& ip) const;
    void onPermissionAnswer(const Transaction& t, const std::string* refusal, TimePoint now);
    void onChannelAnswer(const Transaction& t, const std::string* refusal, TimePoint now);
    void onPermitted(const Endpoint& peer, Channel& channel, TimePoint now);
    void refreshPeers(TimePoint now);
    void sendIndication(const Endpoint& peer, proto::ByteView data);
    void onIndication(const proto::stun::Message& m, TimePoint now);
    void onChannelData(const proto::stun::ChannelData& frame, TimePoint now);
    void deliver(const Endpoint& peer, proto::ByteView data, TimePoint now);
};

} // namespace kw::node
