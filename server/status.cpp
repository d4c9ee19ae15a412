/*
 * Copies the server's live state into a StatusSnapshot and turns such a copy into the lines of a
 * status report. Server::snapshot does the reading: sessions, drop counters, login results and,
 * when there is a cluster, its state. formatStatus works from the struct alone and hands the
 * cluster part to formatCluster, so formatting never reaches back into the server. snapshot takes
 * no lock itself, which is why it belongs on the thread that owns the sessions.
 */
#include "server/status.h"

#include "server/log_queue.h"
#include "server/server.h"

#include <algorithm>

namespace kw::server {
namespace {

std::string durationText(std::chrono::system_clock::duration d) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // The wall clock can be set back between the two times; a negative span then reads "0s".
    if (seconds < 0) seconds = 0;
    std::string text;
    // Each test is on the whole span, not on the unit's own share, so zeros after the largest unit
    // stay: 90061 s gives "1d 1h 1m 1s", and 86400 s gives "1d 0h 0m 0s".
    if (seconds >= 86400) text += std::to_string(seconds / 86400) + "d ";
    if (seconds >= 3600) text += std::to_string(seconds / 3600 % 24) + "h ";
    if (seconds >= 60) text += std::to_string(seconds / 60 % 60) + "m ";
    return text + std::to_string(seconds % 60) + "s";
}

// "a=1, b=2", or "none".
std::string counts(const std::map<std::string, std::uint64_t>& by) {
    std::string text;
    for (const auto& [key, n] : by)
        text += (text.empty() ? "" : ", ") + key + "=" + std::to_string(n);
    return text.empty() ? "none" : text;
}

std::string formatCluster(const ClusterStatus& c) {
    std::string text = "cluster: " + c.role + " " + c.name + ", NATS " +
                       (c.natsConnected ? "connected to " + c.natsUrl : std::string("link down")) +
                       ", " + std::to_string(c.natsReconnects) + " reconnects\n";
    // up counts a subset of the members, so the unsigned subtraction below cannot wrap.
    std::size_t up = 0;
    for (const auto& m : c.members) up += m.up;
    text += "members: " + std::to_string(up) + " up, " + std::to_string(c.members.size() - up) +
            " down\n";
    for (const auto& m : c.members) {
        text += "  " + m.name + " at " + m.address + (m.up ? " up" : " down");
        if (m.front)
            text += ", a front";
        else
            text += ", " + std::to_string(m.sessions) + " of " + std::to_string(m.capacity) +
                    " sessions";
        text += ", last heartbeat " + std::to_string(m.heartbeatAge.count()) + " ms ago";
        text += m.self ? " (this server)\n" : "\n";
    }
    if (c.role == "member") {
        // The total is summed from the same map that counts() then lists, so the two agree: a=1
        // and b=2 read "3 (a=1, b=2)".
        std::uint64_t users = 0;
        for (const auto& [member, n] : c.remoteUsers) users += n;
        text += "users online on other members: " + std::to_string(users) + " (" +
                counts(c.remoteUsers) + ")\n";
    }
    text += "bus in: " + counts(c.busIn) + "\n";
    text += "bus out: " + counts(c.busOut) + "\n";
    text += "bus dropped: " + counts(c.busDropped) + "\n";
    if (c.role == "front")
        text += "redirects: " + counts(c.redirects) +
                "; refused, no member with room: " + std::to_string(c.refusedNoMember) + "\n";
    return text;
}

} // namespace

std::string formatStatus(const StatusSnapshot& s) {
    std::string text = "kwserver " KW_VERSION ", up " + durationText(s.taken - s.started) +
                       " since " + isoTimestamp(s.started) + "\n";
    // The min keeps the unsigned subtraction from wrapping if a snapshot lists more users online
    // than it has sessions; with 5 sessions and 2 online it gives 3 not logged in.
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
        // Codes nobody was answered with are left out. The index is the result code itself, so it
        // must be taken before any filtering.
        if (s.logins[code] == 0) continue;
        text += std::string(any ? "," : "") + " " + codeText(static_cast<unsigned>(code)) + "=" +
                std::to_string(s.logins[code]);
        any = true;
    }
    if (s.loginsOtherCode) {
        text += std::string(any ? "," : "") + " other=" + std::to_string(s.loginsOtherCode);
        any = true;
    }
    // any is still false only when every code and the other-code counter were zero, and the line
    // then reads "logins: none".
    text += any ? "\n" : " none\n";
    std::uint64_t dropped = 0;
    for (auto n : s.dropped) dropped += n;
    text += "dropped: " + std::to_string(dropped) + " datagrams";
    // The first reason follows a colon and later ones a comma, as in "dropped: 5 datagrams: x=3,
    // y=2"; with no drops the line ends after "datagrams". Its newline comes with the log line
    // count below.
    bool first = true;
    for (std::size_t i = 0; i < s.dropped.size(); ++i) {
        if (s.dropped[i] == 0) continue;
        text += first ? ": " : ", ";
        first = false;
        text += std::string(dropReasonName(static_cast<DropReason>(i))) + "=" +
                std::to_string(s.dropped[i]);
    }
    text += "\nlog lines dropped: " + std::to_string(s.logLinesDropped) + "\n";
    if (s.cluster) text += formatCluster(*s.cluster);
    return text;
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
    // The session table's order is not relied on; names that compare equal may come out in either
    // order.
    std::sort(s.online.begin(), s.online.end(),
              [](const OnlineUser& a, const OnlineUser& b) { return a.user < b.user; });
    // The array has one slot per DropReason, in enum order, and formatStatus casts the index back
    // the same way.
    for (std::size_t i = 0; i < s.dropped.size(); ++i)
        s.dropped[i] = m_dropped.get(static_cast<DropReason>(i));
    s.logins = m_logins.byCode();
    s.loginsOtherCode = m_logins.other();
    // emplace creates the empty ClusterStatus in place and report fills it. Without a cluster the
    // optional stays empty, and the report has no cluster block.
    if (m_cluster) m_cluster->report(s.cluster.emplace());
    s.logLinesDropped = droppedLogLines();
    return s;
}

} // namespace kw::server
