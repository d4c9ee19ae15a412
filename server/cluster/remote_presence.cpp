/*
 * Keeps one cluster member's picture of which users are logged in on the other members, and
 * introduces users here to users there over the bus. Online, offline and state messages pass
 * deliverSigned and update m_remote through heard and remoteEnded. An introduction runs introduce,
 * then onIntro on the other member, then onIntroReply back here; after that m_links decides which
 * candidates may cross. m_localAt holds the login times of the sessions here, and m_requests the
 * introductions still waiting for a reply. No lock is taken, so calls and bus callbacks must not
 * overlap, and start() has to succeed before anything is introduced.
 */
#include "server/cluster/remote_presence.h"

#include "server/config.h"
#include "server/cluster/signing.h"
#include "server/log.h"

#include "proto/endpoint.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <set>

namespace kw::server::cluster {
namespace {

// Upper limit on the fields parseFields accepts in one line. The longest line built here, an
// introduction, carries nine (v, id, from, initiator, responder, endpoints, requester, nat,
// sealed), which leaves room for a newer member to add some.
constexpr std::size_t kMaxFields = 16;
// onState checks this before it splits a body into lines, so an oversized push is refused without
// decoding any of it.
constexpr std::size_t kMaxStateBody = kStateBatch * kMaxLine;
constexpr auto kSweepInterval = std::chrono::seconds(1);
// First part of the salt in introSealingKey. Both members have to use the same text: with another
// value on one side the derived keys differ and no introduction between the two opens.
constexpr std::string_view kSealInfo = "kw cluster intro";

// Writes a fixed width of 16 digits with leading zeros, since id64 refuses any other length: 255
// becomes 00000000000000ff. The buffer's 17th char is the terminating NUL.
std::string hex64(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// User names travel as hex because parseFields splits at spaces and refuses control and non-ASCII
// bytes, which a name may contain.
std::string hexOf(std::string_view bytes) { return proto::toHex(proto::view(bytes)); }

// Lower case only (proto::fromHex): one spelling per value.
std::optional<std::string> unhex(std::string_view text, std::size_t maxBytes) {
    proto::Bytes bytes;
    if (text.empty() || text.size() / 2 > maxBytes || !proto::fromHex(text, bytes))
        return std::nullopt;
    // The empty text was refused above, so a decoded value holds something; a caller need not
    // check for an empty name.
    return std::string(bytes.begin(), bytes.end());
}

// Strict parse of a whole field. from_chars skips no white space and reports overflow, and the end
// check refuses trailing text, so "12x" and, for a 32-bit Int, "4294967296" both give nullopt. The
// limit of 20 characters is the length of the largest 64-bit value in decimal,
// 18446744073709551615.
template <class Int>
std::optional<Int> number(std::string_view text, int base = 10) {
    Int value{};
    if (text.empty() || text.size() > 20) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The decoded bytes are not used: fromHex runs for its check of the spelling, because from_chars
// in base 16 would also take upper case digits. The length must be exactly 16, as hex64 writes it.
std::optional<std::uint64_t> id64(std::string_view text) {
    proto::Bytes bytes;
    if (text.size() != 16 || !proto::fromHex(text, bytes)) return std::nullopt;
    return number<std::uint64_t>(text, 16);
}

using Fields = std::map<std::string, std::string, std::less<>>;

// The pointer leads into `fields` and is valid as long as that map is; nullptr means the key was
// not sent.
const std::string* field(const Fields& fields, std::string_view key) {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
}

// Gives nullopt for a missing field, an empty one, bad hex and a name longer than proto::kMaxName
// alike, so callers treat all of these as malformed.
std::optional<std::string> userField(const Fields& fields, std::string_view key) {
    const std::string* text = field(fields, key);
    return text ? unhex(*text, proto::kMaxName) : std::nullopt;
}

// An intro id field: 16 lowercase hex digits (0 when it is missing or malformed, never valid).
std::uint64_t idField(const Fields& fields, std::string_view key) {
    const std::string* text = field(fields, key);
    return text ? id64(*text).value_or(0) : 0;
}

// A missing name and an invalid one both give nullopt. Where the difference matters, as for "to"
// in onSync, the caller also asks whether the field is there.
std::optional<std::string> memberField(const Fields& fields, std::string_view key) {
    const std::string* text = field(fields, key);
    if (!text || !validMemberName(*text)) return std::nullopt;
    return *text;
}

// A session's NAT report as two digits, mapping then filtering (the values of NatReport); a
// member of an older version sends none, which reads as unknown.
std::string natText(const proto::NatBehaviour& nat) {
    return std::to_string(static_cast<int>(nat.mapping)) +
           std::to_string(static_cast<int>(nat.filtering));
}

// Reads what natText wrote: "12" is mapping 1 and filtering 2. Each digit is checked against the
// last value of its enum before the cast, and a text of another length or out of range leaves the
// default report instead of failing the message. The format has room for one digit per enum, so
// values above 9 would need a new one.
proto::NatBehaviour natField(const Fields& fields) {
    const std::string* text = field(fields, "nat");
    proto::NatBehaviour nat;
    if (!text || text->size() != 2) return nat;
    const int m = (*text)[0] - '0', f = (*text)[1] - '0';
    if (m < 0 || m > static_cast<int>(proto::NatMapping::EndpointDependent) || f < 0 ||
        f > static_cast<int>(proto::NatFiltering::AddressAndPortDependent))
        return nat;
    nat.mapping = static_cast<proto::NatMapping>(m);
    nat.filtering = static_cast<proto::NatFiltering>(f);
    return nat;
}

// Comma separated without a trailing comma, which endpointsField refuses. An empty list gives an
// empty text.
std::string joinEndpoints(const std::vector<std::string>& endpoints) {
    std::string out;
    for (const auto& e : endpoints) out += (out.empty() ? "" : ",") + e;
    return out;
}

// IP literal candidates only, as the login accepts them, at most kMaxEndpoints.
std::optional<std::vector<std::string>> endpointsField(const Fields& fields) {
    const std::string* text = field(fields, "endpoints");
    if (!text) return std::nullopt;
    // A field that is present but empty yields an empty list, not nullopt. The callers that need
    // at least one endpoint therefore check for both.
    std::vector<std::string> out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view one = rest.substr(0, comma);
        if (one.empty() || one.size() > kMaxCandidateText || out.size() >= proto::kMaxEndpoints ||
            !proto::parseEndpoint(one))
            return std::nullopt;
        out.emplace_back(one);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
        if (rest.empty()) return std::nullopt; // a trailing comma
    }
    return out;
}

// Wall clock time, since login times are compared between members and a steady clock has no epoch
// that two machines share.
std::uint64_t unixMillis() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Decides which of two logins of one user wins. On equal times the greater member name does, so
// both members reach the same verdict from opposite sides: with time 1000 on members "a" and "b",
// "a" finds the other later and "b" finds its own later, and exactly one session is left.
bool later(std::uint64_t at, const std::string& member, std::uint64_t otherAt,
           const std::string& otherMember) {
    return at != otherAt ? at > otherAt : member > otherMember;
}

} // namespace

// Splits "key=value key=value" and refuses the whole line at the first irregularity. Keys are
// lower case letters; a value may be empty and may itself hold '=', as the first one splits:
// "a=b=c" gives a with "b=c". Two spaces in a row leave an empty piece without '=', which is
// refused.
std::optional<Fields> parseFields(std::string_view line) {
    if (line.empty() || line.size() > kMaxLine) return std::nullopt;
    Fields out;
    while (!line.empty()) {
        const auto space = line.find(' ');
        const std::string_view one = line.substr(0, space);
        const auto equals = one.find('=');
        if (equals == 0 || equals == std::string_view::npos || out.size() >= kMaxFields)
            return std::nullopt;
        const std::string_view key = one.substr(0, equals);
        for (char c : key)
            if (c < 'a' || c > 'z') return std::nullopt;
        const std::string_view value = one.substr(equals + 1);
        for (char c : value)
            if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f)
                return std::nullopt;
        // emplace does not overwrite, so a repeated key shows up here and fails the line.
        // Otherwise two readers could disagree on which of the two values counts.
        if (!out.emplace(std::string(key), std::string(value)).second) return std::nullopt;
        if (space == std::string_view::npos) break;
        line = line.substr(space + 1);
        if (line.empty()) return std::nullopt; // a trailing space
    }
    return out;
}

// One line for one login, used alone by announce and joined by newlines in pushState. decodeOnline
// has to accept whatever this writes, so the two change together.
std::string encodeOnline(const OnlineEntry& e) {
    return "v=1 member=" + e.member + " user=" + hexOf(e.user) + " node=" + hex64(e.node) +
           " session=" + std::to_string(e.session) + " at=" + std::to_string(e.at);
}

std::optional<OnlineEntry> decodeOnline(std::string_view line) {
    const auto fields = parseFields(line);
    if (!fields) return std::nullopt;
    OnlineEntry e;
    const auto member = memberField(*fields, "member");
    const auto user = userField(*fields, "user");
    const std::string* node = field(*fields, "node");
    const std::string* session = field(*fields, "session");
    const std::string* at = field(*fields, "at");
    if (!member || !user || !node || !session || !at) return std::nullopt;
    const auto nodeId = id64(*node);
    const auto index = number<std::uint32_t>(*session);
    const auto when = number<std::uint64_t>(*at);
    // Session index 0 is refused, while node 0 is let through: it stands for no known node, and
    // the comparisons in heard and loggedIn never take it for a match.
    if (!nodeId || !index || *index == 0 || !when) return std::nullopt;
    e.member = *member;
    e.user = *user;
    e.node = *nodeId;
    e.session = *index;
    e.at = *when;
    return e;
}

// Derives the key that seals one introduction. ECDH gives both members the same secret, and `from`
// (the asking member) and `to` (the asked one) go into the salt in the same order on both sides,
// so introduce and onIntro arrive at the same key. The id makes it differ for each introduction.
// Returns false, with `key` untouched, when the key exchange fails.
bool introSealingKey(const proto::EcKeyPair& own, const proto::EcPublic& peer,
                     std::uint64_t introId, const std::string& from, const std::string& to,
                     proto::AeadKey& key) {
    proto::Digest shared{};
    if (!proto::ecdh(own, peer, shared)) return false;
    // HKDF-Extract with salt = SHA-256(info || id || from || 0 || to), then one Expand block.
    std::string salt(kSealInfo);
    // The zero byte marks where `from` ends. Without it the names "ab" and "c" would give the same
    // salt as "a" and "bc".
    salt += hex64(introId) + from + '\0' + to;
    const proto::Digest chain = proto::sha256(proto::view(salt));
    auto [first, second] = proto::hkdf2(chain, shared);
    std::copy(first.begin(), first.end(), key.begin());
    // The shared secret and both outputs are wiped, also the second one that nobody uses; `key` is
    // left for the caller to wipe after sealing or opening.
    proto::secureWipe(shared.data(), shared.size());
    proto::secureWipe(first.data(), first.size());
    proto::secureWipe(second.data(), second.size());
    return true;
}

// Sets up the members and nothing more: no subscription exists and no timer runs until start().
RemotePresence::RemotePresence(asio::io_context& io, Bus& bus, Membership& membership,
                               Presence& presence, SessionTable& sessions, ClusterHost& host,
                               const proto::EcKeyPair& staticKey, std::string self)
    : m_bus(bus), m_membership(membership), m_presence(presence), m_sessions(sessions),
      m_host(host), m_key(staticKey), m_self(std::move(self)), m_sweepTimer(io) {}

RemotePresence::~RemotePresence() {
    stop();
    // Each open request holds a pair key, so it goes through forget, which wipes the key before
    // erasing. The iterator is advanced before the call because forget invalidates the one it
    // gets.
    for (auto it = m_requests.begin(); it != m_requests.end();) forget(it++);
}

// Subscribes to every message kind and then asks the cluster for its users. Each callback first
// compares the sender in the subject with the one the body names, and then takes the signed path
// or calls the handler directly. If one subscription fails, those made before it are undone and
// the result is false.
bool RemotePresence::start(std::string& error) {
    struct Sub {
        std::string_view kind;
        bool directed; // kw.<kind>.<hex receiver>.<sender>, else kw.<kind>.<sender>
        bool isSigned; // presence: signed by its sender (an introduction's key is sealed)
        Handler handler;
    };
    for (const Sub& sub : {
             Sub{kOnlineKind, false, true, &RemotePresence::onOnline},
             Sub{kOfflineKind, false, true, &RemotePresence::onOffline},
             Sub{kSyncKind, false, true, &RemotePresence::onSync},
             Sub{kStateKind, true, true, &RemotePresence::onState},
             Sub{kIntroKind, true, false, &RemotePresence::onIntro},
             Sub{kIntroReplyKind, true, false, &RemotePresence::onIntroReply},
             Sub{kCandidatesKind, true, false, &RemotePresence::onCandidates},
         }) {
        const std::string filter = sub.directed ? directedFilter(sub.kind, m_self)
                                                : broadcastFilter(sub.kind);
        const std::uint64_t id = m_bus.subscribe(filter, [this, sub](const BusMessage& m) {
            const auto sender = sub.directed ? directedSender(m.subject, sub.kind, m_self)
                                             : broadcastSender(m.subject, sub.kind);
            if (!sender || !namesOnlySender(m.data, *sender)) return impersonation(m);
            if (sub.isSigned) return deliverSigned(m, *sender, sub.handler);
            (this->*sub.handler)(m);
        });
        if (!id) {
            // The error is read before stop(), whose unsubscribe calls also use the bus and might
            // replace it.
            error = m_bus.lastError();
            stop();
            return false;
        }
        m_subs.push_back(id);
    }
    // Set after all subscriptions stand and before the sync request goes out: the answers come on
    // the state subject, and one that arrived before its subscription would be lost. introducible
    // also refuses everything until this is true.
    m_running = true;
    publishSigned(broadcastSubject(kSyncKind, m_self), "v=1 member=" + m_self);
    armSweep();
    return true;
}

// May run more than once: the destructor calls it again after an explicit stop. The flag goes down
// first, so a sweep whose wait had already ended does not arm the timer again.
void RemotePresence::stop() {
    m_running = false;
    m_sweepTimer.cancel();
    for (std::uint64_t id : m_subs) m_bus.unsubscribe(id);
    m_subs.clear();
}

// Once a second, drops what has waited too long: introductions without a reply, held messages
// whose sender never came up, and users of members the table does not know. It arms itself again
// at its end, so one wait is pending at a time.
void RemotePresence::armSweep() {
    m_sweepTimer.expires_after(kSweepInterval);
    m_sweepTimer.async_wait([this](const std::error_code& ec) {
        // A cancelled wait arrives here with an error and must return before it touches any
        // member, since the cancel may come from the destructor.
        if (ec || !m_running) return;
        const auto now = Clock::now();
        for (auto it = m_requests.begin(); it != m_requests.end();) {
            if (now - it->second.sent >= kIntroRequestLifetime)
                forget(it++);
            else
                ++it;
        }
        // Looking at the front is enough, because deliverSigned appends with the current time and
        // the oldest entry therefore stands first.
        while (!m_held.empty() && now - m_held.front().at >= kUnknownMemberGrace)
            m_held.pop_front();
        std::set<std::string> unknown;
        for (const auto& [user, entry] : m_remote)
            if (!m_membership.table().find(entry.member)) unknown.insert(entry.member);
        // A member that is back in the table, or has no users left here, loses its start time. If
        // it goes missing again later, it gets the full grace period from then on.
        std::erase_if(m_unknownSince, [&](const auto& e) { return !unknown.contains(e.first); });
        for (const auto& member : unknown) {
            // The first sweep that misses a member just notes the time; a later one acts once
            // kUnknownMemberGrace has passed since. The loop runs over the separate set `unknown`,
            // so erasing from m_unknownSince does not disturb it.
            auto [it, added] = m_unknownSince.emplace(member, now);
            if (!added && now - it->second >= kUnknownMemberGrace) {
                m_unknownSince.erase(it);
                memberGone(member);
            }
        }
        armSweep();
    });
}

void RemotePresence::impersonation(const BusMessage& message) {
    // NATS lets each member publish only subjects that end in its own name; this came from a
    // credential that may publish more (a shared one) and speaks for another member.
    const std::uint64_t n = ++m_counters.impersonations;
    // True when n is a power of two: 8 & 7 is 0 and logs, 6 & 5 is 4 and does not. The lines
    // therefore come at 1, 2, 4, 8 and so on, and a flood of 1000 messages writes ten of them.
    if ((n & (n - 1)) == 0)
        logLine("cluster: dropped a message on " + printable(message.subject) +
                " that speaks for another member than its sender (" + std::to_string(n) +
                " so far)");
}

void RemotePresence::publishSigned(const std::string& subject, std::string body) {
    // The subject is handed to signBody as well, and deliverSigned gives the received subject to
    // verifyBody. A body therefore has to go out on the same subject it was signed with.
    m_bus.publish(subject, signBody(m_key, subject, std::move(body)));
}

void RemotePresence::deliverSigned(const BusMessage& message, const std::string& sender,
                                   Handler handler) {
    // The signature is taken off even when signatures are not checked, because the handlers parse
    // the bare body. Our own messages skip the check too.
    const auto split = splitSignature(message.data);
    BusMessage plain = message;
    if (split) plain.data = std::string(split->body);
    if (!m_membership.checksSignatures() || sender == m_self) return (this->*handler)(plain);
    const auto key = m_membership.keyOf(sender);
    if (!key) {
        // Its first heartbeat may still be on the way (a state push overtakes it): held until
        // the member comes up, and dropped if it never does.
        if (m_held.size() >= kMaxHeldMessages) m_held.pop_front();
        // The message is kept with its signature still on, since memberUp sends it through this
        // function again once the key is known. When the queue is full, the oldest message makes
        // room.
        m_held.push_back(Held{sender, handler, message, Clock::now()});
        return;
    }
    if (!split || !verifyBody(*key, message.subject, *split)) {
        const std::uint64_t n = ++m_counters.badSignatures;
        if ((n & (n - 1)) == 0)
            logLine("cluster: refused a presence message on " + printable(message.subject) +
                    " that is not signed with member " + sender + "'s key (" + std::to_string(n) +
                    " so far)");
        return;
    }
    (this->*handler)(plain);
}

void RemotePresence::malformed(const char* what) {
    // Only the cluster's credentials publish here: a bad body is a bug or a version mismatch.
    // One line per power of two, so a flood cannot fill the log.
    ++m_counters.malformed;
    // Counted for each kind of message besides the total, so that many bad messages of one kind do
    // not delay the first log line of another.
    const std::uint64_t n = ++m_malformedOf[what];
    if ((n & (n - 1)) == 0)
        logLine(std::string("cluster: dropped a malformed ") + what + " message (" +
                std::to_string(n) + " so far); is every member the same version?");
}

// ---- Who is online where --------------------------------------------------------------

void RemotePresence::announce(const Session& session) {
    // The time is the stored login time, not the current one. A repeated announcement, as after
    // rejoined(), then compares equal to the first and cannot beat a later login elsewhere.
    OnlineEntry e{m_self, session.user, session.nodeId, session.index, m_localAt[session.index]};
    publishSigned(broadcastSubject(kOnlineKind, m_self), encodeOnline(e));
}

// Takes over a user who logs in here while known on another member. The entry in m_remote goes in
// either case; what happens to the pairs depends on whether the same node came back. The login
// time is stored first because announce sends it.
void RemotePresence::loggedIn(Session& session) {
    m_localAt[session.index] = unixMillis();
    if (auto it = m_remote.find(session.user); it != m_remote.end()) {
        // A copy, because the erase on the next line would leave a reference dangling.
        const OnlineEntry old = it->second;
        m_remote.erase(it);
        if (old.node != 0 && old.node == session.nodeId) {
            // The node came back here from another member: its pairs stay, as on one server.
            for (auto link = m_links.begin(); link != m_links.end();) {
                if (link->first.second != session.user) {
                    ++link;
                    continue;
                }
                // Each link becomes a pair between two local sessions: both note the other's index
                // and the live introduction id moves along, so candidates go on between them
                // without the bus. The link is erased even if its session is gone, as the user is
                // no longer remote.
                if (Session* other = m_sessions.find(link->first.first)) {
                    if (other->introducedWith.size() < kMaxIntroducedWith)
                        other->introducedWith.insert(session.index);
                    if (session.introducedWith.size() < kMaxIntroducedWith)
                        session.introducedWith.insert(other->index);
                    m_presence.setLiveIntro(*other, session, link->second.introId);
                }
                link = m_links.erase(link);
            }
        } else {
            // The session on the other member is replaced; its peers here hear so first.
            m_presence.tellOffline(session.user, dropLinks(session.user));
        }
    }
    announce(session);
}

void RemotePresence::leaving(const Session& session, bool offline) {
    // m_links is ordered by session index and then by user name, and the empty string sorts before
    // every name. lower_bound thus finds the first link of the session, and its links follow in
    // one run.
    for (auto it = m_links.lower_bound({session.index, std::string()});
         it != m_links.end() && it->first.first == session.index;)
        it = m_links.erase(it);
    m_localAt.erase(session.index);
    // Its introductions still asked of other members would find no session, or a later one
    // that drew the same index.
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (it->second.session == session.index)
            forget(it++);
        else
            ++it;
    }
    // With `offline` false nothing is published, so the other members keep their entry for the
    // user. After stop() nothing goes out either.
    if (offline && m_running)
        publishSigned(broadcastSubject(kOfflineKind, m_self),
                      "v=1 member=" + m_self + " user=" + hexOf(session.user) +
                          " session=" + std::to_string(session.index));
}

