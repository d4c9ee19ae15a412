#include "server/rate.h"

#include "server/log.h"

#include <algorithm>

namespace kw::server {

double TokenBucket::level(Clock::time_point now) const {
    if (!m_started) return m_burst;
    const double refills = std::chrono::duration<double>(now - m_updated) /
                           std::chrono::duration<double>(m_refill);
    return std::min(m_burst, m_tokens + std::max(0.0, refills));
}

bool TokenBucket::take(Clock::time_point now) {
    m_tokens = level(now);
    m_updated = now;
    m_started = true;
    if (m_tokens < 1) return false;
    m_tokens -= 1;
    return true;
}

bool TokenBucket::full(Clock::time_point now) const { return level(now) >= m_burst; }

TokenBucket& LoginThrottle::bucket(std::map<std::string, TokenBucket>& map, const std::string& key,
                                   double burst, Clock::duration refill) {
    return map.try_emplace(key, burst, refill).first->second;
}

bool LoginThrottle::allows(const std::string& user, const std::string& source,
                           Clock::time_point now) {
    const Pair pair{user, source};
    bool allowed = true;
    if (auto it = m_pairs.find(pair); it != m_pairs.end() && now < it->second.notBefore)
        allowed = false;
    // A bucket is only looked at here; failures spend it. Less than one token left: refused.
    const auto empty = [&](const std::map<std::string, TokenBucket>& map, const std::string& key) {
        auto it = map.find(key);
        if (it == map.end()) return false;
        TokenBucket probe = it->second;
        return !probe.take(now);
    };
    auto trusted = m_trusted.find(pair);
    const bool known = trusted != m_trusted.end() && now - trusted->second < kTrustedLifetime;
    // A source that has logged in to this account before is held back by its own back-off
    // only: strangers' guesses, also from behind the same address, never stop its logins (a
    // node logging in again by itself with its kept keys takes a refusal as final). One that
    // has never failed on it is not held back by the account's budget, which others spent.
    if (!known && empty(m_sources, source)) allowed = false;
    if (!known && empty(m_accounts, user)) {
        if (!neverFailed(pair, now))
            allowed = false;
        else if (allowed)
            m_failedOn[pair] = now; // the exception is spent here, so logins in parallel get one
    }
    if (!allowed && m_tally.size() < kMaxEntries) ++m_tally[pair].refused;
    return allowed;
}

bool LoginThrottle::neverFailed(const Pair& pair, Clock::time_point now) const {
    const auto it = m_failedOn.find(pair);
    if (it == m_failedOn.end()) return m_failedOn.size() < kMaxEntries;
    return now - it->second >= kFailureMemory;
}

bool LoginThrottle::failed(const std::string& user, const std::string& source,
                           Clock::time_point now) {
    const Pair pair{user, source};
    if (m_failedOn.size() < kMaxEntries || m_failedOn.contains(pair)) m_failedOn[pair] = now;
    if (m_pairs.size() < kMaxEntries || m_pairs.contains(pair)) {
        PairState& s = m_pairs[pair];
        ++s.failures;
        s.lastFailure = now;
        if (s.failures > kFreeFailures) {
            // Six doublings reach the cap; more would only overflow the shift.
            static_assert(kFirstBackoff * (1 << 6) >= kMaxBackoff);
            const auto doublings = std::min<std::size_t>(s.failures - kFreeFailures - 1, 6);
            const auto wait = std::min<Clock::duration>(kFirstBackoff * (1 << doublings),
                                                        kMaxBackoff);
            s.notBefore = now + wait;
        }
    }
    if (m_accounts.size() < kMaxEntries || m_accounts.contains(user))
        bucket(m_accounts, user, kAccountBurst, kAccountRefill).take(now);
    if (m_sources.size() < kMaxEntries || m_sources.contains(source))
        bucket(m_sources, source, kSourceBurst, kSourceRefill).take(now);
    if (m_tally.size() >= kMaxEntries && !m_tally.contains(pair)) return false;
    return ++m_tally[pair].failed == 1;
}

void LoginThrottle::succeeded(const std::string& user, const std::string& source,
                              Clock::time_point now) {
    const Pair pair{user, source};
    m_pairs.erase(pair);
    if (m_trusted.size() < kMaxEntries || m_trusted.contains(pair)) m_trusted[pair] = now;
}

std::vector<std::string> LoginThrottle::report(Clock::time_point now) {
    std::vector<std::string> lines;
    for (const auto& [pair, tally] : m_tally) {
        if (tally.failed <= 1 && tally.refused == 0) continue; // already logged in full
        lines.push_back(std::to_string(tally.failed) + " failed and " +
                        std::to_string(tally.refused) + " held-back logins for " +
                        printable(pair.first) + " from " + pair.second +
                        " since the last report; the source backs off exponentially");
    }
    m_tally.clear();
    const auto idle = [&](Clock::time_point last) { return now - last >= kMaxBackoff * 15; };
    std::erase_if(m_pairs, [&](const auto& e) { return idle(e.second.lastFailure); });
    std::erase_if(m_trusted, [&](const auto& e) { return now - e.second >= kTrustedLifetime; });
    std::erase_if(m_failedOn, [&](const auto& e) { return now - e.second >= kFailureMemory; });
    std::erase_if(m_accounts, [&](const auto& e) { return e.second.full(now); });
    std::erase_if(m_sources, [&](const auto& e) { return e.second.full(now); });
    return lines;
}

} // namespace kw::server
