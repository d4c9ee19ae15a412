// The check scheduler: one Attempt per introduction being checked, in either role, with the
// pacing of its rounds (RFC 8445 section 6.1.4.2 paces checks the same way: first 20 ms apart,
// each gap half as long again, at most 500 ms), how far its checks have come, the relayed
// candidate it offers the peer, and the budgets that bound what introductions can make this
// node send (docs/protocol.md 9.5).
#pragma once

#include "nodelib/candidates.h"
#include "nodelib/net.h"
#include "nodelib/peer_sessions.h"
#include "proto/handshake.h"
#include "proto/messages.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kw::node {

// How far the checks of one introduction have come. The checks go on in every phase until the
// attempt expires or a session completes.
enum class CheckPhase {
    Direct,    // direct pairs only, until P2PTryTime
    WithRelay, // the relayed pairs joined, with fast rounds of their own
    NoPath,    // the user was told that no pair answers in time
};

// Our relayed address, offered to the peer through the server for this introduction.
enum class OfferState { None, Sent, Acked, GivenUp };

struct Attempt {
    std::uint64_t introId = 0;
    std::uint64_t introOrder = 0;
    std::vector<Endpoint> direct;      // the peer's consented endpoints
    std::optional<Endpoint> observed;  // the first of them, where the server sees the peer
    std::vector<Endpoint> peerRelayed; // the peer's relayed endpoints, from PeerCandidates
    unsigned offeredDirect = 0;        // direct endpoints added from PeerCandidates
    bool directOnly = false;           // a relayed path is up already: direct pairs only
    TimePoint started{};
    TimePoint expires{};
    CheckPacer pacer;
    unsigned probes = 0; // datagrams sent for it, against its budget
    // Bytes received for this introduction (its Intro, the peer's candidates) and bytes sent
    // to addresses that nobody has shown to be the peer's: for a stranger, the second stays
    // within kStrangerAmplification times the first (RFC 9000 section 8.1's rule).
    std::size_t received = 0;
    std::size_t unverifiedSent = 0;
    unsigned unverifiedRefused = 0; // datagrams held back by that rule
    CheckPhase phase = CheckPhase::Direct;
    OfferState offer = OfferState::None;
    int offerResends = 0;
    TimePoint nextOffer{};

    // P2PTryTime has passed: the relayed pairs are checked too.
    bool relayPhase(TimePoint now, Duration p2pTryTime) const {
        return !directOnly && now - started >= p2pTryTime;
    }
    bool isPeerRelayed(const Endpoint& ep) const;
};

// Initiator side: PeerInit to every pair until one answers.
struct Outgoing : Attempt {
    IndexLease index;
    proto::PeerHandshakeInitiator handshake;
};

// Responder side: an introduction waiting for the initiator's PeerInit, and the answer given,
// so that a repeated PeerInit gets the same response.
struct Incoming : Attempt {
    proto::Digest pairKey{};
    std::uint32_t initiatorIndex = 0; // nonzero once answered
    proto::Bytes response;
    bool answered() const { return initiatorIndex != 0; }
    ~Incoming();
    Incoming() = default;
    Incoming(Incoming&&) = default;
    Incoming& operator=(Incoming&&) = default;
};

// The budgets of check datagrams: per introduction, and per second over all of them, smaller
// for users that are not peer objects here.
class CheckBudget {
public:
    CheckBudget();
    // True when n more datagrams for attempt fit (and counts them).
    bool admit(Attempt& attempt, bool stranger, unsigned n, TimePoint now);
    // True when `bytes` more to unverified addresses fit a stranger's introduction (and
    // counts them).
    static bool admitUnverified(Attempt& attempt, std::size_t bytes);

private:
    ProbeBudget m_all;
    ProbeBudget m_strangers;
};

// The bytes of an Intro's Data packet.
std::size_t introBytes(const proto::Intro& intro);

// PeerInits that arrive before the Intro that they belong to (the Intro comes through the
// server, the PeerInit straight from the initiator, and either may win): kept a short while,
// a few per introduction id and a bounded number in all, and answered when the Intro comes.
class EarlyInits {
public:
    struct Held {
        std::uint64_t introId = 0;
        proto::Bytes datagram;
        Endpoint from;
        TimePoint until{};
    };
    // False when it was not kept (a full share for that id).
    bool keep(std::uint64_t introId, proto::ByteView datagram, const Endpoint& from, TimePoint now);
    std::vector<Held> take(std::uint64_t introId);
    void expire(TimePoint now);
    std::optional<TimePoint> nextDeadline() const;
    std::size_t size() const { return m_held.size(); }

private:
    std::vector<Held> m_held; // in arrival order, so also in order of until
};

} // namespace kw::node