// Moves requests and links from the old session index to the new one, so that a reply on its way
// and later candidates find the new session. The login time of `fresh` is not set here; loggedIn
// does that.
void RemotePresence::resumed(const Session& old, const Session& fresh) {
    m_localAt.erase(old.index);
    for (auto& [id, request] : m_requests)
        if (request.session == old.index) request.session = fresh.index;
    for (auto it = m_links.lower_bound({old.index, std::string()});
         it != m_links.end() && it->first.first == old.index;) {
        // A link that the new session already has wins, since emplace does not overwrite. The two
        // indexes must differ: with equal ones nothing would be inserted and the erase below would
        // lose the link.
        m_links.emplace(LinkKey{fresh.index, it->first.second}, it->second);
        it = m_links.erase(it);
    }
}

// Erases every link to `user` and returns the local sessions that had one, which are the peers
// tellOffline is to inform. The user is the second part of the key, so the whole map has to be
// walked.
std::vector<std::uint32_t> RemotePresence::dropLinks(const std::string& user) {
    std::vector<std::uint32_t> linked;
    for (auto it = m_links.begin(); it != m_links.end();) {
        if (it->first.second == user) {
            linked.push_back(it->first.first);
            it = m_links.erase(it);
        } else {
            ++it;
        }
    }
    return linked;
}

