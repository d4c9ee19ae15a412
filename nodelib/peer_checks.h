// The check scheduler: one Attempt per introduction being checked, in either role, with the
// pacing of its rounds (RFC 8445 section 6.1.4.2 paces checks the same way: first 20 ms apart,
// each gap half as long again, at most 500 ms), how far its checks have come, the relayed
// candidate it offers the peer, and the budgets that bound what introductions can make this
// node send (docs/protocol.md 9.5).
#pragma once

#include "nodelib/candidates.h"
#include "nodelib/net.h"
#include "nodelib/path_limits.h"
#include "nodelib/peer_sessions.h"
#include "proto/handshake.h"
#include "proto/messages.h"

#include <cstdint>
#include <map>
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
    // The two NATs leave no direct pair a chance (nat_probe.h): the relayed pairs join at once
    // instead of after P2PTryTime; the direct checks go on beside them.
    bool relayAtOnce = false;
    TimePoint started{};
    TimePoint expires{};
    CheckPacer pacer;
    unsigned probes = 0; // datagrams sent for it, against its budget
    unsigned rounds = 0; // rounds sent (a recheck sends path::kRecheckRounds)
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

    // P2PTryTime has passed, or direct cannot work: the relayed pairs are checked too.
    bool relayPhase(TimePoint now, Duration p2pTryTime) const {
        return !directOnly && (relayAtOnce || now - started >= p2pTryTime);
    }
    bool isPeerRelayed(const Endpoint& ep) const;
    bool roundsLeft() const;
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

// The direct rechecks of a peer reached through the relay (path_limits.h): when the next is
// due, and which of a recheck's addresses are still worth a datagram.
class DirectRechecks {
public:
    // A relayed session became current: the next recheck follows the current gap.
    void relayed(TimePoint now) { m_next = now + m_gap; }
    // nullopt once no address is left to check.
    std::optional<TimePoint> next() const;
    // A recheck is asked for now: the next one after twice the gap.
    void asked(TimePoint now);
    // The direct endpoints that a recheck's introduction lists: those to check, counted. A list
    // other than the last one starts over (the peer's addresses changed).
    std::vector<Endpoint> admit(const std::vector<Endpoint>& direct);
    // This node's addresses changed: every address is worth checking again, soon.
    void restart(TimePoint now);

private:
    void startOver();
    Duration m_gap = path::kDirectRecheck;
    TimePoint m_next{};
    bool m_exhausted = false;
    std::vector<Endpoint> m_listed;          // the last recheck's list, sorted
    std::map<Endpoint, unsigned> m_rechecks; // how many rechecks each address was in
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
