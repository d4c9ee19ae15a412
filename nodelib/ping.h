// Method 50, the ping: the request body, the pings in flight on one peer and the reply text.
// Send and receipt are stamped on the I/O thread with the monotonic clock, so the RTT shows the
// network and the peer's I/O thread only, never the time an application handler sleeps.
#pragma once

#include "nodelib/net.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::node {

enum class PathKind { Direct, Relay };
const char* pathKindName(PathKind kind);

inline constexpr std::uint32_t kMaxPingSize = 1200; // padding bytes; fits one datagram
inline constexpr std::uint32_t kMaxPingTimeoutMs = 600000;
inline constexpr std::uint32_t kDefaultPingSize = 32;
inline constexpr std::uint32_t kDefaultPingTimeoutMs = 3000;

struct PingRequest {
    std::uint32_t size = kDefaultPingSize;
    std::uint32_t timeoutMs = kDefaultPingTimeoutMs;
};

// (Size){n}(Prio){p}(Timeout){ms}(Param){...}: every element optional, numbers in range.
// nullopt for a body that can never make a valid ping (BadParam).
std::optional<PingRequest> parsePingBody(std::string_view body);

// "(RTT){0.052}(Path){direct}(Seq){7}": milliseconds with microsecond resolution.
std::string pingReplyData(Duration rtt, PathKind kind, std::uint32_t seq);

class PingTracker {
public:
    struct Done {
        std::string param;
        std::uint32_t seq = 0;
        Duration rtt{};
    };

    std::uint32_t nextSeq() { return m_nextSeq++; }
    void add(std::uint32_t seq, std::string param, TimePoint sentAt, TimePoint deadline);
    // The ping that this Pong answers, if it is still waiting.
    std::optional<Done> complete(std::uint32_t seq, TimePoint receivedAt);
    // Pings whose deadline has passed, removed.
    std::vector<Done> expire(TimePoint now);
    // Every ping still waiting, removed.
    std::vector<Done> takeAll();
    bool empty() const { return m_waiting.empty(); }
    // The earliest deadline of the pings still waiting.
    std::optional<TimePoint> nextDeadline() const;

private:
    struct Waiting {
        std::string param;
        TimePoint sentAt;
        TimePoint deadline;
    };
    std::uint32_t m_nextSeq = 1;
    std::map<std::uint32_t, Waiting> m_waiting;
};

} // namespace kw::node