// Forgets a remote user and, with `tell`, informs its peers here, unless the user is online on
// this member by now. `user` must not refer to a key inside m_remote, since that entry is erased
// before the name is used again.
void RemotePresence::remoteEnded(const std::string& user, bool tell) {
    m_remote.erase(user);
    std::vector<std::uint32_t> linked = dropLinks(user);
    if (tell && !m_presence.online(user)) m_presence.tellOffline(user, linked);
}

void RemotePresence::onOnline(const BusMessage& message) {
    const auto entry = decodeOnline(message.data);
    if (!entry) return malformed("presence");
    heard(*entry);
}

// Applies one login reported by another member, first against a session here and then against what
// m_remote knew. In both comparisons the later login wins. Example: with a local login at 1000 and
// a report for 2000, the local session ends; with a report for 500, nothing changes, and the other
// member ends its own once it hears of ours.
void RemotePresence::heard(const OnlineEntry& entry) {
    if (entry.member == m_self) return; // our own announcement
    // A member not (yet) in the table is taken at its word: its first heartbeat may still be
    // on the way. Should it never come, the sweep drops its users.
    if (Session* local = m_presence.online(entry.user)) {
        const auto at = m_localAt.find(local->index);
        // A session without a stored time counts as 0, so any report with a later time beats it.
        const std::uint64_t localAt = at == m_localAt.end() ? 0 : at->second;
        if (later(localAt, m_self, entry.at, entry.member)) return; // ours is the later login
        if (local->nodeId != 0 && local->nodeId == entry.node) {
            // The same node logged in there: its pairs stay up; the peers here now reach it
            // through that member.
            for (std::uint32_t index : local->introducedWith) {
                const Session* other = m_sessions.find(index);
                m_links[{index, entry.user}] = Link{entry.member, Clock::now(),
                                                    other ? m_presence.liveIntroId(*other, *local)
                                                          : 0};
            }
            m_host.endForCluster(*local, false, " on member " + entry.member);
        } else {
            ++m_counters.replaced;
            m_host.endForCluster(*local, true, " by a login on member " + entry.member);
        }
    }
    bool fresh = true, resumed = false;
    if (auto it = m_remote.find(entry.user); it != m_remote.end()) {
        const OnlineEntry& known = it->second;
        if (known.member == entry.member && known.session == entry.session) {
            // The same member and session: the entry is written again below, but no watcher is
            // introduced a second time.
            fresh = false; // heard again (a state push): nothing changed
        } else if (later(known.at, known.member, entry.at, entry.member)) {
            return; // an older login, which its own member ends
        } else if (known.node != 0 && known.node == entry.node) {
            // Resumed (here or on another member): nobody is told, the pairs move along.
            for (auto& [key, link] : m_links)
                if (key.second == entry.user) link.member = entry.member;
            resumed = true;
        } else {
            // Another node has logged in as this user: the peers of the former one hear that it
            // went offline before the new one is introduced to them. The reference `known` is
            // invalid after this call.
            remoteEnded(entry.user, true);
        }
    }
    m_remote[entry.user] = entry;
    if (!fresh) return;
    // Everyone here who waits for the user is introduced, as on one server when it logs in;
    // after a resume, the pairs it kept are not.
    const auto now = Clock::now();
    for (std::uint32_t index : m_presence.watchersOf(entry.user)) {
        Session* watcher = m_sessions.find(index);
        if (!watcher || watcher->state != SessionState::Online) continue;
        // A watcher that lost its link, or never had one, is still introduced after a resume.
        if (resumed && m_links.contains({index, entry.user})) continue;
        if (introducible(*watcher, entry.user, now)) introduce(*watcher, entry.user, now);
    }
}

