/*
 * Keeps the in-memory picture of online users, their watchers and the pairs introduced to each
 * other, and sends the messages that follow from it through the outbox. A login or a connect
 * request leads to an introduction: both sides get the same random key and id, and each Intro is
 * queued for resending until it is acknowledged. That id then gates the candidates and
 * acknowledgements the two exchange. Session indices tie the maps together, so a departing session
 * must pass through resume, goOffline or handOver while its name and sets are still intact. Users
 * not online here go to the relay, if one is set.
 */
#include "server/presence.h"

#include "server/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kw::server {
namespace {

// Gives both directions of a pair the same map key: indices 9 and 4 yield (4, 9) whichever session
// comes first. m_introduced and m_liveIntros are both keyed this way, so a lookup with unsorted
// indices would miss.
std::pair<std::uint32_t, std::uint32_t> pairOf(const Session& a, const Session& b) {
    return std::minmax(a.index, b.index);
}

// Ordered by index, not by argument, so that the text stored by introduce compares equal later in
// recentlyIntroduced even when the other side asks.
std::string addressesOf(const Session& a, const Session& b) {
    const Session& lower = a.index < b.index ? a : b;
    const Session& upper = a.index < b.index ? b : a;
    return endpointText(lower.address) + " " + endpointText(upper.address);
}

std::string hex64(std::uint64_t v) {
    // Sixteen hex digits and the terminating zero; the value 255 becomes 00000000000000ff.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

} // namespace

Session* Presence::online(const std::string& user) {
    // The map holds an index, not a pointer, so the session is looked up afresh at each call and
    // the result may be null even for a name that has an entry.
    auto it = m_online.find(user);
    return it == m_online.end() ? nullptr : m_sessions.find(it->second);
}

void Presence::goOnline(Session& session, Clock::time_point now) {
    // An entry of the name may view another session's copy of it: the key is replaced too.
    if (auto it = m_online.find(session.user); it != m_online.end()) m_online.erase(it);
    // The key is a view into session.user: that string must neither change nor be destroyed while
    // the entry exists. This is why unregister and resume remove or replace the entry before the
    // session goes.
    m_online.emplace(std::string_view(session.user), session.index);
    auto it = m_watchers.find(session.user);
    if (it == m_watchers.end()) return;
    // Copy: introducing sends, and sending never changes the watch lists, but keep the loop
    // independent of that.
    const std::vector<std::uint32_t> watchers(it->second.begin(), it->second.end());
    for (std::uint32_t index : watchers) {
        Session* watcher = m_sessions.find(index);
        if (!watcher || watcher == &session || watcher->state != SessionState::Online) continue;
        // A pair carried over from a resumed session keeps its introduction: its nodes may
        // have a path up, and a node without one asks again (Connect) by itself.
        if (session.introducedWith.contains(index)) continue;
        // The watcher acts as the requester and the new session as the target. The rate limit is
        // tested first, so a pair that is skipped for it costs the new session nothing from its
        // stranger budget.
        if (!recentlyIntroduced(*watcher, session, now) && strangerBudget(*watcher, session, now))
            introduce(*watcher, session, now);
    }
}

void Presence::resume(Session& old, Session& fresh) {
    // Told first, while old still has its watches and introductions; both are emptied further
    // down.
    if (m_relay) m_relay->resumed(old, fresh);
    for (const auto& user : old.watches) {
        // The lookup creates an empty set when the name has none; the erase at the end of the loop
        // body removes it again if nobody is left in it.
        auto& watchers = m_watchers[user];
        watchers.erase(old.index);
        // Fresh may already have watches of its own, so the limits apply to the merged list. A
        // watch that does not fit is dropped, and old's index still leaves the watcher set.
        if (!fresh.watches.contains(user) && fresh.watches.size() < kMaxWatches &&
            fresh.watchBytes + user.size() <= kMaxWatchBytes) {
            fresh.watches.insert(user);
            fresh.watchBytes += user.size();
        }
        // Tests membership rather than the insertion above, so a name that both sessions watched
        // is registered for fresh as well.
        if (fresh.watches.contains(user)) watchers.insert(fresh.index);
        if (watchers.empty()) m_watchers.erase(user);
    }
    for (std::uint32_t index : old.introducedWith) {
        // The resumed node still runs the checks of its introductions: their ids stay live.
        auto live = m_liveIntros.extract(std::minmax(old.index, index));
        Session* other = m_sessions.find(index);
        // The entry was already extracted, so for a peer that is gone or not online its live id
        // ends here.
        if (!other || other == &fresh || other->state != SessionState::Online) continue;
        if (!live.empty()) {
            LiveIntro moved{live.mapped().id, {0, 0}, {0, 0}};
            // The counters are stored by side, lower index first, and a new index can swap the
            // sides. With old 5, peer 7 and fresh 9, old's count sits in slot 0 of pair (5, 7) and
            // must move to slot 1 of pair (7, 9), the peer's from 1 to 0. Copied straight across,
            // each side would be charged for the other's signals.
            const bool freshLower = fresh.index < index, oldLower = old.index < index;
            moved.offers[freshLower ? 0 : 1] = live.mapped().offers[oldLower ? 0 : 1];
            moved.offers[freshLower ? 1 : 0] = live.mapped().offers[oldLower ? 1 : 0];
            moved.acks[freshLower ? 0 : 1] = live.mapped().acks[oldLower ? 0 : 1];
            moved.acks[freshLower ? 1 : 0] = live.mapped().acks[oldLower ? 1 : 0];
            m_liveIntros[std::minmax(fresh.index, index)] = moved;
        }
        // Old's index goes first, which frees the place that fresh may need when the peer's set is
        // full.
        other->introducedWith.erase(old.index);
        if (other->introducedWith.size() < kMaxIntroducedWith)
            other->introducedWith.insert(fresh.index);
        if (fresh.introducedWith.size() < kMaxIntroducedWith) fresh.introducedWith.insert(index);
    }
    // The name's entry views old's copy of it, which goes with old.
    if (auto it = m_online.find(old.user); it != m_online.end() && it->second == old.index) {
        // Erased and inserted anew, because assigning the index alone would leave the key pointing
        // into old's string.
        m_online.erase(it);
        m_online.emplace(std::string_view(fresh.user), fresh.index);
    }
    // Old must end up owning nothing in the shared maps. Its signal and stranger budgets are
    // dropped, not moved to fresh.
    old.watches.clear();
    old.watchBytes = 0;
    old.introducedWith.clear();
    m_grants.forget(old.index);
    m_signalBudgets.erase(old.index);
    m_strangerBudgets.erase(old.index);
}

void Presence::goOffline(Session& session) {
    if (m_relay) m_relay->leaving(session, true);
    // A set, so that a session which both watches the user and was introduced to it gets one
    // PeerOffline. It is also a copy, which lets the loop below change the peers' records freely.
    std::unordered_set<std::uint32_t> told;
    if (auto it = m_watchers.find(session.user); it != m_watchers.end())
        told.insert(it->second.begin(), it->second.end());
    told.insert(session.introducedWith.begin(), session.introducedWith.end());
    told.erase(session.index);

    const proto::Bytes offline = proto::encode(proto::PeerOffline{session.user});
    for (std::uint32_t index : told) {
        Session* other = m_sessions.find(index);
        if (!other || other->state != SessionState::Online) continue;
        other->introducedWith.erase(session.index);
        m_outbox.send(*other, offline);
    }
    // Comes last: it empties introducedWith and the watch entries from which the recipients were
    // gathered.
    unregister(session);
}

void Presence::unregister(Session& session) {
    for (const auto& user : session.watches) {
        auto it = m_watchers.find(user);
        if (it == m_watchers.end()) continue;
        it->second.erase(session.index);
        // A name without watchers leaves the map, so finding an entry means that somebody watches
        // it.
        if (it->second.empty()) m_watchers.erase(it);
    }
    session.watches.clear();
    session.watchBytes = 0;
    // The pair keys are built from introducedWith, so the live entries have to go before that set
    // is cleared.
    for (std::uint32_t index : session.introducedWith)
        m_liveIntros.erase(std::minmax(session.index, index));
    session.introducedWith.clear();
    m_grants.forget(session.index);
    m_signalBudgets.erase(session.index);
    m_strangerBudgets.erase(session.index);
    // The name may by now belong to another session of the same user; its entry must survive the
    // removal of this one.
    if (auto it = m_online.find(session.user); it != m_online.end() && it->second == session.index)
        m_online.erase(it);
}

void Presence::handOver(Session& session) {
    if (m_relay) m_relay->leaving(session, false);
    // The peers' records of this session are removed here because unregister clears only the
    // session's own side. An index left behind would make goOnline skip an introduction if that
    // index were ever used again.
    for (std::uint32_t index : session.introducedWith)
        if (Session* other = m_sessions.find(index)) other->introducedWith.erase(session.index);
    unregister(session);
}

std::vector<std::uint32_t> Presence::watchersOf(const std::string& user) const {
    auto it = m_watchers.find(user);
    if (it == m_watchers.end()) return {};
    return {it->second.begin(), it->second.end()};
}

void Presence::tellOffline(const std::string& user, const std::vector<std::uint32_t>& alsoTell) {
    // Merged into a set, so a session that is both a watcher and named by the caller is told once.
    std::unordered_set<std::uint32_t> told(alsoTell.begin(), alsoTell.end());
    if (auto it = m_watchers.find(user); it != m_watchers.end())
        told.insert(it->second.begin(), it->second.end());
    const proto::Bytes offline = proto::encode(proto::PeerOffline{user});
    for (std::uint32_t index : told) {
        Session* other = m_sessions.find(index);
        if (other && other->state == SessionState::Online) m_outbox.send(*other, offline);
    }
}

void Presence::tellNat(Session& to, const std::string& user, const proto::NatBehaviour& nat,
                       std::uint64_t introId) {
    m_outbox.send(to, proto::encode(proto::PeerNat{introId, user, nat}));
}

bool Presence::natReported(Session& session, const proto::NatBehaviour& nat,
                           Clock::time_point now) {
    // An unchanged report returns before the budget is touched, so repeating it costs the node
    // nothing.
    if (session.nat == nat) return true;
    // Stored before the budget check: later introductions carry the new value even when the
    // present peers are not told of it.
    session.nat = nat;
    if (session.introducedWith.empty()) return true;
    // A node that keeps changing its report would make the server send to all its pairs.
    if (!takeSignalBudget(session, now)) return false;
    for (std::uint32_t index : session.introducedWith) {
        Session* other = m_sessions.find(index);
        if (other && other->state == SessionState::Online)
            tellNat(*other, session, liveIntroId(session, *other));
    }
    return true;
}

bool Presence::deliverIntro(Session& to, proto::Intro& intro, Clock::time_point now) {
    proto::Bytes payload = proto::encode(intro);
    proto::secureWipe(intro.pairKey.data(), intro.pairKey.size());
    // An empty payload means that encoding failed. The size test adds the transport's overhead,
    // since the sealed message, not the bare payload, has to fit the datagram.
    if (payload.empty() || payload.size() + proto::kDataOverhead > proto::kMaxDatagram) {
        logLine("error: introduction of " + printable(to.user) + " to " + printable(intro.user) +
                " not sent: it would break a field limit or not fit one datagram");
        proto::secureWipe(payload.data(), payload.size());
        return false;
    }
    m_outbox.send(to, payload);
    // The queue takes its own copy of the payload, so wiping the local one below does not spoil
    // the resends.
    track(to, intro.introId, payload, now);
    proto::secureWipe(payload.data(), payload.size());
    return true;
}

Presence::WatchResult Presence::connect(Session& session, const proto::Connect& request,
                                        Clock::time_point now) {
    if (request.user == session.user) return WatchResult::Self;
    // A name already watched skips the limits, so a full list does not stop a node from asking
    // again for a peer it has. For a new name both limits are tested before anything changes, and
    // Limit leaves the session as it was.
    if (!session.watches.contains(request.user)) {
        if (session.watches.size() >= kMaxWatches ||
            session.watchBytes + request.user.size() > kMaxWatchBytes)
            return WatchResult::Limit;
        session.watches.insert(request.user);
        session.watchBytes += request.user.size();
        // The session's list and this reverse map must change together: goOnline finds whom to
        // introduce here, while unregister walks the session's list to clean up.
        m_watchers[request.user].insert(session.index);
    }
    if (!request.introduce) return WatchResult::Watching;
    Session* peer = online(request.user);
    if (!peer && !m_relay) {
        // Said at once, so that the node can tell "not online" from "no path"; the watch
        // stays, and the user's login introduces them.
        m_outbox.send(session, proto::encode(proto::PeerOffline{request.user}));
        return WatchResult::Watching;
    }
    if (!peer && m_relay) {
        if (!m_relay->introducible(session, request.user, now)) return WatchResult::Watching;
        // Taken only once the relay says the introduction is possible, so asking for a user who is
        // offline everywhere uses up no introductions.
        if (!session.introBudget.take(now)) return WatchResult::IntroLimit;
        return m_relay->introduce(session, request.user, now) ? WatchResult::Watching
                                                              : WatchResult::TooLarge;
    }
    if (!peer || peer == &session || recentlyIntroduced(session, *peer, now))
        return WatchResult::Watching;
    // The requester pays for the introductions it asks for. The user it asks for pays only for
    // strangers, from a budget of its own per kind of requester: anonymous strangers asking
    // cannot keep account users from reaching it, nor make it receive more than that budget.
    if (session.introducedWith.size() >= kMaxIntroducedWith || !session.introBudget.take(now) ||
        !strangerBudget(session, *peer, now))
        return WatchResult::IntroLimit;
    return introduce(session, *peer, now) ? WatchResult::Watching : WatchResult::TooLarge;
}

void Presence::disconnect(Session& session, const std::string& user) {
    // Stops here for a name that was not watched; otherwise watchBytes would be reduced by a size
    // that was never added.
    if (session.watches.erase(user) == 0) return;
    session.watchBytes -= user.size();
    // A peer dropped and asked for again (the console client's Ctrl+C) is introduced at once;
    // the requester's own introduction budget still bounds how often that can happen.
    if (Session* peer = online(user))
        m_introduced.erase(pairOf(session, *peer));
    else if (m_relay)
        m_relay->disconnected(session, user);
    auto it = m_watchers.find(user);
    if (it == m_watchers.end()) return;
    it->second.erase(session.index);
    if (it->second.empty()) m_watchers.erase(it);
}

void Presence::sweep(Clock::time_point now) {
    // Uses the same bound as recentlyIntroduced, which already ignores entries this old, so
    // removing them changes no decision and only frees memory.
    std::erase_if(m_introduced,
                  [&](const auto& entry) { return now - entry.second.at >= kIntroRateLimit; });
    m_grants.sweep(now);
}

bool Presence::strangerBudget(const Session& requester, const Session& target,
                              Clock::time_point now) {
    return strangerAdmits(requester.user, requester.anonymous, target, now);
}

bool Presence::strangerAdmits(const std::string& requester, bool anonymous, const Session& target,
                              Clock::time_point now) {
    // Someone the target watches itself is no stranger and passes without spending a token.
    if (target.watches.contains(requester)) return true; // a peer of the target's
    // The first stranger to ask creates the entry with two fresh buckets. With a burst of 8 and
    // one more every 2 seconds, a ninth account stranger at the same moment is refused, while an
    // anonymous one still draws on its own bucket.
    StrangerBudget& budget = m_strangerBudgets[target.index];
    return (anonymous ? budget.anonymous : budget.accounts).take(now);
}

bool Presence::takeSignalBudget(const Session& from, Clock::time_point now) {
    // The bucket is built on first use and then reused. Offers, acknowledgements and changed NAT
    // reports all draw on it: after 16 at once, the next has to wait for the 250 ms refill.
    return m_signalBudgets.try_emplace(from.index, kOfferBurst, kOfferRefill)
        .first->second.take(now);
}

std::uint64_t Presence::liveIntroId(const Session& a, const Session& b) const {
    auto it = m_liveIntros.find(pairOf(a, b));
    return it == m_liveIntros.end() ? 0 : it->second.id;
}

void Presence::setLiveIntro(const Session& a, const Session& b, std::uint64_t id) {
    // Zero stands for no introduction and is never stored here. Both sides must list each other,
    // the same condition that introduce applies, and the counters start again from zero.
    if (id != 0 && a.introducedWith.contains(b.index) && b.introducedWith.contains(a.index))
        m_liveIntros[pairOf(a, b)] = LiveIntro{id, {0, 0}, {0, 0}};
}

bool Presence::recentlyIntroduced(const Session& a, const Session& b, Clock::time_point now) const {
    auto it = m_introduced.find(pairOf(a, b));
    // Both parts must hold: a pair introduced a moment ago is let through again if either
    // session's address has changed since.
    return it != m_introduced.end() && now - it->second.at < kIntroRateLimit &&
           it->second.addresses == addressesOf(a, b);
}

std::vector<std::string> Presence::endpointsOf(const Session& session) {
    // The address the server sees goes first, so the cap on endpoints cuts the node's own
    // candidates and never this one. A candidate equal to it, or listed twice, is sent once.
    std::vector<std::string> out{endpointText(session.address)};
    for (const auto& candidate : session.localEndpoints) {
        if (out.size() >= proto::kMaxEndpoints) break;
        if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
    }
    return out;
}

proto::Intro Presence::introTo(const Session& to, const std::string& peerUser,
                               std::vector<std::string> peerEndpoints, std::uint64_t id,
                               const proto::Digest& key, proto::IntroRole role,
                               Clock::time_point now) {
    proto::Intro intro;
    intro.introId = id;
    intro.user = peerUser;
    intro.pairKey = key;
    intro.role = role;
    intro.endpoints = std::move(peerEndpoints);
    // The credentials need wall-clock seconds since the Unix epoch; now, a point on the session
    // Clock, is passed along separately.
    const auto unixNow = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    TurnCredentials credentials = m_grants.forSession(to, unixNow, now);
    intro.turnUser = std::move(credentials.user);
    intro.turnPass = std::move(credentials.password);
    return intro;
}

bool Presence::introduce(Session& initiator, Session& responder, Clock::time_point now) {
    proto::Digest key{};
    std::uint64_t id = 0;
    // Key and id are drawn together before any state changes, so a failing generator leaves no
    // trace of the pair and the caller can ask again.
    if (!proto::randomBytes(key) ||
        !proto::randomBytes({reinterpret_cast<std::uint8_t*>(&id), sizeof id})) {
        logLine("error: the system random generator failed; introduction of " +
                printable(initiator.user) + " to " + printable(responder.user) + " skipped");
        return false;
    }
    // The same id and key go into both messages, while the user, endpoints and role are those of
    // the opposite side and the TURN credentials are the recipient's own.
    proto::Intro toInitiator = introTo(initiator, responder.user, endpointsOf(responder), id, key,
                                       proto::IntroRole::Initiator, now);
    proto::Intro toResponder = introTo(responder, initiator.user, endpointsOf(initiator), id, key,
                                       proto::IntroRole::Responder, now);
    proto::secureWipe(key.data(), key.size());
    proto::Bytes a = proto::encode(toInitiator);
    proto::Bytes b = proto::encode(toResponder);
    // The bounds on names and candidates keep every Intro inside one datagram; should one ever
    // not fit, the pair is not recorded as introduced, so a later request tries again.
    const std::size_t largest = std::max(a.size(), b.size()) + proto::kDataOverhead;
    if (a.empty() || b.empty() || largest > proto::kMaxDatagram) {
        logLine("error: introduction of " + printable(initiator.user) + " to " +
                printable(responder.user) +
                " not sent: it would break a field limit or not fit one datagram");
        proto::secureWipe(a.data(), a.size());
        proto::secureWipe(b.data(), b.size());
        return false;
    }
    // Overwrites the older record, which restarts the rate limit and notes the addresses these
    // Intros carry.
    m_introduced[pairOf(initiator, responder)] = Introduced{now, addressesOf(initiator, responder)};
    for (auto [x, y] : {std::pair{&initiator, &responder}, std::pair{&responder, &initiator}}) {
        // Each side adds the other only if it has room. If one set is full the Intros still go
        // out, but no live id is stored below and admitSignal then refuses the pair's candidates.
        if (x->introducedWith.size() < kMaxIntroducedWith) x->introducedWith.insert(y->index);
    }
    // Candidates are forwarded for this introduction only, from now on.
    if (initiator.introducedWith.contains(responder.index) &&
        responder.introducedWith.contains(initiator.index))
        m_liveIntros[pairOf(initiator, responder)] = LiveIntro{id, {0, 0}, {0, 0}};
    // The initiator sends PeerInit as soon as its Intro arrives, and a responder that has not
    // had its own Intro yet cannot answer it: the responder's goes out first. That is all the
    // server can do: the two take different roads, and a lost one comes again only on resend,
    // so the node still keeps a PeerInit that overtook its Intro (docs/protocol.md 9.4).
    // Each side hears the other's NAT first, so that its checks know at once whether a direct
    // pair has a chance (docs/protocol.md 9.9).
    tellNat(responder, initiator, id);
    m_outbox.send(responder, b);
    tellNat(initiator, responder, id);
    m_outbox.send(initiator, a);
    // Each side is tracked on its own, so an acknowledgement from one does not stop the resends to
    // the other.
    track(responder, id, b, now);
    track(initiator, id, a, now);
    proto::secureWipe(a.data(), a.size());
    proto::secureWipe(b.data(), b.size());
    logLine("introduction " + printable(initiator.user) + " -> " + printable(responder.user) +
            ", id " + hex64(id));
    return true;
}

void Presence::track(const Session& to, std::uint64_t introId, const proto::Bytes& payload,
                     Clock::time_point now) {
    // With the queue full the Intro has already been sent; it merely gets no resends if it is
    // lost.
    if (m_pendingIntros.size() >= kMaxPendingIntros) return; // sent once, like any message
    m_pendingIntros.push_back(
        PendingIntro{to.index, introId, payload, now + kIntroFirstResend, kIntroFirstResend, 0});
}

// Marks the entry instead of erasing it, because callers are iterating over the vector; they
// remove entries with session 0 afterwards. The bytes are overwritten before clear, which only
// resets the length.
void Presence::dropPending(PendingIntro& pending) {
    proto::secureWipe(pending.payload.data(), pending.payload.size());
    pending.payload.clear();
    pending.session = 0;
}

void Presence::introAcked(Session& session, std::uint64_t introId) {
    for (auto& p : m_pendingIntros)
        if (p.session == session.index && p.introId == introId) dropPending(p);
    std::erase_if(m_pendingIntros, [](const PendingIntro& p) { return p.session == 0; });
}

void Presence::resendIntros(Clock::time_point now) {
    for (auto& p : m_pendingIntros) {
        if (now < p.nextSend) continue;
        Session* to = m_sessions.find(p.session);
        // The count is tested when the next send falls due, so the last resend also gets its full
        // wait for an acknowledgement. An Intro for a session that is gone is dropped here too,
        // without a log line.
        if (!to || to->state != SessionState::Online || p.resends >= kIntroResends) {
            if (to && p.resends >= kIntroResends)
                logLine("introduction id " + hex64(p.introId) + " to " + printable(to->user) +
                        " was never acknowledged after " + std::to_string(kIntroResends) +
                        " resends; given up");
            dropPending(p);
            continue;
        }
        m_outbox.send(*to, p.payload);
        ++p.resends;
        // The wait doubles each time. With a first interval F, resends fall due F, 3F and 7F after
        // the first sending, or later if this is called late.
        p.interval *= 2;
        p.nextSend = now + p.interval;
    }
    std::erase_if(m_pendingIntros, [](const PendingIntro& p) { return p.session == 0; });
}

Session* Presence::introducedPeer(Session& from, const std::string& user) {
    Session* peer = online(user);
    // Being online is not enough: the sender must have been introduced to the peer, or a node
    // could push candidates at any user whose name it knows.
    if (!peer || peer == &from || !from.introducedWith.contains(peer->index)) return nullptr;
    return peer;
}

bool Presence::admitSignal(Session& from, Session& peer, std::uint64_t introId, bool ack,
                           Clock::time_point now) {
    auto live = m_liveIntros.find(pairOf(from, peer));
    // An id from an earlier introduction fails here, since a new one replaces the entry and its
    // counters.
    if (live == m_liveIntros.end() || live->second.id != introId) return false;
    // Offers and acknowledgements have separate counters, and the sender's side picks the slot:
    // index 4 writing to 9 uses slot 0, and 9 writing to 4 uses slot 1.
    unsigned& sent = (ack ? live->second.acks
                          : live->second.offers)[from.index < peer.index ? 0 : 1];
    // The per-introduction cap is tested before the budget, so a side that has used up its 8 loses
    // no further tokens, and only a signal that passes both is counted.
    if (sent >= kMaxOffersPerIntro || !takeSignalBudget(from, now)) return false;
    ++sent;
    return true;
}

bool Presence::forwardCandidates(Session& from, const proto::CandidateOffer& offer,
                                 Clock::time_point now) {
    Session* peer = introducedPeer(from, offer.user);
    // The relay is asked only when the user is not online here. A local user without an
    // introduction to the sender falls through to the next line.
    if (!peer && m_relay && !online(offer.user))
        return m_relay->forwardCandidates(from, offer, now);
    // No introduced peer is not reported as a drop: false is kept for a wrong introduction id or a
    // spent limit.
    if (!peer) return true;
    if (!admitSignal(from, *peer, offer.introId, false, now)) return false;
    proto::PeerCandidates out;
    out.introId = offer.introId;
    // The offer names its recipient; the forwarded message names the sender instead, so that the
    // peer knows whose candidates these are.
    out.user = from.user;
    out.endpoints = offer.endpoints;
    m_outbox.send(*peer, proto::encode(out));
    return true;
}

bool Presence::forwardCandidateAck(Session& from, const proto::CandidateAck& ack,
                                   Clock::time_point now) {
    Session* peer = introducedPeer(from, ack.user);
    if (!peer && m_relay && !online(ack.user)) return m_relay->forwardCandidateAck(from, ack, now);
    if (!peer) return true;
    if (!admitSignal(from, *peer, ack.introId, true, now)) return false;
    // Rebuilt with the sender's name for the same reason as in forwardCandidates; the id stays, as
    // the peer matches the acknowledgement to its offer by it.
    m_outbox.send(*peer, proto::encode(proto::CandidateAck{ack.introId, from.user}));
    return true;
}

} // namespace kw::server
