// The server's sessions: one per completed handshake, keyed by the server's own receiver
// index. A session is half-open until its login succeeds; half-open sessions are dropped after
// kHalfOpenLifetime, online ones after kIdleTimeout of silence. Limits count by source address
// (an IPv4 address, or an IPv6 /64: one host gets many ports and a whole /64 from its
// provider, so neither its ports nor its interface ids make it more than one source), and a
// share of the table is kept for account logins so that anonymous logins cannot fill it.
#pragma once

#include "proto/endpoint.h"
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/packet.h"
#include "proto/scram.h"
#include "proto/timing.h"
#include "server/index_table.h"
#include "server/lazy_set.h"
#include "server/rate.h"

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kw::server {

using asio::ip::udp;

using proto::timing::kHalfOpenLifetime;
using proto::timing::kIdleTimeout;
// Introductions one session may ask for: a burst, then one per refill period.
inline constexpr double kIntroBurst = 8;
inline constexpr auto kIntroRefill = std::chrono::seconds(2);
inline constexpr std::size_t kPathAmplification = 3;
inline constexpr auto kPathProbeLifetime = std::chrono::seconds(10);
inline constexpr std::size_t kDefaultMaxSessions = 10000;
inline constexpr std::size_t kDefaultMaxSessionsPerSource = 256;
inline constexpr std::size_t kMaxHalfOpenPerSource = 16;
// Refused sessions kept per source to answer repeats (docs/protocol.md 8.3); a newer refusal
// takes the oldest one's place.
inline constexpr std::size_t kMaxRefusedPerSource = 16;
// Anonymous logins may fill at most this share of --max-sessions (in percent); the rest is kept
// for account logins and for handshakes in progress.
inline constexpr std::size_t kAnonymousSharePercent = 90;
// Half-open sessions (handshake done, login not) of all sources may fill at most this share,
// below the account reserve: a handshake beyond it, or into a full table, takes the place of a
// random half-open session, as a SYN cache does (RFC 4987 section 3.2), so a flood of
// handshakes can neither fill the reserve nor keep a legitimate login from its next round trip.
inline constexpr std::size_t kHalfOpenSharePercent = 5;
// What one session can make the server hold (see docs/protocol.md, Security considerations):
// watched names, counted and by their bytes, and the sessions it has been introduced to. With
// the candidates and the login state, a session costs at most about 20 KiB.
inline constexpr std::size_t kMaxWatches = 32;
inline constexpr std::size_t kMaxWatchBytes = 2048;
inline constexpr std::size_t kMaxIntroducedWith = 64;
// The longest "ip:port" or "[v6%zone]:port" a session may offer as a local candidate.
inline constexpr std::size_t kMaxCandidateText = 64;

struct SessionLimits {
    std::size_t maxSessions = kDefaultMaxSessions;
    std::size_t perSource = kDefaultMaxSessionsPerSource; // sessions of any state
    std::size_t halfOpenPerSource = kMaxHalfOpenPerSource;
    std::size_t anonymousOnline() const { return maxSessions * kAnonymousSharePercent / 100; }
    // At least a source's own share, so that small tables still take a burst of logins.
    std::size_t halfOpen() const {
        return std::max(maxSessions * kHalfOpenSharePercent / 100,
                        std::min(halfOpenPerSource, maxSessions));
    }
};

// "ip:port" for IPv4 (also for IPv4-mapped IPv6 sources), "[ip]:port" for IPv6.
using proto::endpointText;
// The source address that limits count by: "a.b.c.d" for IPv4 (also mapped), "x:x:x:x::/64"
// for IPv6.
std::string sourceKey(const udp::endpoint& endpoint);

// The part of an endpoint that sourceKey reads, in 9 bytes instead of an endpoint's 28: the
// IPv4 address, or the IPv6 /64 prefix.
class SourceAddress {
public:
    explicit SourceAddress(const udp::endpoint& endpoint);
    std::string key() const; // sourceKey of the endpoint it was made from

private:
    std::array<std::uint8_t, 8> m_bytes{};
    bool m_v6 = false;
};

enum class SessionState : std::uint8_t {
    AwaitLogin, // handshake done, no LoginStart yet
    Challenged, // LoginChallenge sent, waiting for LoginProof
    Online,     // logged in: registered in the presence table
    Finished,   // login refused or redirected: only repeats are answered until it expires
};

// Path validation (RFC 9000 section 8.2): an authenticated packet from a new address earns a
// PathChallenge there; the session moves when the PathResponse comes back from it. Until then
// the new address gets at most kPathAmplification times the bytes it sent.
struct PathProbe {
    udp::endpoint address;
    std::uint32_t stream = 0; // the stream connection the address is on; 0: UDP
    std::uint64_t token = 0;
    std::size_t received = 0, sent = 0;
    Clock::time_point started{};
};

// Bytes kept inside the object that holds them up to N, beyond that on the heap: a login's
// stored answers then live in the login state's pool with it (LoginState).
template <std::size_t N>
class InlineBytes {
public:
    InlineBytes& operator=(const proto::Bytes& bytes) {
        if (bytes.size() <= N) {
            std::copy(bytes.begin(), bytes.end(), m_data.begin());
            m_size = static_cast<std::uint16_t>(bytes.size());
            m_heap.reset();
        } else {
            m_heap = std::make_unique<proto::Bytes>(bytes);
            m_size = 0;
        }
        return *this;
    }
    operator proto::Bytes() const {
        if (m_heap) return *m_heap;
        return proto::Bytes(m_data.begin(), m_data.begin() + m_size);
    }

private:
    std::unique_ptr<proto::Bytes> m_heap;
    std::uint16_t m_size = 0;
    std::array<std::uint8_t, N> m_data;
};

// What only the login needs: held from the handshake until the node shows that it has its
// LoginResult (its first other message once online), then freed, so a held session carries
// none of it. A refused session keeps it until it expires, to answer repeats.
struct LoginState {
    // From a pool of their own whose slabs go back to the system once all their states are
    // freed (sessions.cpp): a burst of logins leaves no holes among the held sessions.
    static void* operator new(std::size_t size);
    static void operator delete(void* state, std::size_t size);

    proto::Digest handshakeHash{}; // SCRAM channel binding

    // The handshake, to answer a retransmitted ServerInit with the same response.
    std::uint32_t initSender = 0;
    proto::EcPublic initEphemeral{};
    proto::Bytes serverResponse;

    // Repeated requests (compared by hash) get the stored answer again. The SCRAM exchange
    // (about 300 bytes) is held only between the challenge and the proof.
    std::unique_ptr<proto::ScramServer> scram;
    bool mockVerifier = false;
    std::optional<proto::Digest> loginStartHash, loginProofHash;
    // A LoginResult, or a LoginChallenge (about 130 bytes), fits inline.
    InlineBytes<160> loginStartAnswer, loginProofAnswer;
    // Sent just before the answer, also to a repeat: a refusal's LoginRefused, a redirect's
    // RedirectKey.
    proto::Bytes loginStartPreface, loginProofPreface;
    // A front's MemberList, sent before the preface of its redirect (and of a repeat).
    proto::Bytes memberList;
    // An anonymous login waits while the session online under its name is asked if it lives.
    bool awaitingLiveness = false;
    // A front that has just started holds the login until it has heard the members (login.h).
    bool awaitingMember = false;
};

// A session's budget of introductions: a full bucket until the session first asks for one,
// which most never do, so the bucket is made then (one pointer until then instead of 40 bytes).
class IntroBudget {
public:
    bool take(Clock::time_point now) {
        if (!m_bucket) m_bucket = std::make_unique<TokenBucket>(kIntroBurst, kIntroRefill);
        return m_bucket->take(now);
    }

private:
    std::unique_ptr<TokenBucket> m_bucket;
};

// A server holds up to millions of these, so the members are ordered to pack, what is rarely
// there (the login state, a path probe, watches, introductions and their budget) costs a
// pointer until it is, and text that the address says (source) is made from it when asked for.
struct Session {
    Session(std::uint32_t index, const proto::HandshakeResult& handshake, const udp::endpoint& from,
            Clock::time_point now);

    const std::uint32_t index;
    SessionState state = SessionState::AwaitLogin;
    bool anonymous = false;     // login
    const SourceAddress origin; // the handshake's source, as the limits count it
    proto::CompactTransport transport;
    std::unique_ptr<LoginState> login; // null once the login is over
    udp::endpoint address;             // answers go here; moves once a new path is validated
    std::uint32_t stream = 0;          // address is this stream connection's peer; 0: UDP
    std::uint32_t watchBytes = 0;      // presence: sum of the watched names' sizes
    const Clock::time_point created;
    Clock::time_point lastHeard;

    // Login. The name is held here only: presence looks it up through the session.
    std::string user;
    std::uint64_t nodeId = 0; // the node's own id; 0: this login never resumes
    std::vector<std::string> localEndpoints;
    proto::NatBehaviour nat; // as its node last reported it (NatReport)

    // Presence.
    LazySet<std::set<std::string>> watches;
    LazySet<std::unordered_set<std::uint32_t>> introducedWith;
    IntroBudget introBudget;

    std::unique_ptr<PathProbe> probe; // a new address being validated

    // sourceKey of the handshake's source, for the limits.
    std::string source() const { return origin.key(); }

    // From slabs of sessions (sessions.cpp) instead of one heap block each.
    static void* operator new(std::size_t size);
    static void operator delete(void* session, std::size_t size);
};

class SessionTable {
public:
    // HalfOpenFull: the half-open sessions of all sources fill their share (SessionLimits).
    enum class Refusal { None, SessionLimit, SourceLimit, HalfOpenLimit, HalfOpenFull };

    explicit SessionTable(SessionLimits limits = {}) : m_limits(limits) {}
    const SessionLimits& limits() const { return m_limits; }

    Session* find(std::uint32_t index);
    // The half-open session that an identical retransmitted ServerInit created.
    Session* findRetransmitted(const udp::endpoint& from, std::uint32_t sender,
                               const proto::EcPublic& ephemeral);
    // pending: handshakes admitted whose sessions are not inserted yet (their key work runs
    // elsewhere), in all and from this source; they count as half-open sessions.
    Refusal admits(const udp::endpoint& from, std::size_t pendingTotal = 0,
                   std::size_t pendingFromSource = 0) const;
    // Erases the half-open sessions of this source that are past their lifetime (at most
    // halfOpenPerSource of them), so a source's count is exact between two sweeps.
    void dropExpiredHalfOpen(const udp::endpoint& from, Clock::time_point now);
    // False when anonymous sessions already fill their share of the table.
    bool roomForAnonymous() const { return m_anonymousOnline < m_limits.anonymousOnline(); }
    // A random receiver index that no session uses; never 0.
    std::uint32_t freshIndex() const;
    Session& insert(std::unique_ptr<Session> session);
    // The session leaves the half-open count of its source (state is already Online), and
    // its login state the handshake's answer: the node has sent Data under the keys.
    void markLoggedIn(Session& session);
    // The session's login was refused or redirected (state is already Finished): it only
    // answers repeats now, so it is the first to go when the table is full.
    void markFinished(Session& session, Clock::time_point now);
    // Finished by a redirect: the node logs in elsewhere, so the session leaves its source's
    // half-open count as a login does. A front redirects every login, and many nodes behind
    // one address (a carrier's NAT) would otherwise wait for each other's sessions to expire.
    void markRedirected(Session& session, Clock::time_point now);
    // Finished by a refusal, which has been answered: the session leaves its source's
    // half-open count too (a refusal costs the source nothing more than its handshake, so the
    // next login, also the next refused one, is answered), and joins that source's refused
    // sessions, of which the oldest goes when more than kMaxRefusedPerSource are kept.
    void markRefused(Session& session, Clock::time_point now);
    std::size_t refusedFrom(const udp::endpoint& from) const;
    // Erases the oldest finished session; false when there is none.
    bool evictFinished();
    // Erases a half-open session, of kEvictionSamples random ones the one whose source holds
    // the most half-open sessions (a flood's own handshakes are the likely victims, and a
    // legitimate one survives its round trips), if that source holds more than `held`, what
    // the new handshake's source holds; false when there is none such. So a source makes room
    // only at the expense of busier ones, never of its own or of a login in progress.
    bool evictHalfOpen(std::size_t held);
    std::size_t halfOpen() const { return m_halfOpenAll.size(); }
    std::size_t halfOpenFrom(const udp::endpoint& from) const;
    void erase(std::uint32_t index);
    // Every session, in no particular order, for the status report.
    template <class Visit>
    void forEach(Visit&& visit) const {
        m_sessions.forEach([&](std::uint32_t, const Session& s) { visit(s); });
    }
    // Indices of sessions past their lifetime: half-open ones 10 s after the handshake,
    // online ones after 30 s without an authenticated packet.
    std::vector<std::uint32_t> expired(Clock::time_point now) const;
    // The same answer from a wheel of one-second slots, for the server's periodic sweep: each
    // session is filed under the second its lifetime could end and looked at only then (and
    // filed again if it was heard from meanwhile), instead of every session every second.
    std::vector<std::uint32_t> due(Clock::time_point now);
    static bool pastLifetime(const Session& session, Clock::time_point now);
    std::size_t size() const { return m_sessions.size(); }
    std::size_t anonymousOnline() const { return m_anonymousOnline; }

private:
    void leaveHalfOpen(const Session& session);
    void file(const Session& session);
    static std::int64_t slotSecond(Clock::time_point t);
    static std::size_t slotOf(std::int64_t second);
    // Longer than any lifetime, so a session is never filed a whole turn ahead.
    static constexpr std::size_t kWheelSlots = 64;
    static constexpr std::size_t kEvictionSamples = 8;
    std::array<std::vector<std::uint32_t>, kWheelSlots> m_wheel;
    std::optional<std::int64_t> m_wheelSwept; // the last second whose slot was looked at
    SessionLimits m_limits;
    IndexTable<Session> m_sessions;
    std::unordered_map<std::string, std::vector<std::uint32_t>> m_halfOpen; // source -> indices
    // Every index of m_halfOpen once, and where it stands, for a random pick.
    std::vector<std::uint32_t> m_halfOpenAll;
    std::unordered_map<std::uint32_t, std::size_t> m_halfOpenSlot;
    std::unordered_map<std::string, std::size_t> m_perSource;              // source -> sessions
    std::set<std::pair<Clock::time_point, std::uint32_t>> m_finished;      // oldest first
    std::unordered_map<std::string, std::vector<std::uint32_t>> m_refused; // source -> oldest first
    std::unordered_map<std::uint32_t, Clock::time_point> m_finishedAt;     // index -> its key there
    std::size_t m_anonymousOnline = 0;
};

} // namespace kw::server
