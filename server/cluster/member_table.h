// The live member table: who is in the cluster, how loaded each member is, and when a member
// counts as dead. Pure logic on times given by the caller, so that the bounds are tested
// exactly; membership.h feeds it from the bus.
//
// A heartbeat is one line of space-separated key=value fields, for example
//   v=1 name=m2 boot=5f0c3a9e12b4d7a1 seq=42 sessions=118 capacity=10000 interval=500
//   addr=127.0.0.1:7782
// `boot` is random per process start, so a restarted member is told apart from a late packet
// of its previous run; `seq` counts heartbeats within one boot; `interval` is the sender's own
// heartbeat period in milliseconds, so every member judges it by its own promise. An optional
// `key` holds the member's static P-256 public key (SEC 1 uncompressed, 130 lowercase hex
// digits), for sealing what members send each other. Unknown fields are ignored, so later
// versions may add some.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::server::cluster {

using MemberClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kMinHeartbeatInterval{50};
inline constexpr std::chrono::milliseconds kMaxHeartbeatInterval{60000};
inline constexpr int kDefaultMissedHeartbeats = 3;

// Member names: 1 to 64 of [A-Za-z0-9._:-], neither starting nor ending with '.' nor holding
// "..", so that they fit a heartbeat field and end a subject (kw.intro.NAME) without an empty
// token ("host:port", the default name, qualifies).
bool validMemberName(std::string_view name);
inline constexpr const char* kMemberNameRule =
    "1 to 64 of A-Z a-z 0-9 . _ : -, neither starting nor ending with '.' nor holding '..'";

struct Heartbeat {
    std::string name;
    std::string boot; // 16 lowercase hex digits
    std::uint64_t seq = 0;
    std::uint32_t sessions = 0;
    std::uint32_t capacity = 0; // 0: takes no logins (a front)
    std::chrono::milliseconds interval{500};
    std::string address; // HOST:PORT that nodes log in to
    std::string key;     // empty, or 130 hex digits starting with "04"
};
std::string encodeHeartbeat(const Heartbeat& heartbeat);
// nullopt for a line that lacks a field, has a malformed one, or an interval out of range.
std::optional<Heartbeat> decodeHeartbeat(std::string_view line);

struct Member {
    Heartbeat last;
    MemberClock::time_point lastSeen;
    std::uint32_t assigned = 0; // logins sent its way since its last heartbeat
    std::uint32_t load() const { return last.sessions + assigned; }
};

struct MemberEvent {
    enum class Kind { Up, Restarted, Down, Left };
    Kind kind;
    std::string name;
    std::string address;
    std::chrono::milliseconds silence{0}; // for Down: the bound that it exceeded
    // For Down and Left: its last heartbeat and when it was heard.
    Heartbeat last{};
    MemberClock::time_point lastSeen{};
};

class MemberTable {
public:
    explicit MemberTable(int missedHeartbeats = kDefaultMissedHeartbeats)
        : m_missed(missedHeartbeats) {}

    // A heartbeat arrived: Up for a new member, Restarted for a new boot of a known one,
    // nothing for the next beat of a live one. A beat older than one already seen, and any
    // beat of a boot that was replaced or said goodbye, is ignored.
    std::vector<MemberEvent> heard(const Heartbeat& heartbeat, MemberClock::time_point now);
    // The member said goodbye (clean stop); Left if it was live.
    std::vector<MemberEvent> left(const std::string& name, const std::string& boot);
    // Down for every member whose last heartbeat is more than missed x its interval old.
    std::vector<MemberEvent> expire(MemberClock::time_point now);

    // The live member with the lowest load relative to its capacity, among those with room;
    // ties go to the lower name, so every front picks alike. nullopt when none has room.
    std::optional<Member> leastLoaded() const;
    // Counts one login redirected to the member until its next heartbeat reports it.
    void assign(const std::string& name);

    const Member* find(const std::string& name) const;
    std::size_t size() const { return m_members.size(); }
    std::vector<std::string> names() const;
    // How long after its last heartbeat a member with this interval is declared dead.
    std::chrono::milliseconds deadAfter(std::chrono::milliseconds interval) const {
        return interval * m_missed;
    }

private:
    void retire(const std::string& name, const std::string& boot);
    bool retired(const std::string& name, const std::string& boot) const;

    int m_missed;
    std::map<std::string, Member> m_members;
    // Per name, the last few boots that ended: a late packet of one must not bring it back.
    std::map<std::string, std::vector<std::string>> m_retired;
};

} // namespace kw::server::cluster