void RemotePresence::onOffline(const BusMessage& message) {
    const auto fields = parseFields(message.data);
    const auto member = fields ? memberField(*fields, "member") : std::nullopt;
    const auto user = fields ? userField(*fields, "user") : std::nullopt;
    const std::string* session = fields ? field(*fields, "session") : nullptr;
    const auto index = session ? number<std::uint32_t>(*session) : std::nullopt;
    if (!member || !user || !index) return malformed("presence");
    auto it = m_remote.find(*user);
    // Only the session it names: a later login elsewhere has taken its place already.
    if (it == m_remote.end() || it->second.member != *member || it->second.session != *index)
        return;
    remoteEnded(*user, true);
}

// Ends all users of a member that is down or never appeared, and drops the requests that wait for
// its reply. The names are collected first, because remoteEnded erases from the map being walked.
void RemotePresence::memberGone(const std::string& member) {
    std::vector<std::string> users;
    for (const auto& [user, entry] : m_remote)
        if (entry.member == member) users.push_back(user);
    for (const auto& user : users) remoteEnded(user, true);
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (it->second.member == member)
            forget(it++);
        else
            ++it;
    }
    if (!users.empty())
        logLine("cluster: " + std::to_string(users.size()) + " users of member " + member +
                " count as offline");
}

