// Time and rates for the server's limits: the clock that every expiry, throttle and limit reads
// (injected, so tests can move it exactly), a token bucket, and the failed-login throttle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kw::server {

using Clock = std::chrono::steady_clock;
// Where the server reads the time. The default is the steady clock; tests pass their own.
using NowFunction = std::function<Clock::time_point()>;
inline Clock::time_point steadyNow() { return Clock::now(); }

// A bucket of `burst` tokens that refills one token per `refill`; take() spends one.
class TokenBucket {
public:
    TokenBucket(double burst, Clock::duration refill)
        : m_burst(burst), m_tokens(burst), m_refill(refill) {}
    bool take(Clock::time_point now);
    // True when the bucket is full again at `now`: its state can be forgotten.
    bool full(Clock::time_point now) const;

private:
    double level(Clock::time_point now) const;
    double m_burst;
    double m_tokens;
    Clock::duration m_refill;
    Clock::time_point m_updated{};
    bool m_started = false;
};

// Failed logins, throttled three ways:
//  - per (account, source address): the first kFreeFailures failures are free, then each one
//    doubles a wait (kFirstBackoff, then twice that ... up to kMaxBackoff) before that source
//    may try that account again; a success clears it, so the user with the right password
//    never meets it again;
//  - per account: a bucket of kAccountBurst failures refilled one per kAccountRefill, shared by
//    every source that has not logged in to that account successfully before (a source that
//    has, within kTrustedLifetime, is not held back by strangers' guesses); it decays, so no
//    stranger can hold an account locked for longer than he keeps guessing. Nor does it hold
//    back a source that has not failed on that account within kFailureMemory: the user on a
//    new network still logs in while others guess, and each source gets at most one try a day
//    past the empty budget (200 sources: 200 guesses a day, beside the budget's 8,640);
//  - per source address: a bucket of kSourceBurst failures refilled one per kSourceRefill, over
//    all the accounts that source tries; like the account budget, it does not hold back a
//    source from an account it has logged in to before.
// Names without an account are throttled the same way, so the throttle reveals nothing about
// which names exist.
class LoginThrottle {
public:
    static constexpr std::size_t kFreeFailures = 3;
    static constexpr auto kFirstBackoff = std::chrono::seconds(1);
    static constexpr auto kMaxBackoff = std::chrono::seconds(60);
    static constexpr double kAccountBurst = 30;
    static constexpr auto kAccountRefill = std::chrono::seconds(10);
    static constexpr double kSourceBurst = 30;
    static constexpr auto kSourceRefill = std::chrono::seconds(2);
    static constexpr auto kTrustedLifetime = std::chrono::hours(24 * 7);
    static constexpr auto kFailureMemory = std::chrono::hours(24);
    static constexpr std::size_t kMaxEntries = 100000; // per map; a full map tracks nothing new

    // False when this source must not try this account now.
    bool allows(const std::string& user, const std::string& source, Clock::time_point now);
    // Records a failed proof. True when it is the first failure of this pair in the current
    // report interval (the caller logs that one in full; the rest go into the summary).
    bool failed(const std::string& user, const std::string& source, Clock::time_point now);
    void succeeded(const std::string& user, const std::string& source, Clock::time_point now);
    // One line per (account, source) with failures since the last call, then forgets state
    // that has decayed.
    std::vector<std::string> report(Clock::time_point now);

private:
    using Pair = std::pair<std::string, std::string>; // account, source
    struct PairState {
        std::size_t failures = 0;
        Clock::time_point notBefore{};
        Clock::time_point lastFailure{};
    };
    struct Tally {
        std::size_t failed = 0, refused = 0;
    };
    TokenBucket& bucket(std::map<std::string, TokenBucket>& map, const std::string& key,
                        double burst, Clock::duration refill);

    std::map<Pair, PairState> m_pairs;
    std::map<Pair, Clock::time_point> m_trusted;  // last success
    std::map<Pair, Clock::time_point> m_failedOn; // last failure, kept kFailureMemory
    // No failure of this pair within kFailureMemory, and room to remember the next one (a full
    // map gives no source that exception).
    bool neverFailed(const Pair& pair, Clock::time_point now) const;
    std::map<std::string, TokenBucket> m_accounts, m_sources;
    std::map<Pair, Tally> m_tally;
};

} // namespace kw::server
