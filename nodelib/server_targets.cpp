#include "nodelib/server_targets.h"

#include "nodelib/redirect_targets.h"

#include <algorithm>

namespace kw::node {
namespace {

// Sebastiano Vigna's splitmix64: a seed's worth of order, not secrecy.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The tier of a target when `lost` has just failed: lower goes first.
int tier(const ServerTarget& t, bool isLost) {
    if (isLost) return 3;
    switch (t.kind) {
    case ServerTarget::Kind::Member: return 0;
    case ServerTarget::Kind::Origin: return 1;
    case ServerTarget::Kind::Configured: return 2;
    }
    return 3;
}

} // namespace

ServerTargets::ServerTargets(proto::HostPort configured, std::uint64_t seed) : m_state(seed) {
    ServerTarget t;
    t.kind = ServerTarget::Kind::Configured;
    t.address = std::move(configured);
    m_targets.push_back(std::move(t));
}

std::uint64_t ServerTargets::nextOrder() { return splitmix64(m_state); }

std::optional<std::size_t> ServerTargets::find(const std::string& address) const {
    for (std::size_t i = 0; i < m_targets.size(); ++i)
        if (m_targets[i].address.text() == address) return i;
    return std::nullopt;
}

void ServerTargets::setConfiguredKey(const proto::Digest& key) { m_targets[kConfigured].key = key; }

void ServerTargets::setOrigin(const proto::HostPort& address, const proto::Digest& key) {
    if (auto i = find(address.text())) {
        if (*i != kConfigured) m_targets[*i].key = key;
        return;
    }
    ServerTarget t;
    t.kind = ServerTarget::Kind::Origin;
    t.address = address;
    t.key = key;
    t.order = nextOrder();
    m_targets.push_back(std::move(t));
}

std::optional<std::size_t> ServerTargets::add(const std::string& name,
                                              const proto::HostPort& address,
                                              const proto::Digest& key) {
    if (auto i = find(address.text())) {
        // The configured server keeps the key that its own pin or first login gave it.
        if (*i != kConfigured) {
            m_targets[*i].key = key;
            if (!name.empty()) m_targets[*i].name = name;
        }
        return *i;
    }
    // Indices stay what they are (the link holds the one it logs in to): once full, a member
    // the node has not heard of before is not kept.
    if (m_targets.size() >= failover::kMaxTargets) return std::nullopt;
    ServerTarget t;
    t.kind = ServerTarget::Kind::Member;
    t.name = name;
    t.address = address;
    t.key = key;
    t.order = nextOrder();
    m_targets.push_back(std::move(t));
    return m_targets.size() - 1;
}

std::size_t ServerTargets::learn(const std::vector<proto::ListedMember>& members,
                                 std::size_t from) {
    const std::string self = m_targets.at(from).address.text();
    for (const auto& m : members) {
        auto address = proto::parseHostPort(m.address, proto::kConfiguredAddress);
        if (!address || address->text() == self) continue;
        add(m.name, *address, m.key);
    }
    return static_cast<std::size_t>(
        std::count_if(m_targets.begin(), m_targets.end(),
                      [](const ServerTarget& t) { return t.kind == ServerTarget::Kind::Member; }));
}

std::optional<std::size_t> ServerTargets::next(std::size_t lost, TimePoint now) const {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < m_targets.size(); ++i) {
        const ServerTarget& t = m_targets[i];
        if (!t.key && i != kConfigured) continue;
        if (t.retryAt > now) continue;
        if (!best) {
            best = i;
            continue;
        }
        const ServerTarget& b = m_targets[*best];
        const auto key = [&](const ServerTarget& x, std::size_t at) {
            return std::pair{tier(x, at == lost), x.order};
        };
        if (key(t, i) < key(b, *best)) best = i;
    }
    return best;
}

TimePoint ServerTargets::retryAt() const {
    TimePoint earliest = TimePoint::max();
    for (std::size_t i = 0; i < m_targets.size(); ++i) {
        const ServerTarget& t = m_targets[i];
        if (t.key || i == kConfigured) earliest = std::min(earliest, t.retryAt);
    }
    return earliest;
}

bool ServerTargets::hasOtherThan(std::size_t i) const {
    for (std::size_t k = 0; k < m_targets.size(); ++k)
        if (k != i && (m_targets[k].key || k == kConfigured)) return true;
    return false;
}

void ServerTargets::failed(std::size_t i, TimePoint now) {
    ServerTarget& t = m_targets.at(i);
    Duration wait = failover::kRetryMin;
    for (unsigned k = 0; k < t.failures && wait < failover::kRetryMax; ++k) wait *= 2;
    t.retryAt = now + std::min<Duration>(wait, failover::kRetryMax);
    ++t.failures;
}

void ServerTargets::answered(std::size_t i) {
    ServerTarget& t = m_targets.at(i);
    t.failures = 0;
    t.retryAt = {};
}

std::string targetText(const ServerTarget& target, const std::string& object) {
    switch (target.kind) {
    case ServerTarget::Kind::Member:
        if (target.name.empty()) return "the member " + object + " at " + target.address.text();
        return "member " + printableText(target.name) + " (" + object + " at " +
               target.address.text() + ")";
    case ServerTarget::Kind::Origin: return "the front " + object + " at " + target.address.text();
    case ServerTarget::Kind::Configured: break;
    }
    return object + " at " + target.address.text();
}

} // namespace kw::node