void RemotePresence::memberUp(const std::string& member) {
    if (member == m_self) return;
    // Taken out of m_held before any is delivered, as deliverSigned may append to m_held again.
    // The order of arrival is kept, so an online message is still handled before the offline one
    // that followed it.
    std::vector<Held> ready;
    for (auto it = m_held.begin(); it != m_held.end();) {
        if (it->sender == member) {
            ready.push_back(std::move(*it));
            it = m_held.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& held : ready) deliverSigned(held.message, held.sender, held.handler);
    // A front (capacity 0) holds no presence: a state push to it would go to nobody.
    const Member* m = m_membership.table().find(member);
    if (m && m->last.capacity == 0) return;
    // Runs after the held messages, which may just have added users of this member to m_remote.
    introduceWatchersOf(member);
    pushState(directedSubject(kStateKind, member, m_self));
    // Both ways at once: the member that came back may not have missed us (a SIGSTOPped one
    // that reads our buffered heartbeats before its own sweep runs sees nobody go down), but
    // we dropped its users when we declared it down. Asking it by name costs one message,
    // and only it answers.
    publishSigned(broadcastSubject(kSyncKind, m_self), "v=1 member=" + m_self + " to=" + member);
}

void RemotePresence::introduceWatchersOf(const std::string& member) {
    // Its users may have been heard before its first heartbeat (a state push overtakes it, or
    // it comes back after it was declared down): their watchers here could not be introduced
    // then, since an introduction is sealed with the member's key. Without this they would
    // wait for their nodes' next Connect, 10 s later.
    std::vector<std::string> users;
    for (const auto& [user, entry] : m_remote)
        if (entry.member == member) users.push_back(user);
    const auto now = Clock::now();
    for (const auto& user : users) {
        for (std::uint32_t index : m_presence.watchersOf(user)) {
            Session* watcher = m_sessions.find(index);
            if (!watcher || watcher->state != SessionState::Online) continue;
            if (m_links.contains({index, user})) continue;
            if (introducible(*watcher, user, now)) introduce(*watcher, user, now);
        }
    }
}

// Adds to the counts already in `status` instead of setting them. A reason that never occurred
// gets no entry.
void RemotePresence::report(ClusterStatus& status) const {
    for (const auto& [user, entry] : m_remote) ++status.remoteUsers[entry.member];
    const RemoteCounters& c = m_counters;
    for (const auto& [why, n] : {std::pair{"malformed", c.malformed},
                                 {"unsealable", c.unsealable},
                                 {"impersonation", c.impersonations},
                                 {"bad_signature", c.badSignatures},
                                 {"candidate_limit", c.candidatesDropped},
                                 {"strangers_limit", c.strangersRefused}})
        if (n) status.busDropped[why] += n;
}

void RemotePresence::rejoined() {
    // What was published while the link was down may be lost: the others send their users,
    // and this member tells everyone its own again (a repeat changes nothing).
    publishSigned(broadcastSubject(kSyncKind, m_self), "v=1 member=" + m_self);
    for (const auto& [index, at] : m_localAt)
        if (const Session* s = m_sessions.find(index); s && s->state == SessionState::Online)
            announce(*s);
}

void RemotePresence::onSync(const BusMessage& message) {
    const auto fields = parseFields(message.data);
    const auto member = fields ? memberField(*fields, "member") : std::nullopt;
    if (!member) return malformed("sync");
    // "to=NAME": a member that saw NAME come back asks only it; without, everyone answers.
    const auto to = memberField(*fields, "to");
    // memberField gives nullopt for an invalid name as well as for a missing one. Without this
    // check a broken "to" would read as a question to everyone.
    if (fields->contains("to") && !to) return malformed("sync");
    if (to && *to != m_self) return;
    // Our own broadcast can come back to us and needs no answer.
    if (*member != m_self) pushState(directedSubject(kStateKind, *member, m_self));
}

// Sends the users online here in messages of at most kStateBatch lines, which is also the most
// onState accepts. With kStateBatch + 1 sessions, one full message goes out and then one with a
// single line; with no session, none does.
void RemotePresence::pushState(const std::string& subject) {
    std::string body;
    std::size_t lines = 0;
    for (const auto& [index, at] : m_localAt) {
        const Session* s = m_sessions.find(index);
        // Skips a session that is no longer the one its user is online with, so a replaced login
        // is not reported next to the current one.
        if (!s || s->state != SessionState::Online || m_presence.online(s->user) != s) continue;
        body += (lines ? "\n" : "") +
                encodeOnline(OnlineEntry{m_self, s->user, s->nodeId, s->index, at});
        if (++lines == kStateBatch) {
            publishSigned(subject, std::move(body));
            // A moved-from string has an unspecified content; clear() makes it empty for the next
            // batch.
            body.clear();
            lines = 0;
        }
    }
    if (lines) publishSigned(subject, std::move(body));
}

void RemotePresence::onState(const BusMessage& message) {
    if (message.data.size() > kMaxStateBody) return malformed("state");
    std::string_view rest = message.data;
    std::vector<OnlineEntry> entries;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const auto entry = decodeOnline(rest.substr(0, newline));
        if (!entry || entries.size() >= kStateBatch) return malformed("state");
        entries.push_back(*entry);
        if (newline == std::string_view::npos) break;
        rest = rest.substr(newline + 1);
    }
    // Applied once every line has decoded, so a push with one bad line changes nothing instead of
    // half of the state. An empty body changes nothing either and is no error.
    for (const auto& entry : entries) heard(entry);
}

