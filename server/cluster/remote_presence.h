// Presence and introductions across the members of a cluster. Each member announces the users
// that log in to it and leave it; every member keeps a table of who is online where, drops
// the users of a member that the member table declares gone, and introduces its own sessions
// to users on other members through the member that holds them. The node-side protocol is the
// one of a single server: each member sends the Intros, resends them until acknowledged, and
// forwards candidates only for its own sessions; the bus carries what one member needs from
// another.
//
// Subjects (subjects.h has the layout, docs/cluster.md the fields): kw.presence.online.<from>,
// kw.presence.offline.<from>, kw.presence.sync.<from>, and kw.presence.state, kw.intro,
// kw.introreply, kw.cand, each .<hex to>.<from>. A message whose body names another member
// than its subject's sender is dropped and counted. User names travel hex-encoded. The pair key of an introduction travels only
// sealed for the receiving member: AES-256-GCM under a key that HKDF draws from the ECDH of
// the two members' static keys, the introduction id and both names, with the rest of the
// message as associated data. Bodies are parsed strictly and bounded; a malformed one is
// dropped and counted.
//
// Everything runs on the server's loop.
#pragma once

#include "server/cluster/bus.h"
#include "server/cluster/subjects.h"
#include "server/cluster/membership.h"
#include "server/cluster_hooks.h"
#include "server/presence.h"
#include "server/sessions.h"

#include "proto/crypto.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kw::server::cluster {

// An introduction request not answered within this is forgotten (its pair key wiped).
inline constexpr std::chrono::seconds kIntroRequestLifetime{5};
inline constexpr std::size_t kMaxIntroRequests = 4096;
// A state message holds at most this many users; a member's state takes as many as it needs.
inline constexpr std::size_t kStateBatch = 256;
inline constexpr std::size_t kMaxLine = 2048;
// At most this many presence messages of members whose key is not known yet are held.
inline constexpr std::size_t kMaxHeldMessages = 1024;
// Users announced by a member that never appears in the member table are dropped after this.
inline constexpr std::chrono::seconds kUnknownMemberGrace{10};

// The pieces of one message line: key=value fields separated by single spaces, keys of
// [a-z], none repeated, at most 16; nullopt for anything else.
std::optional<std::map<std::string, std::string, std::less<>>> parseFields(std::string_view line);

// A user online on a member, as kw.presence.online announces it.
struct OnlineEntry {
    std::string member;
    std::string user;
    std::uint64_t node = 0;    // the node's own id; 0: never resumes
    std::uint32_t session = 0; // the member's session index
    std::uint64_t at = 0;      // login time, Unix milliseconds: the later login wins
};
std::string encodeOnline(const OnlineEntry& entry);
std::optional<OnlineEntry> decodeOnline(std::string_view line);

// The key that seals an introduction's pair key from member `from` to member `to`.
bool introSealingKey(const proto::EcKeyPair& own, const proto::EcPublic& peer,
                     std::uint64_t introId, const std::string& from, const std::string& to,
                     proto::AeadKey& key);

struct RemoteCounters {
    std::uint64_t malformed = 0;        // bodies that did not parse or broke a bound
    std::uint64_t unsealable = 0;       // introductions whose key did not open
    std::uint64_t introductionsOut = 0; // asked of another member, answered ok
    std::uint64_t introductionsIn = 0;  // made here for another member's session
    std::uint64_t replaced = 0;         // local sessions ended by a later login elsewhere
    std::uint64_t impersonations = 0;   // bodies naming another member than their sender
    std::uint64_t badSignatures = 0;    // presence not signed with its sender's key
    // Candidates from another member for an id that is not the pair's live introduction, or
    // past kMaxOffersPerIntro of their kind from that side.
    std::uint64_t candidatesDropped = 0;
    // Introductions from another member refused for the responder's budget for strangers.
    std::uint64_t strangersRefused = 0;
};

class RemotePresence final : public PresenceRelay {
public:
    RemotePresence(asio::io_context& io, Bus& bus, Membership& membership, Presence& presence,
                   SessionTable& sessions, ClusterHost& host, const proto::EcKeyPair& staticKey,
                   std::string self);
    ~RemotePresence();
    RemotePresence(const RemotePresence&) = delete;
    RemotePresence& operator=(const RemotePresence&) = delete;

    // Subscribes and asks the other members for their users; false with a reason.
    bool start(std::string& error);
    void stop();

    // A login has just succeeded here, before the server deals with an older local session.
    void loggedIn(Session& session);
    // From the member table: a member came up (it gets this member's users), or is gone
    // (down, left, restarted: its users are offline).
    void memberUp(const std::string& member);
    void memberGone(const std::string& member);
    // The NATS link came back: announce again, and ask the others what this member missed.
    void rejoined();

