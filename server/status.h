// What `kwserver status` reports and the metrics export: who is online, how many sessions,
// the drop counters and the login results by code. Taken on the I/O thread, as a copy.
#pragma once

#include "server/log.h"
#include "server/result_names.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kw::server {

struct OnlineUser {
    std::string user;
    std::string address;
    bool anonymous = false;
    std::chrono::system_clock::time_point since;
};

struct StatusSnapshot {
    std::chrono::system_clock::time_point taken;
    std::chrono::system_clock::time_point started;
    std::size_t sessions = 0;       // every session, logged in or not
    std::vector<OnlineUser> online; // by user name
    std::array<std::uint64_t, static_cast<std::size_t>(DropReason::Count)> dropped{};
    std::array<std::uint64_t, kResultCodeCount> logins{};
    std::uint64_t loginsOtherCode = 0;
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