// ---- Introductions --------------------------------------------------------------------

std::optional<proto::EcPublic> RemotePresence::keyOf(const std::string& member) const {
    // The member's public key as bytes, from the hex text in its table entry. The length is
    // compared exactly, as unhex sets just an upper bound and a shorter key would leave the rest
    // of the array zero.
    const Member* m = m_membership.table().find(member);
    if (!m || m->last.key.size() != 2 * proto::EcPublic{}.size()) return std::nullopt;
    const auto bytes = unhex(m->last.key, proto::EcPublic{}.size());
    if (!bytes) return std::nullopt;
    proto::EcPublic key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// A caller without a node id (0) counts as another node, so two unknown nodes are never taken for
// the same one.
bool RemotePresence::onlineFromAnotherNode(const std::string& user, std::uint64_t nodeId) {
    auto it = m_remote.find(user);
    return it != m_remote.end() && !(nodeId != 0 && it->second.node == nodeId);
}

// The cross-member half of a session's pairs. It is added to introducedWith, the local half,
// wherever kMaxIntroducedWith is checked here.
std::size_t RemotePresence::linksOf(std::uint32_t session) const {
    std::size_t n = 0;
    for (auto it = m_links.lower_bound({session, std::string()});
         it != m_links.end() && it->first.first == session; ++it)
        ++n;
    return n;
}

// Every check that introduce itself does not make: running, user known elsewhere, room among the
// open requests, rate limit for the pair, no request for it under way, and room for one more pair.
// heard and introduceWatchersOf call it directly before introduce.
bool RemotePresence::introducible(const Session& session, const std::string& user,
                                  Clock::time_point now) {
    auto it = m_remote.find(user);
    if (!m_running || it == m_remote.end() || m_requests.size() >= kMaxIntroRequests) return false;
    if (auto link = m_links.find({session.index, user});
        link != m_links.end() && now - link->second.at < kIntroRateLimit)
        return false;
    for (const auto& [id, request] : m_requests)
        if (request.session == session.index && request.user == user) return false;
    return linksOf(session.index) + session.introducedWith.size() < kMaxIntroducedWith;
}

// First step of an introduction: makes a fresh pair key, seals it for the member that has `user`,
// and sends it with the session's endpoints. The local session gets its own Intro later, in
// onIntroReply. Returns false if nothing was sent, and then neither a link nor a request is left
// behind.
bool RemotePresence::introduce(Session& session, const std::string& user, Clock::time_point now) {
    const auto where = m_remote.find(user);
    if (where == m_remote.end()) return false;
    const std::string member = where->second.member;
    const auto peerKey = keyOf(member);
    Request request{session.index, user, member, {}, now};
    std::uint64_t id = 0;
    proto::AeadKey sealing{};
    // An id of 0 is refused because idField uses 0 for a missing or malformed id, and the other
    // member would drop the message.
    if (!peerKey || !proto::randomBytes(request.key) ||
        !proto::randomBytes({reinterpret_cast<std::uint8_t*>(&id), sizeof id}) || id == 0 ||
        m_requests.contains(id) || !introSealingKey(m_key, *peerKey, id, m_self, member, sealing)) {
        logLine("error: introduction of " + printable(session.user) + " to " + printable(user) +
                " on member " + member + " skipped: no usable key for that member");
        proto::secureWipe(request.key.data(), request.key.size());
        return false;
    }
    // The head is sealed along as associated data, and onIntro checks it as the exact bytes before
    // " sealed=". A new field belongs in here, so that changing it on the way makes the opening
    // fail.
    const std::string head = "v=1 id=" + hex64(id) + " from=" + m_self +
                             " initiator=" + hexOf(session.user) + " responder=" + hexOf(user) +
                             " endpoints=" + joinEndpoints(Presence::endpointsOf(session)) +
                             " requester=" + (session.anonymous ? "anonymous" : "account") +
                             " nat=" + natText(session.nat);
    proto::Bytes sealed;
    // The counter 0 is fine for one use: the sealing key is derived from this random id and seals
    // nothing else. Sealing a second text with the same key would need another counter.
    const bool ok = proto::aesGcmSeal(sealing, 0, proto::view(head), request.key, sealed);
    proto::secureWipe(sealing.data(), sealing.size());
    if (!ok || !m_bus.publish(directedSubject(kIntroKind, member, m_self),
                              head + " sealed=" + proto::toHex(sealed))) {
        proto::secureWipe(request.key.data(), request.key.size());
        return false;
    }
    // Stored after the publish was accepted, so a failed one does not start the rate limit. The
    // link names no introduction id yet, and admitSent refuses candidates until onIntroReply fills
    // it in.
    m_links[{session.index, user}] = Link{member, now};
    m_requests.emplace(id, request);
    // The map has its own copy of the key, which forget wipes; this wipes the local one.
    proto::secureWipe(request.key.data(), request.key.size());
    return true;
}

void RemotePresence::forget(std::map<std::uint64_t, Request>::iterator it) {
    proto::secureWipe(it->second.key.data(), it->second.key.size());
    m_requests.erase(it);
}

// A refusal passes no endpoints, and the NAT report is then left out too. onIntroReply reads both
// just for the result "ok".
void RemotePresence::reply(const std::string& member, std::uint64_t id, const std::string& result,
                           const std::string& responder, const std::vector<std::string>& endpoints,
                           const proto::NatBehaviour& nat) {
    std::string body = "v=1 id=" + hex64(id) + " from=" + m_self + " result=" + result +
                       " responder=" + hexOf(responder);
    if (!endpoints.empty())
        body += " endpoints=" + joinEndpoints(endpoints) + " nat=" + natText(nat);
    m_bus.publish(directedSubject(kIntroReplyKind, member, m_self), body);
}

// The asked member's half: opens the pair key, checks that the responder may be introduced, gives
// it its Intro and answers with its endpoints. Every message that opens gets a reply, "ok" or the
// reason for the refusal, so the asking member need not wait for its request to expire.
void RemotePresence::onIntro(const BusMessage& message) {
    const auto split = message.data.rfind(" sealed=");
    const auto fields = parseFields(message.data);
    if (!fields || split == std::string::npos) return malformed("introduction");
    const auto from = memberField(*fields, "from");
    const std::uint64_t id = idField(*fields, "id");
    const auto initiator = userField(*fields, "initiator");
    const auto responder = userField(*fields, "responder");
    const auto endpoints = endpointsField(*fields);
    const std::string* sealedText = field(*fields, "sealed");
    // The longest sealed text accepted is a 32-byte pair key with its authentication tag.
    const auto sealed = sealedText ? unhex(*sealedText, 32 + proto::kAeadTagSize) : std::nullopt;
    if (!from || !id || !initiator || !responder || !endpoints || !sealed || endpoints->empty())
        return malformed("introduction");
    const auto peerKey = keyOf(*from);
    proto::AeadKey opening{};
    proto::Bytes pairKey;
    const bool opened =
        peerKey && introSealingKey(m_key, *peerKey, id, *from, m_self, opening) &&
        proto::aesGcmOpen(opening, 0, proto::view(std::string_view(message.data).substr(0, split)),
                          proto::view(*sealed), pairKey) &&
        pairKey.size() == proto::Digest{}.size();
    proto::secureWipe(opening.data(), opening.size());
    if (!opened) {
        proto::secureWipe(pairKey.data(), pairKey.size());
        const std::uint64_t n = ++m_counters.unsealable;
        if ((n & (n - 1)) == 0)
            logLine("cluster: an introduction from member " + *from +
                    " did not open with its key (" + std::to_string(n) + " so far); dropped");
        return;
    }
    proto::Digest key{};
    std::copy(pairKey.begin(), pairKey.end(), key.begin());
    proto::secureWipe(pairKey.data(), pairKey.size());
    const auto now = Clock::now();

    Session* local = m_presence.online(*responder);
    const char* refusal = nullptr;
    if (!local) {
        refusal = "offline";
    } else {
        // Both sides asked at once: one introduction serves both, the lower member's.
        for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
            // With members "a" and "b" both asking, "a" answers "busy" and keeps its own request,
            // while "b" forgets its own and goes on with the one from "a". The loop must end after
            // forget, which invalidates `it`.
            if (it->second.session != local->index || it->second.user != *initiator) continue;
            if (m_self < *from)
                refusal = "busy";
            else
                forget(it);
            break;
        }
        // The responder's budget for strangers, as on one server; a member of an older version
        // does not say what the requester is, and counts as anonymous.
        const std::string* requester = field(*fields, "requester");
        // Not asked when the introduction is refused already, so a "busy" one does not count
        // against the responder's budget.
        if (!refusal &&
            !m_presence.strangerAdmits(*initiator, !requester || *requester != "account", *local,
                                       now)) {
            refusal = "limit";
            const std::uint64_t n = ++m_counters.strangersRefused;
            if ((n & (n - 1)) == 0)
                logLine("cluster: refused an introduction from member " + *from + " to " +
                        printable(*responder) + ": its budget for strangers is spent (" +
                        std::to_string(n) + " so far)");
        }
    }
    if (refusal) {
        proto::secureWipe(key.data(), key.size());
        return reply(*from, id, refusal, *responder, {});
    }
    proto::Intro intro = m_presence.introTo(*local, *initiator, *endpoints, id, key,
                                            proto::IntroRole::Responder, now);
    proto::secureWipe(key.data(), key.size());
    // The responder's Intro leaves before the reply that lets the initiator's member send its
    // own, so the responder's goes first here too (Presence::introduce says why); the
    // initiator's NAT report just before it, as on one server.
    m_presence.tellNat(*local, *initiator, natField(*fields), id);
    // Returns before a link is stored, so no candidates pass for an Intro that was never
    // delivered.
    if (!m_presence.deliverIntro(*local, intro, now))
        return reply(*from, id, "toolarge", *responder, {});
    // As on one server: a session keeps at most kMaxIntroducedWith pairs for candidates.
    if (m_links.contains({local->index, *initiator}) ||
        linksOf(local->index) + local->introducedWith.size() < kMaxIntroducedWith)
        m_links[{local->index, *initiator}] = Link{*from, now, id};
    ++m_counters.introductionsIn;
    reply(*from, id, "ok", *responder, Presence::endpointsOf(*local), local->nat);
    logLine("introduction " + printable(*initiator) + " (member " + *from + ") -> " +
            printable(*responder) + ", id " + hex64(id));
}

