/*
 * Keeps this process's place in the cluster: one timer publishes its heartbeats, another expires
 * members that have fallen silent. An incoming message passes the sender check first, then the
 * signature check when a members file is set, and only then reaches the member table. The events
 * the table returns go through one report function, which logs them, remembers departures and
 * calls the owner's handler. stop does nothing unless start has succeeded. Nothing here locks,
 * because bus deliveries and timers run on the same loop.
 */
#include "server/cluster/membership.h"

#include "server/cluster/subjects.h"
#include "server/log.h"

#include "proto/crypto.h"

#include <array>

namespace kw::server::cluster {
namespace {

// Gives 16 lowercase hex digits, the length that parseLeave insists on.
std::string randomBoot() {
    std::array<std::uint8_t, 8> bytes{};
    if (!proto::randomBytes(bytes)) {
        // Uniqueness, not secrecy, is what a boot id needs: the clock will do.
        const auto now = MemberClock::now().time_since_epoch().count();
        // Spreads the clock value over the eight bytes, lowest byte first: 0x0102 becomes 02 01
        // and six zero bytes.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(now) >> (8 * i));
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

// "name=NAME boot=BOOT"
bool parseLeave(std::string_view body, std::string& name, std::string& boot) {
    constexpr std::string_view kName = "name=", kBoot = " boot=";
    const auto split = body.find(kBoot);
    if (body.substr(0, kName.size()) != kName || split == std::string_view::npos) return false;
    // For "name=m2 boot=5f0c3a9e12b4d7a1" the split is at 7, so the name is the 2 characters from
    // 5 and the boot starts at 13. Once the prefix has matched, " boot=" cannot begin before 5, so
    // the subtraction cannot wrap.
    name = body.substr(kName.size(), split - kName.size());
    boot = body.substr(split + kBoot.size());
    return validMemberName(name) && boot.size() == 16;
}

} // namespace

// Members are initialised in the order the class declares them, so m_options must stay declared
// above m_table, which reads missedHeartbeats from it. Nothing is subscribed or sent before start.
Membership::Membership(asio::io_context& io, Bus& bus, MembershipOptions options, LoadFunction load,
                       EventHandler onEvent)
    : m_bus(bus), m_options(std::move(options)), m_load(std::move(load)),
      m_onEvent(std::move(onEvent)), m_table(m_options.missedHeartbeats), m_beatTimer(io),
      m_sweepTimer(io), m_boot(randomBoot()) {}

// Sends no goodbye, so to the others an object destroyed while running looks like a process that
// died.
Membership::~Membership() { stop(false); }

bool Membership::start(std::string& error) {
    if (!validMemberName(m_options.name)) {
        error = "the name " + m_options.name + " must be " + kMemberNameRule;
        return false;
    }
    // Receivers reject a heartbeat whose interval is out of range, so a member started with one
    // would not appear in their tables. Zero missed beats would make deadAfter zero and expire
    // members at the next sweep.
    if (m_options.interval < kMinHeartbeatInterval || m_options.interval > kMaxHeartbeatInterval ||
        m_options.missedHeartbeats < 1) {
        error = "the heartbeat interval must be 50 ms to 60 s, with at least one missed beat";
        return false;
    }
    m_heartbeatSub = m_bus.subscribe(broadcastFilter(kHeartbeatKind),
                                     [this](const BusMessage& m) { onHeartbeat(m); });
    m_leaveSub = m_bus.subscribe(broadcastFilter(kLeaveKind),
                                 [this](const BusMessage& m) { onLeave(m); });
    if (!m_heartbeatSub || !m_leaveSub) {
        error = m_bus.lastError();
        return false;
    }
    m_running = true;
    // The first beat goes out at once, not after one interval, and beat arms its own timer for the
    // next.
    beat();
    armSweep();
    return true;
}

void Membership::stop(bool announce) {
    if (!m_running) return;
    // Cleared first, so a second stop, or the destructor after a stop, returns at the top and
    // sends no second goodbye.
    m_running = false;
    // A cancelled wait completes with an error code, on which the handlers return without arming
    // again.
    m_beatTimer.cancel();
    m_sweepTimer.cancel();
    m_bus.unsubscribe(m_heartbeatSub);
    m_bus.unsubscribe(m_leaveSub);
    if (announce) {
        const std::string subject = broadcastSubject(kLeaveKind, m_options.name);
        // The body must keep the exact layout that parseLeave reads.
        m_bus.publish(subject, sign(subject, "name=" + m_options.name + " boot=" + m_boot));
        // Only a live link can carry it: while libnats reconnects a flush would wait out its
        // whole deadline, and the others find out within the bound anyway.
        if (m_bus.connectedNow()) m_bus.flush(kGoodbyeFlush);
    }
}

void Membership::beat() {
    Heartbeat h;
    h.name = m_options.name;
    h.boot = m_boot;
    // Incremented before use, so the first beat carries 1. The count starts over in a new process,
    // which is why the boot travels with it.
    h.seq = ++m_seq;
    h.sessions = m_load ? m_load() : 0;
    h.capacity = m_options.capacity;
    h.interval = m_options.interval;
    h.address = m_options.address;
    h.key = m_options.publicKey;
    // While the link is down libnats buffers the beat; a stale one is ignored by seq order.
    const std::string subject = broadcastSubject(kHeartbeatKind, m_options.name);
    m_bus.publish(subject, sign(subject, encodeHeartbeat(h)));
    // Armed whatever became of the publish, so one failed send does not end the heartbeats.
    armBeat();
}

void Membership::armBeat() {
    m_beatTimer.expires_after(m_options.interval);
    m_beatTimer.async_wait([this](const std::error_code& ec) {
        if (!ec) beat();
    });
}

void Membership::armSweep() {
    // With 500 ms the sweep runs every 125 ms. The pace comes from this member's interval, while
    // expire judges each member by the interval in its own heartbeat.
    m_sweepTimer.expires_after(m_options.interval / 4);
    m_sweepTimer.async_wait([this](const std::error_code& ec) {
        if (ec) return;
        report(m_table.expire(MemberClock::now()));
        armSweep();
    });
}

// True means the caller must drop the message. A subject that yields no sender counts as
// impersonation too.
bool Membership::impersonates(const BusMessage& message, std::string_view kind) {
    const auto sender = broadcastSender(message.subject, kind);
    if (sender && namesOnlySender(message.data, *sender)) return false;
    // NATS lets each member publish only its own subjects; this one came from a credential
    // that may publish more (a shared one), speaking for another member.
    ++m_impersonations;
    // n & (n - 1) clears the lowest set bit, so it is zero for powers of two: 4 & 3 is 0 and logs,
    // 5 & 4 is 4 and does not.
    if ((m_impersonations & (m_impersonations - 1)) == 0)
        logLine("cluster: dropped a message on " + printable(message.subject) +
                " that speaks for another member than its sender (" +
                std::to_string(m_impersonations) + " so far)");
    return true;
}

// The subject must be the one the body is published on, since receivers verify against the subject
// the message arrived on.
std::string Membership::sign(std::string_view subject, std::string body) const {
    if (!m_options.signingKey) return body;
    return signBody(*m_options.signingKey, subject, std::move(body));
}

std::optional<proto::EcPublic> Membership::keyOf(const std::string& name) const {
    const Member* m = m_table.find(name);
    return m ? publicKeyFromHex(m->last.key) : std::nullopt;
}

// The reason is the counter's key and, after "refused_", its name in the status report, so
// changing one renames that counter. `what` is only log text.
void Membership::refused(const char* reason, const std::string& what) {
    // Someone who may publish on a member's subject does not hold its key: a forged message,
    // or a member missing from (or with another key in) the members file. Counted per reason,
    // one line per power of two.
    const std::uint64_t n = ++m_refused[reason];
    if ((n & (n - 1)) == 0)
        logLine("cluster: refused " + what + " (" + std::to_string(n) + " so far)");
}

std::optional<std::string_view> Membership::checkedHeartbeat(const BusMessage& message) {
    const auto split = splitSignature(message.data);
    // Without a members file a signature is cut off but not checked, and an unsigned line passes
    // whole. The result is a view, usable only while the message lives.
    if (!m_options.memberKeys) return split ? split->body : std::string_view(message.data);
    const auto heartbeat = split ? decodeHeartbeat(split->body) : std::nullopt;
    if (!heartbeat) {
        refused("unsigned", "an unsigned or malformed heartbeat on " + printable(message.subject));
        return std::nullopt;
    }
    const auto key = publicKeyFromHex(heartbeat->key);
    // Tested before the key, so that a name missing from the file gets its own counter.
    if (!m_options.memberKeys->lists(heartbeat->name)) {
        refused("unlisted", "a heartbeat of member " + printable(heartbeat->name) +
                                ", which the members file does not list");
        return std::nullopt;
    }
    // The heartbeat brings its own key, so a good signature alone shows only that the sender holds
    // some key; the match with the file ties that key to the name. The null test must come first,
    // as the other two dereference key.
    if (!key || !m_options.memberKeys->matches(heartbeat->name, *key) ||
        !verifyBody(*key, message.subject, *split)) {
        refused("key", "a heartbeat of member " + heartbeat->name +
                           " that is not signed with the key the members file gives for it");
        return std::nullopt;
    }
    return split->body;
}

void Membership::onHeartbeat(const BusMessage& message) {
    if (impersonates(message, kHeartbeatKind)) return;
    const auto body = checkedHeartbeat(message);
    if (!body) return;
    auto heartbeat = decodeHeartbeat(*body);
    // With a members file, checkedHeartbeat has already decoded this body and counted a bad one as
    // "unsigned", so this branch is reached only without a file.
    if (!heartbeat) {
        // Only holders of the cluster's credentials can publish here: a bad line is a bug or
        // a version mismatch, worth one line per power of two so a flood cannot fill the log.
        ++m_malformed;
        if ((m_malformed & (m_malformed - 1)) == 0)
            logLine("cluster: ignored " + std::to_string(m_malformed) +
                    " malformed heartbeats so far; is every member the same version?");
        return;
    }
    // Stamped with the local arrival time, so the members' clocks need not agree.
    report(m_table.heard(*heartbeat, MemberClock::now()));
}

void Membership::onLeave(const BusMessage& message) {
    std::string name, boot;
    if (impersonates(message, kLeaveKind)) return;
    const auto split = splitSignature(message.data);
    const std::string_view body = split ? split->body : std::string_view(message.data);
    if (!parseLeave(body, name, boot)) return;
    if (m_options.memberKeys) {
        // The key comes from the live table, so a goodbye from a member no longer in it is
        // refused; there is no live entry left to remove then.
        const auto key = keyOf(name);
        if (!split || !key || !verifyBody(*key, message.subject, *split)) {
            refused("goodbye", "a goodbye of member " + name + " that is not signed with its key");
            return;
        }
    }
    report(m_table.left(name, boot));
}

bool Membership::frontOf(const MemberEvent& event) const {
    // A front heartbeats with capacity 0: it takes no logins, so it is no member to them.
    // A Down or Left event carries the last heartbeat of a member that left the table.
    if (!event.last.name.empty()) return event.last.capacity == 0;
    // Up and Restarted events carry no heartbeat, so the capacity comes from the table.
    const Member* m = m_table.find(event.name);
    return m && m->last.capacity == 0;
}

void Membership::report(const std::vector<MemberEvent>& events) {
    for (const auto& event : events) {
        // Events about this member itself are not logged, but they still update m_gone and reach
        // the handler.
        const bool self = event.name == m_options.name;
        if (!self) {
            const bool front = frontOf(event);
            const std::string who = std::string(front ? "cluster: front " : "cluster: member ") +
                                    event.name;
            switch (event.kind) {
            case MemberEvent::Kind::Up: logLine(who + " is up at " + event.address); break;
            case MemberEvent::Kind::Restarted:
                logLine(who + " restarted at " + event.address +
                        (front ? "" : "; its earlier sessions are gone"));
                break;
            case MemberEvent::Kind::Down:
                logLine(who + " is down: no heartbeat for " +
                        std::to_string(event.silence.count()) + " ms" +
                        (front ? "" : "; its users count as offline"));
                break;
            case MemberEvent::Kind::Left: logLine(who + " left the cluster"); break;
            }
        }
        if (event.kind == MemberEvent::Kind::Down || event.kind == MemberEvent::Kind::Left) {
            // Only a new name needs room; a known one is overwritten. At 64 entries the one with
            // the oldest last heartbeat makes way, so the map stays within kMaxGoneKept.
            if (m_gone.size() >= kMaxGoneKept && !m_gone.contains(event.name)) {
                auto oldest = m_gone.begin();
                for (auto it = m_gone.begin(); it != m_gone.end(); ++it)
                    if (it->second.lastSeen < oldest->second.lastSeen) oldest = it;
                m_gone.erase(oldest);
            }
            m_gone.insert_or_assign(event.name, event);
        } else {
            // A member that is back must leave m_gone, or the status would list it twice, up and
            // down.
            m_gone.erase(event.name);
        }
        // Called last, so the handler finds the table and m_gone already updated.
        if (m_onEvent) m_onEvent(event);
    }
}

void Membership::report(ClusterStatus& status) const {
    const auto now = MemberClock::now();
    const auto row = [&](const Heartbeat& h, MemberClock::time_point seen, bool up) {
        ClusterMemberRow r;
        r.name = h.name;
        r.address = h.address;
        r.up = up;
        r.front = h.capacity == 0;
        r.self = h.name == m_options.name;
        r.sessions = h.sessions;
        r.capacity = h.capacity;
        r.heartbeatAge = std::chrono::duration_cast<std::chrono::milliseconds>(now - seen);
        return r;
    };
    for (const auto& name : m_table.names())
        if (const Member* m = m_table.find(name))
            status.members.push_back(row(m->last, m->lastSeen, true));
    // Entries past kGoneKept are skipped, not erased, since this method is const. The age runs
    // from the last heartbeat, not from the moment the member was declared down.
    for (const auto& [name, event] : m_gone)
        if (now - event.lastSeen < kGoneKept)
            status.members.push_back(row(event.last, event.lastSeen, false));
    // Added, not assigned, so counts already in the status survive; a zero count creates no entry.
    if (m_malformed) status.busDropped["heartbeat_malformed"] += m_malformed;
    if (m_impersonations) status.busDropped["impersonation"] += m_impersonations;
    for (const auto& [reason, n] : m_refused) status.busDropped["refused_" + reason] += n;
}

std::optional<Member> Membership::pickLeastLoaded() {
    auto best = m_table.leastLoaded();
    // Counted at once, so the next pick sees it: with m1 and m2 both at 10 of 100, the first login
    // goes to m1, which then counts 11, and the second to m2. The returned copy was taken before
    // this and does not include the login.
    if (best) m_table.assign(best->last.name);
    return best;
}

} // namespace kw::server::cluster
