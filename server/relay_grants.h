// Which sessions get TURN credentials, and how often. Credentials let their holder take ports
// on the relay, so they are handed out sparingly: short-lived, one pair per session reused while
// it has time left, a bounded number of new pairs per source address, and none for anonymous
// users when the operator says so (--no-anonymous-relay).
//
// The name in a pair is what coturn's user-quota counts allocations by (coturn counts the part
// after the expiry). An account session's pair names its user. An anonymous name proves
// nothing, since anyone may log in under any free name, so an anonymous session's pair names
// its source address instead ("anon-" and a hash of the source): all anonymous logins from one
// host or IPv6 /64 share one user-quota, however many names they take.
//
// A node uses the credentials of an introduction for its next allocation; an allocation made
// with them keeps working after they expire (coturn keeps the key of an allocation's session),
// so a node needs fresh ones only for a new allocation, and every Intro carries a pair with at
// least kTurnCredentialRenewal left.
#pragma once

#include "server/rate.h"
#include "server/sessions.h"
#include "server/turn.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace kw::server {

// A session's pair is reused until less than this is left of it.
inline constexpr std::int64_t kTurnCredentialRenewal = 10 * 60; // seconds
// New pairs per source address: anonymous sessions share a small budget, account sessions a
// larger one of their own, so strangers on one address cannot use up an account user's.
// Many users may share one address behind a NAT: the budgets are for the rate of new pairs, and
// the name above bounds what they can hold.
inline constexpr double kAnonymousGrantBurst = 16;
inline constexpr auto kAnonymousGrantRefill = std::chrono::seconds(30);
inline constexpr double kAccountGrantBurst = 16;
inline constexpr auto kAccountGrantRefill = std::chrono::seconds(30);

// The name in an anonymous session's pair.
std::string anonymousRelayName(const std::string& source);

class RelayGrants {
public:
    RelayGrants(const TurnIssuer* issuer, bool anonymousRelay)
        : m_issuer(issuer), m_anonymousRelay(anonymousRelay) {}

    // The credentials for the next Intro to `session`; empty ones when it gets none.
    TurnCredentials forSession(const Session& session, std::int64_t unixNow, Clock::time_point now);
    void forget(std::uint32_t session);
    void sweep(Clock::time_point now);

private:
    struct Grant {
        std::int64_t expiry = 0;
        TurnCredentials credentials;
    };
    const TurnIssuer* m_issuer;
    bool m_anonymousRelay;
    std::unordered_map<std::uint32_t, Grant> m_grants; // session index -> its pair
    std::map<std::string, TokenBucket> m_anonymousSources, m_accountSources;
};

} // namespace kw::server