// Last step, on the asking member. The id must belong to an open request and the sender must be
// the member it was sent to; anything else is ignored. Each path from there on ends in forget, so
// a request is used once and a repeated reply finds nothing.
void RemotePresence::onIntroReply(const BusMessage& message) {
    const auto fields = parseFields(message.data);
    const auto from = fields ? memberField(*fields, "from") : std::nullopt;
    const std::uint64_t id = fields ? idField(*fields, "id") : 0;
    const std::string* result = fields ? field(*fields, "result") : nullptr;
    if (!from || !id || !result) return malformed("introduction reply");
    auto it = m_requests.find(id);
    if (it == m_requests.end() || it->second.member != *from) return; // late, or not ours
    Request& request = it->second;
    Session* initiator = m_sessions.find(request.session);
    if (*result != "ok") {
        if (*result == "offline") {
            // The announcement that it left was lost: it is offline here from now on.
            if (auto known = m_remote.find(request.user);
                known != m_remote.end() && known->second.member == *from)
                remoteEnded(request.user, true);
        }
        // A "busy" that arrives after the other member's own introduction does no harm to the new
        // link: onIntro has forgotten the request by then, and the lookup above already returned.
        m_links.erase({request.session, request.user});
        return forget(it);
    }
    const auto endpoints = endpointsField(*fields);
    if (!endpoints || endpoints->empty()) {
        forget(it);
        return malformed("introduction reply");
    }
    if (!initiator || initiator->state != SessionState::Online) return forget(it);
    // Must come before forget, which wipes request.key and frees the request. The user name is
    // copied for the same reason.
    proto::Intro intro = m_presence.introTo(*initiator, request.user, *endpoints, id, request.key,
                                            proto::IntroRole::Initiator, Clock::now());
    const std::string user = request.user;
    forget(it);
    m_presence.tellNat(*initiator, user, natField(*fields), id);
    if (!m_presence.deliverIntro(*initiator, intro, Clock::now())) return;
    // Candidates are forwarded for this introduction only, from now on.
    if (auto link = m_links.find({initiator->index, user}); link != m_links.end())
        link->second = Link{link->second.member, link->second.at, id};
    ++m_counters.introductionsOut;
    logLine("introduction " + printable(initiator->user) + " -> " + printable(user) + " (member " +
            *from + "), id " + hex64(id));
}