    // PresenceRelay
    bool onlineFromAnotherNode(const std::string& user, std::uint64_t nodeId) override;
    bool introducible(const Session& session, const std::string& user,
                      Clock::time_point now) override;
    bool introduce(Session& session, const std::string& user, Clock::time_point now) override;
    void disconnected(const Session& session, const std::string& user) override;
    void leaving(const Session& session, bool offline) override;
    void resumed(const Session& old, const Session& fresh) override;
    bool forwardCandidates(const Session& from, const proto::CandidateOffer& offer,
                           Clock::time_point now) override;
    bool forwardCandidateAck(const Session& from, const proto::CandidateAck& ack,
                             Clock::time_point now) override;

    const RemoteCounters& counters() const { return m_counters; }
    // Users known online per other member, and what was dropped, for the status report.
    void report(ClusterStatus& status) const;
    std::size_t remoteUsers() const { return m_remote.size(); }

private:
    struct Link { // a local session introduced to a user on another member
        std::string member;
        Clock::time_point at{};
        // The pair's live introduction (0: not known yet, nothing goes through), and the
        // offers and acks counted for it: sent by the local session, received from the peer.
        std::uint64_t introId = 0;
        unsigned sent[2] = {0, 0};     // offers, acks
        unsigned received[2] = {0, 0}; // offers, acks
    };
    struct Request { // an introduction asked of another member
        std::uint32_t session = 0;
        std::string user, member;
        proto::Digest key{};
        Clock::time_point sent{};
    };
    using LinkKey = std::pair<std::uint32_t, std::string>; // local index, remote user
    using Handler = void (RemotePresence::*)(const BusMessage&);
    struct Held { // signed by a member whose key is not known here yet
        std::string sender;
        Handler handler;
        BusMessage message;
        Clock::time_point at{};
    };

    void onOnline(const BusMessage& message);
    void onOffline(const BusMessage& message);
    void onSync(const BusMessage& message);
    void onState(const BusMessage& message);
    void onIntro(const BusMessage& message);
    void onIntroReply(const BusMessage& message);
    void onCandidates(const BusMessage& message);
    void heard(const OnlineEntry& entry);
    void pushState(const std::string& subject);
    void introduceWatchersOf(const std::string& member);
    void announce(const Session& session);
    void remoteEnded(const std::string& user, bool tell);
    std::vector<std::uint32_t> dropLinks(const std::string& user);
    void reply(const std::string& member, std::uint64_t id, const std::string& result,
               const std::string& responder, const std::vector<std::string>& endpoints,
               const proto::NatBehaviour& nat = {});
    std::optional<proto::EcPublic> keyOf(const std::string& member) const;
    void forget(std::map<std::uint64_t, Request>::iterator it);
    void malformed(const char* what);
    void impersonation(const BusMessage& message);
    // Checks the sender's signature when a members file is configured, then hands the body
    // without it to handler; a member whose key is not known yet has its messages held.
    void deliverSigned(const BusMessage& message, const std::string& sender, Handler handler);
    void publishSigned(const std::string& subject, std::string body);
    void armSweep();
    std::size_t linksOf(std::uint32_t session) const;
    // Whether the local session's link admits a signal of this kind for introId, as
    // Presence::admitSignal does for a local pair: sent counts what the local session sends
    // (and spends its budget), received what arrives for it.
    bool admitSent(const Session& from, Link& link, std::uint64_t introId, bool ack,
                   Clock::time_point now);
    bool admitReceived(Link& link, std::uint64_t introId, bool ack);
    void candidateDropped(const char* kind);

    Bus& m_bus;
    Membership& m_membership;
    Presence& m_presence;
    SessionTable& m_sessions;
    ClusterHost& m_host;
    const proto::EcKeyPair& m_key;
    const std::string m_self;
    asio::steady_timer m_sweepTimer;
    std::vector<std::uint64_t> m_subs;
    std::unordered_map<std::string, OnlineEntry> m_remote;      // user -> where it is online
    std::unordered_map<std::uint32_t, std::uint64_t> m_localAt; // local session -> login ms
    std::map<LinkKey, Link> m_links;
    std::map<std::uint64_t, Request> m_requests;             // intro id -> request
    std::map<std::string, Clock::time_point> m_unknownSince; // member -> first noticed
    std::deque<Held> m_held; // replayed when the sender comes up, dropped after the grace
    RemoteCounters m_counters;
    std::map<std::string, std::uint64_t> m_malformedOf; // per kind, for the log
    bool m_running = false;
};

} // namespace kw::server::cluster
