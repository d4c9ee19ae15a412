/*
 * Checks the body of a ping request, formats the data of its reply, and tracks the pings that
 * still wait for an answer. A waiting ping is keyed by its sequence number and leaves the tracker
 * once, by an answer, its deadline or a full drain. The param handed in with it moves out in the
 * Done, which is how each request gets a single reply.
 */
#include "nodelib/ping.h"

#include "nodelib/markup.h"
#include "nodelib/settings.h"

#include <cstdio>

namespace kw::node {

const char* pathKindName(PathKind kind) { return kind == PathKind::Relay ? "relay" : "direct"; }

std::optional<PingRequest> parsePingBody(std::string_view body) {
    if (!markup::parse(body)) return std::nullopt;
    PingRequest req;
    if (auto size = markup::readValue(body, "Size")) {
        auto v = parseUnsigned(*size, kMaxPingSize);
        if (!v) return std::nullopt;
        req.size = *v;
    }
    // Only checked: a bad Prio refuses the whole body, a good one leaves the request as it is.
    if (auto prio = markup::readValue(body, "Prio")) {
        if (!parseUnsigned(*prio, 255)) return std::nullopt;
    }
    if (auto timeout = markup::readValue(body, "Timeout")) {
        auto v = parseUnsigned(*timeout, kMaxPingTimeoutMs);
        if (!v || *v == 0) return std::nullopt;
        req.timeoutMs = *v;
    }
    return req;
}

std::string pingReplyData(Duration rtt, PathKind kind, std::uint32_t seq) {
    // To the nearest microsecond: cut off, every RTT would read up to a microsecond short.
    long long us = std::chrono::round<std::chrono::microseconds>(rtt).count();
    // A negative value would print as two signed parts: -1500 us gives "-1.-500". In range,
    // 1234567 ns rounds to 1235 us and prints "1.235".
    if (us < 0) us = 0;
    char ms[32];
    std::snprintf(ms, sizeof ms, "%lld.%03lld", us / 1000, us % 1000);
    return markup::Writer()
        .add("RTT", ms)
        .add("Path", pathKindName(kind))
        .add("Seq", std::to_string(seq))
        .take();
}

void PingTracker::add(std::uint32_t seq, std::string param, TimePoint sentAt, TimePoint deadline) {
    // A seq still waiting would be overwritten and its param lost, so callers must pass a fresh
    // one.
    m_waiting[seq] = Waiting{std::move(param), sentAt, deadline};
}

// The deadline is not looked at: an answer that comes before expire() runs still counts. A
// duplicate or late one finds no entry and yields nullopt.
std::optional<PingTracker::Done> PingTracker::complete(std::uint32_t seq, TimePoint receivedAt) {
    auto it = m_waiting.find(seq);
    if (it == m_waiting.end()) return std::nullopt;
    Done d{std::move(it->second.param), seq, receivedAt - it->second.sentAt};
    m_waiting.erase(it);
    return d;
}

std::vector<PingTracker::Done> PingTracker::expire(TimePoint now) {
    std::vector<Done> out;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        // Due at the deadline itself, so a wake-up at exactly nextDeadline() removes the entry
        // instead of finding it again. The RTT stays zero, as nothing was measured.
        if (now >= it->second.deadline) {
            out.push_back(Done{std::move(it->second.param), it->first, {}});
            it = m_waiting.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::optional<TimePoint> PingTracker::nextDeadline() const {
    Earliest next;
    for (const auto& [seq, w] : m_waiting) next.consider(w.deadline);
    return next.at();
}

std::vector<PingTracker::Done> PingTracker::takeAll() {
    std::vector<Done> out;
    for (auto& [seq, w] : m_waiting) out.push_back(Done{std::move(w.param), seq, {}});
    m_waiting.clear();
    return out;
}

} // namespace kw::node