// ---- Candidates after the introduction ------------------------------------------------

bool RemotePresence::admitSent(const Session& from, Link& link, std::uint64_t introId, bool ack,
                               Clock::time_point now) {
    // Offers count in slot 0 and acks in slot 1, so many offers do not use up the room for acks.
    // The session's signal budget comes last in the test, so a message refused for its id or its
    // count takes nothing from it.
    unsigned& sent = link.sent[ack ? 1 : 0];
    if (introId == 0 || link.introId != introId || sent >= kMaxOffersPerIntro ||
        !m_presence.takeSignalBudget(from, now))
        return false;
    ++sent;
    return true;
}

// The receiving side's own count for the live introduction, with the same limit. It takes no
// session budget, since the sending session is on the other member.
bool RemotePresence::admitReceived(Link& link, std::uint64_t introId, bool ack) {
    unsigned& received = link.received[ack ? 1 : 0];
    if (link.introId != introId || received >= kMaxOffersPerIntro) return false;
    ++received;
    return true;
}

void RemotePresence::candidateDropped(const char* kind) {
    const std::uint64_t n = ++m_counters.candidatesDropped;
    if ((n & (n - 1)) == 0)
        logLine(std::string("cluster: dropped a candidate ") + kind +
                " from another member that is not for the pair's live introduction or past its "
                "limit (" +
                std::to_string(n) + " so far)");
}

// Returns false when a limit refuses the offer. No link to the user, or no usable endpoint, gives
// true: there is nothing to send, and nothing is counted.
bool RemotePresence::forwardCandidates(const Session& from, const proto::CandidateOffer& offer,
                                       Clock::time_point now) {
    auto link = m_links.find({from.index, offer.user});
    if (link == m_links.end()) return true;
    std::vector<std::string> endpoints;
    // Unusable endpoints are left out one by one, because endpointsField on the other member
    // refuses the whole list for a single bad one.
    for (const auto& e : offer.endpoints)
        if (e.size() <= kMaxCandidateText && proto::parseEndpoint(e)) endpoints.push_back(e);
    if (endpoints.empty()) return true;
    if (!admitSent(from, link->second, offer.introId, false, now)) return false;
    m_bus.publish(directedSubject(kCandidatesKind, link->second.member, m_self),
                  "v=1 from=" + m_self + " kind=offer intro=" + hex64(offer.introId) +
                      " sender=" + hexOf(from.user) + " to=" + hexOf(offer.user) +
                      " endpoints=" + joinEndpoints(endpoints));
    return true;
}

bool RemotePresence::forwardCandidateAck(const Session& from, const proto::CandidateAck& ack,
                                         Clock::time_point now) {
    auto link = m_links.find({from.index, ack.user});
    if (link == m_links.end()) return true;
    if (!admitSent(from, link->second, ack.introId, true, now)) return false;
    m_bus.publish(directedSubject(kCandidatesKind, link->second.member, m_self),
                  "v=1 from=" + m_self + " kind=ack intro=" + hex64(ack.introId) +
                      " sender=" + hexOf(from.user) + " to=" + hexOf(ack.user));
    return true;
}

void RemotePresence::onCandidates(const BusMessage& message) {
    const auto fields = parseFields(message.data);
    const auto from = fields ? memberField(*fields, "from") : std::nullopt;
    const std::string* kind = fields ? field(*fields, "kind") : nullptr;
    const std::uint64_t introId = fields ? idField(*fields, "intro") : 0;
    const auto sender = fields ? userField(*fields, "sender") : std::nullopt;
    const auto to = fields ? userField(*fields, "to") : std::nullopt;
    if (!from || !kind || !introId || !sender || !to || (*kind != "offer" && *kind != "ack"))
        return malformed("candidates");
    // A user who is no longer online here is a normal race and not a malformed message, so it is
    // neither counted nor logged.
    Session* local = m_presence.online(*to);
    if (!local) return;
    // Only between two sessions that were introduced to each other through these members.
    auto link = m_links.find({local->index, *sender});
    if (link == m_links.end() || link->second.member != *from) return;
    // The member that holds the receiving session knows the pair's live introduction: the
    // limits of a local pair hold whatever the sending member let through.
    if (*kind == "ack") {
        // Handled before the endpoints are read, since an ack carries none.
        if (!admitReceived(link->second, introId, true)) return candidateDropped("ack");
        return m_presence.sendTo(*local, proto::encode(proto::CandidateAck{introId, *sender}));
    }
    const auto endpoints = endpointsField(*fields);
    if (!endpoints || endpoints->empty()) return malformed("candidates");
    // Counted after the endpoints proved valid, so a malformed offer does not use up the
    // introduction's limit.
    if (!admitReceived(link->second, introId, false)) return candidateDropped("offer");
    proto::PeerCandidates out;
    out.introId = introId;
    out.user = *sender;
    out.endpoints = *endpoints;
    m_presence.sendTo(*local, proto::encode(out));
}

void RemotePresence::disconnected(const Session& session, const std::string& user) {
    // Puts the time back to the clock's epoch, so the rate limit in introducible no longer runs
    // from the last introduction and the pair can be introduced again soon. The link itself stays,
    // and with it the path for candidates.
    if (auto link = m_links.find({session.index, user}); link != m_links.end())
        link->second.at = {};
}

} // namespace kw::server::cluster
