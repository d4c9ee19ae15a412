#include "server/status.h"

#include "server/server.h"

#include <algorithm>

namespace kw::server {
namespace {

std::string durationText(std::chrono::system_clock::duration d) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (seconds < 0) seconds = 0;
    std::string text;
    if (seconds >= 86400) text += std::to_string(seconds / 86400) + "d ";
    if (seconds >= 3600) text += std::to_string(seconds / 3600 % 24) + "h ";
    if (seconds >= 60) text += std::to_string(seconds / 60 % 60) + "m ";
    return text + std::to_string(seconds % 60) + "s";
}

} // namespace

std::string formatStatus(const StatusSnapshot& s) {
    std::string text = "kwserver " KW_VERSION ", up " + durationText(s.taken - s.started) +
                       " since " + isoTimestamp(s.started) + "\n";
    text += "sessions: " + std::to_string(s.sessions) + " (" + std::to_string(s.online.size()) +
            " online, " + std::to_string(s.sessions - std::min(s.sessions, s.online.size())) +
            " not logged in)\n";
    text += "online users: " + std::to_string(s.online.size()) + "\n";
    for (const auto& u : s.online) {
        text += "  " + printable(u.user) + (u.anonymous ? " (anonymous)" : " (account)") + " at " +
                u.address + " since " + isoTimestamp(u.since) + "\n";
    }
    text += "logins:";
    bool any = false;
    for (std::size_t code = 0; code < s.logins.size(); ++code) {
        if (s.logins[code] == 0) continue;
        text += std::string(any ? "," : "") + " " + codeText(static_cast<unsigned>(code)) + "=" +
                std::to_string(s.logins[code]);
        any = true;
    }
    if (s.loginsOtherCode) {
        text += std::string(any ? "," : "") + " other=" + std::to_string(s.loginsOtherCode);
        any = true;
    }
    text += any ? "\n" : " none\n";
    std::uint64_t dropped = 0;
    for (auto n : s.dropped) dropped += n;
    text += "dropped: " + std::to_string(dropped) + " datagrams";
    bool first = true;
    for (std::size_t i = 0; i < s.dropped.size(); ++i) {
        if (s.dropped[i] == 0) continue;
        text += first ? ": " : ", ";
        first = false;
        text += std::string(dropReasonName(static_cast<DropReason>(i))) + "=" +
                std::to_string(s.dropped[i]);
    }
    return text + "\n";
}

StatusSnapshot Server::snapshot() const {
    StatusSnapshot s;
    s.taken = std::chrono::system_clock::now();
    s.started = m_startedAt;
    s.sessions = m_sessions.size();
    // Sessions carry steady-clock times; the report gives wall-clock ones.
    const auto steadyNow = Clock::now();
    m_sessions.forEach([&](const Session& session) {
        if (session.state != SessionState::Online) return;
        s.online.push_back(
            {session.user, endpointText(session.address), session.anonymous,
             s.taken - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           steadyNow - session.created)});
    });
    std::sort(s.online.begin(), s.online.end(),
              [](const OnlineUser& a, const OnlineUser& b) { return a.user < b.user; });
    // Every loop's counters, added up (with several loops most drops are counted where the
    // datagram arrived).
    const DropCounters dropped = droppedAll();
    for (std::size_t i = 0; i < s.dropped.size(); ++i)
        s.dropped[i] = dropped.get(static_cast<DropReason>(i));
    s.logins = m_logins.byCode();
    s.loginsOtherCode = m_logins.other();
    return s;
}

} // namespace kw::server
