/*
 * Translates heartbeats to and from a line of key=value fields, and keeps the latest one per
 * member name. heard(), left() and expire() change the table and return the resulting events for
 * the caller to act on; the time is passed in, so the table reads no clock. A boot value tells one
 * run of a member from the next, and boots that were replaced or said goodbye are remembered so
 * that their late messages are ignored. leastLoaded() only looks: the caller has to record its
 * choice with assign().
 */
#include "server/cluster/member_table.h"

#include "proto/endpoint.h"

#include <algorithm>
#include <charconv>

namespace kw::server::cluster {
namespace {

constexpr std::string_view kVersion = "1";
constexpr std::size_t kMaxMemberName = 64;
constexpr std::size_t kBootDigits = 16;
constexpr std::size_t kMaxAddress = 300;
constexpr std::size_t kRetiredBootsKept = 4;
constexpr std::size_t kKeyDigits = 130;

// from_chars stops quietly at the first character that does not fit, so the end pointer is
// compared too: "12x" is refused. Empty text and a number too large for T fail as well.
template <class T>
bool parseNumber(std::string_view text, T& out) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

// True for empty text as well; both callers check the length first.
bool lowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool validBoot(std::string_view boot) { return boot.size() == kBootDigits && lowerHex(boot); }

// Only the form is checked here; whoever uses the key checks that the point is on the curve.
bool validKey(std::string_view key) {
    return key.size() == kKeyDigits && key.substr(0, 2) == "04" && lowerHex(key);
}

// What a front sends nodes to: the address rules of a configured server address.
bool validAddress(std::string_view address) {
    return address.size() <= kMaxAddress &&
           proto::parseHostPort(address, proto::kConfiguredAddress).has_value();
}

} // namespace

// Spaces are excluded, which matters because a space ends a field in the heartbeat line. Dots may
// only separate: "a.b" passes, ".a" and "a..b" do not.
bool validMemberName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxMemberName && name.front() != '.' &&
           name.back() != '.' && name.find("..") == std::string_view::npos &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == ':' || c == '-';
           });
}

// Nothing is checked here, so the name, boot and address must already be valid. An empty key is
// left out altogether, because the decoder refuses "key=" without a value.
std::string encodeHeartbeat(const Heartbeat& h) {
    return "v=" + std::string(kVersion) + " name=" + h.name + " boot=" + h.boot +
           " seq=" + std::to_string(h.seq) + " sessions=" + std::to_string(h.sessions) +
           " capacity=" + std::to_string(h.capacity) +
           " interval=" + std::to_string(h.interval.count()) + " addr=" + h.address +
           (h.key.empty() ? "" : " key=" + h.key);
}

std::optional<Heartbeat> decodeHeartbeat(std::string_view line) {
    Heartbeat h;
    // One flag per required field; "key" has none, as it is optional.
    bool version = false, name = false, boot = false, seq = false, sessions = false,
         capacity = false, interval = false, address = false;
    std::int64_t intervalMs = 0;
    while (!line.empty()) {
        const auto space = line.find(' ');
        const std::string_view field = line.substr(0, space);
        // A single space separates fields. Two in a row give an empty field without '=', which
        // rejects the line.
        line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        const auto eq = field.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
        // Stays true for an unknown key, so a sender may add fields without being refused, while a
        // bad value in a known field rejects the whole line.
        bool ok = true;
        if (key == "v")
            ok = version = value == kVersion;
        else if (key == "name")
            ok = name = validMemberName(value);
        else if (key == "boot")
            ok = boot = validBoot(value);
        else if (key == "seq")
            ok = seq = parseNumber(value, h.seq);
        else if (key == "sessions")
            ok = sessions = parseNumber(value, h.sessions);
        else if (key == "capacity")
            ok = capacity = parseNumber(value, h.capacity);
        else if (key == "interval")
            ok = interval = parseNumber(value, intervalMs);
        else if (key == "addr")
            ok = address = validAddress(value);
        else if (key == "key")
            ok = validKey(value);
        if (!ok) return std::nullopt;
        if (key == "key") h.key = value;
        if (key == "name") h.name = value;
        if (key == "boot") h.boot = value;
        if (key == "addr") h.address = value;
    }
    if (!(version && name && boot && seq && sessions && capacity && interval && address))
        return std::nullopt;
    h.interval = std::chrono::milliseconds(intervalMs);
    // The sender's own interval decides in expire() how long its silence is tolerated, so an
    // unbounded value could keep a dead member listed. Negative numbers, which parse as well, also
    // end here.
    if (h.interval < kMinHeartbeatInterval || h.interval > kMaxHeartbeatInterval)
        return std::nullopt;
    return h;
}

