// Liveness and load on the bus. Every member publishes a heartbeat (member_table.h gives the
// line) on kw.member.heartbeat.NAME every interval and a goodbye on kw.member.leave.NAME when
// it stops cleanly; every member and front keeps the live member table from what it hears.
// A heartbeat or goodbye whose name is not its subject's sender is dropped (subjects.h).
//
// Bound: a member whose last heartbeat is older than missed x interval (3 x 500 ms by
// default) is declared down; the table is checked every interval / 4, so the Down event comes
// at most missed x interval + interval / 4 after the last heartbeat (1.625 s by default).
//
// Runs on the server's loop: the bus posts deliveries there, and the timers are the loop's.
#pragma once

#include "server/cluster/bus.h"
#include "server/cluster/member_table.h"
#include "server/cluster/signing.h"
#include "server/status.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kw::server::cluster {

// Members declared down or gone stay in the status report this long, at most this many.
inline constexpr std::chrono::minutes kGoneKept{10};
inline constexpr std::size_t kMaxGoneKept = 64;

// How long a clean stop waits for NATS to take the goodbye (a round trip on a live link).
inline constexpr std::chrono::milliseconds kGoodbyeFlush{250};

struct MembershipOptions {
    std::string name;           // validMemberName
    std::string address;        // HOST:PORT that nodes log in to
    std::uint32_t capacity = 0; // 0: a front, takes no logins
    std::string publicKey;      // hex, SEC 1 uncompressed; may be empty
    std::chrono::milliseconds interval{500};
    int missedHeartbeats = kDefaultMissedHeartbeats;
    // Signs this member's heartbeats and goodbye (signing.h); null: unsigned (tests).
    const proto::EcKeyPair* signingKey = nullptr;
    // The members file: set, only heartbeats of a listed name with its listed key and a good
    // signature count, and goodbyes only with that member's signature. Null: not checked.
    std::shared_ptr<const MemberKeys> memberKeys;
};

class Membership {
public:
    using LoadFunction = std::function<std::uint32_t()>; // sessions now
    using EventHandler = std::function<void(const MemberEvent&)>;

    Membership(asio::io_context& io, Bus& bus, MembershipOptions options, LoadFunction load,
               EventHandler onEvent);
    ~Membership();
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

    // Subscribes, sends the first heartbeat and arms the timers; false with a reason.
    bool start(std::string& error);
    // Stops heartbeating. With `announce` it says goodbye first, so others drop it at once;
    // without, the others find out within the bound, as when the process dies.
    void stop(bool announce = true);

    // The member a front should send the next login to, counted as assigned; nullopt when no
    // live member has room.
    std::optional<Member> pickLeastLoaded();
    const MemberTable& table() const { return m_table; }
    const std::string& boot() const { return m_boot; }
    // The key of a live member as its checked heartbeat gave it.
    std::optional<proto::EcPublic> keyOf(const std::string& name) const;
    // Whether messages must carry their sender's signature (a members file is configured).
    bool checksSignatures() const { return m_options.memberKeys != nullptr; }
    // body signed for subject with this member's key (body unchanged without a key).
    std::string sign(std::string_view subject, std::string body) const;
    // The member table for the status report: the live members, then those declared down or
    // gone within the last kGoneKept (at most kMaxGoneKept), and the messages dropped here.
    void report(ClusterStatus& status) const;

private:
    void beat();
    void armBeat();
    void armSweep();
    void onHeartbeat(const BusMessage& message);
    void onLeave(const BusMessage& message);
    void report(const std::vector<MemberEvent>& events);
    bool frontOf(const MemberEvent& event) const;
    // The message names another member than its subject's sender: counted and logged.
    bool impersonates(const BusMessage& message, std::string_view kind);
    // The body without its signature when it is acceptable as signed; nullopt (logged) else.
    std::optional<std::string_view> checkedHeartbeat(const BusMessage& message);
    void refused(const char* reason, const std::string& what);

    Bus& m_bus;
    MembershipOptions m_options;
    LoadFunction m_load;
    EventHandler m_onEvent;
    MemberTable m_table;
    asio::steady_timer m_beatTimer;
    asio::steady_timer m_sweepTimer;
    std::string m_boot;
    std::uint64_t m_seq = 0;
    std::uint64_t m_heartbeatSub = 0, m_leaveSub = 0;
    std::uint64_t m_malformed = 0, m_impersonations = 0;
    std::map<std::string, std::uint64_t, std::less<>> m_refused; // per reason, for the log
    std::map<std::string, MemberEvent> m_gone;                   // name -> its Down or Left event
    bool m_running = false;
};

} // namespace kw::server::cluster
