// What `kwserver status` reports and the metrics export: who is online, how many sessions,
// the drop counters and the login results by code. Taken on the I/O thread, as a copy.
#pragma once

#include "server/log.h"
#include "server/result_names.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kw::server {

struct OnlineUser {
    std::string user;
    std::string address;
    bool anonymous = false;
    std::chrono::system_clock::time_point since;
};

// Cluster mode (docs/cluster.md): the NATS link, the member table as this server sees it,
// who is online on the other members, the bus's traffic, and a front's choices.
struct ClusterMemberRow {
    std::string name;
    std::string address;
    bool up = true;     // false: declared down or gone (kept a while after)
    bool front = false; // heartbeats with capacity 0: takes no logins
    bool self = false;
    std::uint32_t sessions = 0, capacity = 0;
    std::chrono::milliseconds heartbeatAge{0}; // since its last heartbeat was heard
};

struct ClusterStatus {
    std::string role; // "member" or "front"
    std::string name;
    std::string natsUrl; // empty while the link is down
    bool natsConnected = false;
    std::uint64_t natsReconnects = 0;
    std::vector<ClusterMemberRow> members;              // by name
    std::map<std::string, std::uint64_t> remoteUsers;   // member -> its users known here
    std::map<std::string, std::uint64_t> busIn, busOut; // message kind -> messages
    std::map<std::string, std::uint64_t> busDropped;    // why -> messages dropped
    std::map<std::string, std::uint64_t> redirects;     // a front's: member -> logins
    std::uint64_t refusedNoMember = 0;                  // a front's: no live member had room
};

struct StatusSnapshot {
    std::chrono::system_clock::time_point taken;
    std::chrono::system_clock::time_point started;
    std::size_t sessions = 0;       // every session, logged in or not
    std::vector<OnlineUser> online; // by user name
    std::array<std::uint64_t, static_cast<std::size_t>(DropReason::Count)> dropped{};
    std::array<std::uint64_t, kResultCodeCount> logins{};
    std::uint64_t loginsOtherCode = 0;
    std::optional<ClusterStatus> cluster;
    std::uint64_t logLinesDropped = 0; // the log's writer fell behind (server/log_queue.h)
};

// Login results as the server answered them, by code.
class LoginCounters {
public:
    void count(unsigned code) { ++(code < m_byCode.size() ? m_byCode[code] : m_other); }
    const std::array<std::uint64_t, kResultCodeCount>& byCode() const { return m_byCode; }
    std::uint64_t other() const { return m_other; }

private:
    std::array<std::uint64_t, kResultCodeCount> m_byCode{};
    std::uint64_t m_other = 0;
};

// The report's text: a block per topic, names printable, one user per line.
std::string formatStatus(const StatusSnapshot& status);

} // namespace kw::server
