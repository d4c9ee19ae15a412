// Who is online, who watches whom, and the introductions that pair two online users: a fresh
// pair key and intro id for both, the requester as Initiator, each given the other's endpoints.
#pragma once

#include "server/relay_grants.h"
#include "server/sessions.h"
#include "server/turn.h"

#include "proto/messages.h"

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kw::server {

// Both nodes of a pair may ask at once; one introduction serves both. Short enough that a node
// whose path went silent gets fresh checks within seconds.
using proto::timing::kIntroRateLimit;
// An Intro is resent until the node acknowledges it (proto/timing.h).
using proto::timing::kIntroFirstResend;
using proto::timing::kIntroResends;
inline constexpr std::size_t kMaxPendingIntros = 4096;
// CandidateOffer and CandidateAck are forwarded only for the pair's latest introduction, at most
// kMaxOffersPerIntro of each from each side (a node sends one offer and resends it at most 8
// times, docs/protocol.md 9.3), and within a session's budget of kOfferBurst, one more every
// kOfferRefill: what one session can make the server send a peer is a few small messages an
// introduction.
inline constexpr unsigned kMaxOffersPerIntro = 8;
inline constexpr double kOfferBurst = 16;
inline constexpr auto kOfferRefill = std::chrono::milliseconds(250);
// Introductions that a session receives from strangers (sessions whose user it does not
// watch): kStrangerIntroBurst, one more every kStrangerIntroRefill, counted apart for anonymous
// and account requesters, so that a flood of anonymous sessions cannot keep account users
// from reaching it.
inline constexpr double kStrangerIntroBurst = 8;
inline constexpr auto kStrangerIntroRefill = std::chrono::seconds(2);

// Where presence sends its messages: the server seals them for the session's transport.
class Outbox {
public:
    virtual void send(Session& session, const proto::Bytes& payload) = 0;

protected:
    ~Outbox() = default;
};

// Presence across the members of a cluster (server/cluster/remote_presence.h): asked about
// users that are not online here. A single server has none.
class PresenceRelay {
public:
    // Whether `session` may be introduced to `user` on another member now: the user is online
    // there and the pair was not introduced within kIntroRateLimit.
    // The user is online on another member, from a node other than nodeId (0 matches none).
    virtual bool onlineFromAnotherNode(const std::string& user, std::uint64_t nodeId) = 0;
    virtual bool introducible(const Session& session, const std::string& user,
                              Clock::time_point now) = 0;
    // Starts that introduction; false when it could not be sent.
    virtual bool introduce(Session& session, const std::string& user, Clock::time_point now) = 0;
    // The session stopped watching the user: a new Connect introduces again at once.
    virtual void disconnected(const Session& session, const std::string& user) = 0;
    // The session leaves this member: offline tells the others, a hand-over (its node resumed
    // on another member) does not.
    virtual void leaving(const Session& session, bool offline) = 0;
    // The node of `old` logged in again here as `fresh` (resume): fresh keeps old's pairs.
    virtual void resumed(const Session& old, const Session& fresh) = 0;
    // Candidates and their acknowledgements for a peer that this member introduced the session
    // to across the cluster; false when dropped for the pair's introduction id or the limits
    // of a local pair (kMaxOffersPerIntro, the sender's signal budget).
    virtual bool forwardCandidates(const Session& from, const proto::CandidateOffer& offer,
                                   Clock::time_point now) = 0;
    virtual bool forwardCandidateAck(const Session& from, const proto::CandidateAck& ack,
                                     Clock::time_point now) = 0;

protected:
    ~PresenceRelay() = default;
};

class Presence {
public:
    Presence(SessionTable& sessions, Outbox& outbox, const TurnIssuer* turn,
             bool anonymousRelay = true)
        : m_sessions(sessions), m_outbox(outbox), m_grants(turn, anonymousRelay) {}
    void setRelay(PresenceRelay* relay) { m_relay = relay; }
    std::size_t onlineCount() const { return m_online.size(); }
    bool onlineElsewhere(const std::string& user, std::uint64_t nodeId) {
        return m_relay && m_relay->onlineFromAnotherNode(user, nodeId);
    }

    // The online session of a user, if any.
    Session* online(const std::string& user);
    // Registers a session that has just logged in (the caller has ended or resumed any older
    // session of the same user) and introduces every session that watches the user, except
    // those that the session already counts as introduced (carried over by resume).
    void goOnline(Session& session, Clock::time_point now);
    // The node of `old` logged in again as `fresh` while `old` was still online: `fresh` takes
    // over old's watches and introductions, and every other session's record of having been
    // introduced to old now names fresh. Nobody is told; the caller then erases old, without
    // goOffline.
    void resume(Session& old, Session& fresh);
    // Unregisters an online session: PeerOffline to everyone that watches the user or was
    // introduced to this session.
    void goOffline(Session& session);
    // Unregisters an online session whose node now logs in on another member: nobody is told.
    void handOver(Session& session);

    // The session's node reports its NAT: kept for the Intros that introduce it from now on,
    // and, when it changed, told to every session it is introduced to, within the session's
    // signal budget. False when that budget is spent.
    bool natReported(Session& session, const proto::NatBehaviour& nat, Clock::time_point now);
    // PeerNat about `about` (or a user on another member) to `to`, just before an Intro of
    // introId.
    void tellNat(Session& to, const Session& about, std::uint64_t introId) {
        tellNat(to, about.user, about.nat, introId);
    }
    void tellNat(Session& to, const std::string& user, const proto::NatBehaviour& nat,
                 std::uint64_t introId);

    // ---- For the cluster relay: the same messages as for a local pair ----
    // The sessions here that watch the user.
    std::vector<std::uint32_t> watchersOf(const std::string& user) const;
    // PeerOffline for user to its watchers here and to the sessions named in alsoTell.
    void tellOffline(const std::string& user, const std::vector<std::uint32_t>& alsoTell);
    // The Intro for `to` about peerUser at peerEndpoints, with the TURN credentials that `to`
    // gets (RelayGrants: none when it may have none).
    proto::Intro introTo(const Session& to, const std::string& peerUser,
                         std::vector<std::string> peerEndpoints, std::uint64_t id,
                         const proto::Digest& key, proto::IntroRole role, Clock::time_point now);
    // Sends it and resends it until acknowledged; false (nothing sent) when it would not fit
    // one datagram. The pair key in it is wiped.
    bool deliverIntro(Session& to, proto::Intro& intro, Clock::time_point now);
    void sendTo(Session& to, const proto::Bytes& payload) { m_outbox.send(to, payload); }
    static std::vector<std::string> endpointsOf(const Session& session);
    // The limits of a local pair, for a pair whose sessions live on two members: the sender's
    // budget of offers and acks (spent when it allows one), and the target's budget of
    // introductions from strangers (spent when requester is one to it).
    bool takeSignalBudget(const Session& from, Clock::time_point now);
    bool strangerAdmits(const std::string& requester, bool anonymous, const Session& target,
                        Clock::time_point now);
    // The live introduction id of a local pair (0: none), and setting it for a pair that has
    // just become local (a node that came back from another member keeps its pairs).
    std::uint64_t liveIntroId(const Session& a, const Session& b) const;
    void setLiveIntro(const Session& a, const Session& b, std::uint64_t id);

    // Limit: the watch list is full (kMaxWatches names or kMaxWatchBytes). IntroLimit: watching,
    // but the session has used up its introductions (kIntroBurst, then one per kIntroRefill;
    // at most kMaxIntroducedWith sessions at a time). TooLarge: the introduction would not fit
    // one datagram, so none was made (logged).
    enum class WatchResult { Watching, Limit, Self, IntroLimit, TooLarge };
    WatchResult connect(Session& session, const proto::Connect& request, Clock::time_point now);
    void disconnect(Session& session, const std::string& user);

    // Forgets rate-limit entries older than the limit.
    void sweep(Clock::time_point now);

    // Signalling that survives loss: Intros go out again until acknowledged; candidates that a
    // node learns later (its relayed address) and their acknowledgements are forwarded, only
    // between two sessions that this server introduced to each other.
    void introAcked(Session& session, std::uint64_t introId);
    void resendIntros(Clock::time_point now);
    // False when dropped for the pair's introduction id or the limits above (a local pair).
    bool forwardCandidates(Session& from, const proto::CandidateOffer& offer,
                           Clock::time_point now);
    bool forwardCandidateAck(Session& from, const proto::CandidateAck& ack, Clock::time_point now);

private:
    // Drops the session's watches, introductions and online entry; tells nobody.
    void unregister(Session& session);
    bool introduce(Session& initiator, Session& responder, Clock::time_point now);
    bool recentlyIntroduced(const Session& a, const Session& b, Clock::time_point now) const;
    Session* introducedPeer(Session& from, const std::string& user);
    // Whether a signal for this introduction id may go from `from` to `peer` (offers or acks).
    bool admitSignal(Session& from, Session& peer, std::uint64_t introId, bool ack,
                     Clock::time_point now);
    // Whether `requester` may be introduced to `target` now, as far as target's budget for
    // strangers goes (spent when it may).
    bool strangerBudget(const Session& requester, const Session& target, Clock::time_point now);
    void track(const Session& to, std::uint64_t introId, const proto::Bytes& payload,
               Clock::time_point now);

    struct PendingIntro {
        std::uint32_t session = 0;
        std::uint64_t introId = 0;
        proto::Bytes payload; // holds the pair key: wiped when it is dropped
        Clock::time_point nextSend{};
        Clock::duration interval{};
        int resends = 0;
    };
    void dropPending(PendingIntro& pending);

    SessionTable& m_sessions;
    Outbox& m_outbox;
    RelayGrants m_grants;
    PresenceRelay* m_relay = nullptr;
    // user -> index; the key is a view of the online session's own name (Session::user),
    // which it holds as long as it is online, so each name is stored once.
    std::unordered_map<std::string_view, std::uint32_t> m_online;
    std::unordered_map<std::string, std::unordered_set<std::uint32_t>> m_watchers; // user -> who
    // Unordered session pair (lower index first) -> time of its last introduction.
    // An introduction within the limit is repeated only when an address in it has changed
    // since (a moved NAT mapping): that one carries what the pair needs to find each other.
    struct Introduced {
        Clock::time_point at{};
        std::string addresses; // both sessions' addresses then, lower index first
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, Introduced> m_introduced;
    std::vector<PendingIntro> m_pendingIntros;
    // The latest introduction of each pair (kept while both are online), with the signals each
    // side sent for it, lower index first.
    struct LiveIntro {
        std::uint64_t id = 0;
        unsigned offers[2] = {0, 0};
        unsigned acks[2] = {0, 0};
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, LiveIntro> m_liveIntros;
    std::unordered_map<std::uint32_t, TokenBucket> m_signalBudgets; // session -> offers and acks
    struct StrangerBudget {
        TokenBucket anonymous{kStrangerIntroBurst, kStrangerIntroRefill};
        TokenBucket accounts{kStrangerIntroBurst, kStrangerIntroRefill};
    };
    std::unordered_map<std::uint32_t, StrangerBudget> m_strangerBudgets; // target session
};

} // namespace kw::server