// Keeps the last four boots of a name: retiring a fifth drops the oldest, so frequent restarts do
// not grow the list.
void MemberTable::retire(const std::string& name, const std::string& boot) {
    auto& boots = m_retired[name];
    boots.push_back(boot);
    if (boots.size() > kRetiredBootsKept) boots.erase(boots.begin());
}

bool MemberTable::retired(const std::string& name, const std::string& boot) const {
    auto it = m_retired.find(name);
    return it != m_retired.end() &&
           std::find(it->second.begin(), it->second.end(), boot) != it->second.end();
}

std::vector<MemberEvent> MemberTable::heard(const Heartbeat& h, MemberClock::time_point now) {
    // Without this, a delayed heartbeat of the previous run would look like another restart and
    // replace the current one.
    if (retired(h.name, h.boot)) return {};
    auto it = m_members.find(h.name);
    if (it == m_members.end()) {
        m_members.emplace(h.name, Member{h, now, 0});
        return {{MemberEvent::Kind::Up, h.name, h.address, {}, {}, {}}};
    }
    Member& member = it->second;
    if (member.last.boot == h.boot) {
        // After seq 8, a 7 or another 8 changes nothing, not even lastSeen, so old messages cannot
        // keep a silent member alive.
        if (h.seq <= member.last.seq) return {}; // late or repeated
        member.last = h;
        member.lastSeen = now;
        // The fresh session count takes over from the logins assigned since the previous
        // heartbeat.
        member.assigned = 0;
        return {};
    }
    retire(h.name, member.last.boot);
    member = Member{h, now, 0};
    return {{MemberEvent::Kind::Restarted, h.name, h.address, {}, {}, {}}};
}

std::vector<MemberEvent> MemberTable::left(const std::string& name, const std::string& boot) {
    auto it = m_members.find(name);
    // A goodbye of an earlier boot must not remove the run that replaced it.
    if (it == m_members.end() || it->second.last.boot != boot) return {};
    MemberEvent event{MemberEvent::Kind::Left, name, it->second.last.address, {}, it->second.last,
                      it->second.lastSeen};
    // A heartbeat still on its way after the goodbye would otherwise bring the member back as Up.
    retire(name, boot);
    m_members.erase(it);
    return {event};
}

std::vector<MemberEvent> MemberTable::expire(MemberClock::time_point now) {
    std::vector<MemberEvent> events;
    for (auto it = m_members.begin(); it != m_members.end();) {
        // The boot is not retired here, unlike in left(): a member that was only cut off may
        // return with the same boot, and heard() then reports it as Up.
        if (now - it->second.lastSeen > deadAfter(it->second.last.interval)) {
            events.push_back({MemberEvent::Kind::Down, it->first, it->second.last.address,
                              deadAfter(it->second.last.interval), it->second.last,
                              it->second.lastSeen});
            it = m_members.erase(it);
        } else {
            ++it;
        }
    }
    return events;
}

// Skips fronts and full members. For 3 of 10 against 2 of 5 it compares 3*5 = 15 with 2*10 = 20
// and takes the first; on a tie the one met earlier stays. The result is a copy, so later changes
// to the table do not touch it.
std::optional<Member> MemberTable::leastLoaded() const {
    const Member* best = nullptr;
    for (const auto& [name, member] : m_members) {
        if (member.last.capacity == 0 || member.load() >= member.last.capacity) continue;
        // a/b < c/d as a*d < c*b, in 64 bits: no rounding, no overflow for 32-bit counts.
        if (!best || std::uint64_t{member.load()} * best->last.capacity <
                         std::uint64_t{best->load()} * member.last.capacity)
            best = &member;
    }
    if (!best) return std::nullopt;
    return *best;
}

// Counts a login before the member reports it; otherwise all logins between two heartbeats would
// go to the same member. A name no longer in the table is ignored.
void MemberTable::assign(const std::string& name) {
    if (auto it = m_members.find(name); it != m_members.end()) ++it->second.assigned;
}

// The pointer refers into the table, so it must not be kept across left() or expire(), which may
// erase the entry.
const Member* MemberTable::find(const std::string& name) const {
    auto it = m_members.find(name);
    return it == m_members.end() ? nullptr : &it->second;
}

std::vector<std::string> MemberTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, member] : m_members) out.push_back(name);
    return out;
}

} // namespace kw::server::cluster
