#include "nodelib/birthday.h"

#include "nodelib/path_limits.h"
#include "proto/crypto.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kw::node {

using proto::NatFiltering;
using proto::NatMapping;

const char* birthdayRoleName(BirthdayRole role) {
    switch (role) {
    case BirthdayRole::None: return "none";
    case BirthdayRole::Opener: return "opener";
    case BirthdayRole::Prober: return "prober";
    }
    return "?";
}

BirthdayRole birthdayRole(const proto::NatBehaviour& own, const proto::NatBehaviour& peer) {
    // One mapping for every destination on the other side is what makes its public port a
    // fixed target; two NATs that map per destination leave both ports unknown (the hard
    // case, 65,536 squared), which is not played.
    const auto fixed = [](const proto::NatBehaviour& b) {
        return b.mapping == NatMapping::EndpointIndependent;
    };
    if (own.mapping == NatMapping::EndpointDependent && fixed(peer)) return BirthdayRole::Opener;
    if (peer.mapping == NatMapping::EndpointDependent && fixed(own)) return BirthdayRole::Prober;
    return BirthdayRole::None;
}

double birthdayChancePercent(unsigned spares, unsigned probes, unsigned range) {
    if (range == 0 || spares >= range) return 100.0;
    // Each distinct probe misses every spare with (N - k) / N, nearly independently for m << N.
    const double miss = std::pow(1.0 - static_cast<double>(spares) / range, probes);
    return 100.0 * (1.0 - miss);
}

void Birthday::open(const Endpoint& target, TimePoint now) {
    m_role = BirthdayRole::Opener;
    m_target = target;
    m_started = now;
    m_until = now + path::kBirthdayWindow;
    m_lastPlayed = now;
    m_sent = 0;
    set(State::Opening);
}

void Birthday::probe(const Endpoint& target, const BirthdayConfig& config, TimePoint now) {
    m_role = BirthdayRole::Prober;
    m_target = target;
    m_started = now;
    m_until = now + path::kBirthdayWindow;
    m_lastPlayed = now;
    m_sent = 0;
    const unsigned first = config.firstPort;
    const unsigned last = std::max<unsigned>(config.firstPort, config.lastPort);
    std::vector<std::uint16_t> all(last - first + 1);
    std::iota(all.begin(), all.end(), static_cast<std::uint16_t>(first));
    // A partial Fisher-Yates shuffle from the system's random source: the ports that the
    // prober tries say nothing a watcher could use, and no port is tried twice.
    const std::size_t n = std::min<std::size_t>(all.size(), path::kBirthdayProbes);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t r = 0;
        proto::randomBytes({reinterpret_cast<std::uint8_t*>(&r), sizeof r});
        std::swap(all[i], all[i + r % (all.size() - i)]);
    }
    all.resize(n);
    m_ports = std::move(all);
    set(State::Probing);
}

std::vector<std::uint16_t> Birthday::dueProbes(TimePoint now) {
    std::vector<std::uint16_t> out;
    if (m_state != State::Probing) return out;
    // Probe i leaves at started + i / rate: a steady pace, whatever the timer's wake-ups.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - m_started);
    const auto allowed = static_cast<std::size_t>(
        std::min<long long>(static_cast<long long>(m_ports.size()),
                            elapsed.count() * path::kBirthdayProbesPerSecond / 1000000 + 1));
    for (; m_sent < allowed; ++m_sent) out.push_back(m_ports[m_sent]);
    return out;
}

std::optional<TimePoint> Birthday::nextProbe() const {
    if (m_state != State::Probing || m_sent >= m_ports.size()) return std::nullopt;
    // Rounded up, so that dueProbes finds the probe due at this very time (a deadline that
    // finds nothing due would wake the node again at once).
    const long long rate = path::kBirthdayProbesPerSecond;
    const auto at = std::chrono::microseconds(
        (1000000LL * static_cast<long long>(m_sent) + rate - 1) / rate);
    return m_started + std::chrono::duration_cast<Duration>(at);
}

} // namespace kw::node
