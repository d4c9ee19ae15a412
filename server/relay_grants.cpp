/*
 * Hands a session its cached TURN pair, or issues a new one if its source's token bucket allows.
 * forSession looks in the grant map first, so a reused pair costs no token. Pair expiry is counted
 * in Unix seconds and bucket refill on the server's Clock, hence the two times passed in.
 */
#include "server/relay_grants.h"

#include "proto/crypto.h"

namespace kw::server {
namespace {

// The password bytes are overwritten before clear(), which only resets the length and would leave
// them in memory.
void wipe(TurnCredentials& c) {
    proto::secureWipe(c.password.data(), c.password.size());
    c.password.clear();
    c.user.clear();
}

} // namespace

std::string anonymousRelayName(const std::string& source) {
    return "anon-" + proto::toHex(proto::sha256(proto::view(source))).substr(0, 16);
}

TurnCredentials RelayGrants::forSession(const Session& session, std::int64_t unixNow,
                                        Clock::time_point now) {
    if (!m_issuer || (session.anonymous && !m_anonymousRelay)) return {};
    if (auto it = m_grants.find(session.index); it != m_grants.end()) {
        // The renewal limit is 600 s: a pair with 600 s left is reused, one with 599 s is wiped
        // and replaced.
        if (it->second.expiry - unixNow >= kTurnCredentialRenewal) return it->second.credentials;
        wipe(it->second.credentials);
        m_grants.erase(it);
    }
    auto& sources = session.anonymous ? m_anonymousSources : m_accountSources;
    auto bucket = sources.find(session.source());
    if (bucket == sources.end()) {
        bucket = sources
                     .emplace(session.source(),
                              session.anonymous
                                  ? TokenBucket(kAnonymousGrantBurst, kAnonymousGrantRefill)
                                  : TokenBucket(kAccountGrantBurst, kAccountGrantRefill))
                     .first;
    }
    // A refusal stores nothing, so the session's next call asks the bucket again.
    if (!bucket->second.take(now)) return {};
    const std::string name = session.anonymous ? anonymousRelayName(session.source())
                                               : session.user;
    Grant grant{unixNow + kTurnCredentialLifetime, m_issuer->issue(name, unixNow)};
    return m_grants.emplace(session.index, std::move(grant)).first->second.credentials;
}

void RelayGrants::forget(std::uint32_t session) {
    if (auto it = m_grants.find(session); it != m_grants.end()) {
        wipe(it->second.credentials);
        m_grants.erase(it);
    }
}

void RelayGrants::sweep(Clock::time_point now) {
    // A full bucket acts exactly like a newly made one, so dropping it gives no source extra
    // tokens.
    for (auto* sources : {&m_anonymousSources, &m_accountSources})
        std::erase_if(*sources, [&](const auto& entry) { return entry.second.full(now); });
}

} // namespace kw::server
