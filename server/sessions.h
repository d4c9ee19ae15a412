// The server's sessions: one per completed handshake, keyed by the server's own receiver
// index. A session is half-open until its login succeeds; half-open sessions are capped per
// source address and dropped after kHalfOpenLifetime, online ones after kIdleTimeout of silence.
#pragma once

#include "proto/handshake.h"
#include "proto/packet.h"
#include "proto/scram.h"

#include <asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kw::server {

using Clock = std::chrono::steady_clock;
using asio::ip::udp;

inline constexpr auto kHalfOpenLifetime = std::chrono::seconds(10);
inline constexpr auto kIdleTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxSessions = 10000;
inline constexpr std::size_t kMaxHalfOpenPerSource = 8;
inline constexpr std::size_t kMaxWatches = 256;
inline constexpr std::size_t kMaxIntroducedWith = 1024;

// "ip:port" for IPv4 (also for IPv4-mapped IPv6 sources), "[ip]:port" for IPv6.
std::string endpointText(const udp::endpoint& endpoint);

enum class SessionState {
    AwaitLogin,   // handshake done, no LoginStart yet
    Challenged,   // LoginChallenge sent, waiting for LoginProof
    Online,       // logged in: registered in the presence table
    Finished,     // login refused or redirected: only repeats are answered until it expires
};

struct Session {
    Session(std::uint32_t index, const proto::HandshakeResult& handshake,
            const udp::endpoint& from, Clock::time_point now);

    const std::uint32_t index;
    proto::Transport transport;
    proto::Digest handshakeHash;           // SCRAM channel binding
    udp::endpoint address;                 // answers go here; moves with authenticated packets
    const std::string origin;              // the handshake's source, for the half-open cap
    const Clock::time_point created;
    Clock::time_point lastHeard;
    SessionState state = SessionState::AwaitLogin;

    // The handshake, to answer a retransmitted ServerInit with the same response.
    std::uint32_t initSender = 0;
    proto::EcPublic initEphemeral{};
    proto::Bytes serverResponse;

    // Login. Repeated requests (compared by hash) get the stored answer again.
    std::string user;
    bool anonymous = false;
    std::uint64_t nodeId = 0;              // the node's own id; 0: this login never resumes
    std::vector<std::string> localEndpoints;
    std::optional<proto::ScramServer> scram;
    bool mockVerifier = false;
    std::optional<proto::Digest> loginStartHash, loginProofHash;
    proto::Bytes loginStartAnswer, loginProofAnswer;

    // Presence.
    std::set<std::string> watches;
    std::unordered_set<std::uint32_t> introducedWith;
};

class SessionTable {
public:
    enum class Refusal { None, SessionLimit, HalfOpenLimit };

    Session* find(std::uint32_t index);
    // The half-open session that an identical retransmitted ServerInit created.
    Session* findRetransmitted(const std::string& origin, std::uint32_t sender,
                               const proto::EcPublic& ephemeral);
    Refusal admits(const std::string& origin) const;
    // A random receiver index that no session uses; never 0.
    std::uint32_t freshIndex() const;
    Session& insert(std::unique_ptr<Session> session);
    // The session leaves the half-open count of its origin.
    void markLoggedIn(Session& session);
    void erase(std::uint32_t index);
    // Every session, in no particular order, for the status report.
    template <class Visit> void forEach(Visit&& visit) const {
        for (const auto& entry : m_sessions) visit(static_cast<const Session&>(*entry.second));
    }
    // Indices of sessions past their lifetime: half-open ones 10 s after the handshake,
    // online ones after 30 s without an authenticated packet.
    std::vector<std::uint32_t> expired(Clock::time_point now) const;
    std::size_t size() const { return m_sessions.size(); }

private:
    void leaveHalfOpen(const Session& session);
    std::unordered_map<std::uint32_t, std::unique_ptr<Session>> m_sessions;
    std::unordered_map<std::string, std::vector<std::uint32_t>> m_halfOpen; // origin -> indices
};

} // namespace kw::server
