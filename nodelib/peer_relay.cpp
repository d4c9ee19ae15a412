// Relayed peer traffic is the same sealed packets as on a direct path; the relay sees no key
// and no plaintext.
#include "nodelib/peer_relay.h"

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <cstdio>

namespace kw::node {

// Obtains an allocation on a TURN relay for this node and tries to have one again when it fails or
// is lost. Credentials set it going: useCredentials finds the server address, startPort makes a
// client for the current transport, and the client's callbacks lead to onAllocated or to a
// failure. Transport switches and retries are kept as deadlines that onTimer acts on, so the owner
// has to call it when nextDeadline falls due. Callbacks that carry no time read m_now, which the
// timed entry points set before they call the client. Permissions are counted per user and per
// peer address, and are dropped when the relay fails.
const char* relayStateName(RelayState state) {
    switch (state) {
    case RelayState::None: return "none";
    case RelayState::Resolving: return "resolving";
    case RelayState::Allocating: return "allocating";
    case RelayState::Ready: return "ready";
    case RelayState::Failed: return "failed";
    }
    return "?";
}

// The order is the order of trial: m_transport is an index into this list, and a round moves
// through it from there. An unknown type gives an empty list, with which useCredentials does
// nothing and problem() names the type.
std::vector<RelayTransport> relayTransports(unsigned type) {
    using T = RelayTransport;
    switch (type) {
    case 0: return {T::Udp, T::Tcp, T::Tls};
    case 1: return {T::Tcp};
    case 2: return {T::Tls};
    case 3: return {T::Udp};
    default: return {};
    }
}

// The delay doubles per failure: 1 gives 500 ms, 2 gives 1 s, 3 gives 2 s, up to kHealCap. The
// loop ends at the cap, so a large count cannot overflow the duration. How long the relay has been
// failing is tested first, so after kHealLongAfter the count no longer matters.
Duration relay::healDelay(int failures, Duration failingFor) {
    using namespace std::chrono_literals;
    if (failingFor >= kHealLongAfter) return kHealLong;
    if (failures <= 0) return Duration::zero();
    Duration delay = 500ms;
    for (int i = 1; i < failures && delay < kHealCap; ++i) delay *= 2;
    return std::min(delay, kHealCap);
}

// m_transports is computed from m_options, not from the moved-from parameter, so m_options has to
// be declared before it in the class.
RelayCandidates::RelayCandidates(NodeContext& ctx, std::optional<HostPort> server,
                                 RelayFactory factory, bool ipv6, Events events,
                                 RelayOptions options)
    : m_ctx(ctx), m_config(std::move(server)), m_options(std::move(options)),
      m_transports(relayTransports(m_options.type)), m_factory(std::move(factory)), m_ipv6(ipv6),
      m_events(std::move(events)), m_alive(std::make_shared<bool>(true)) {}

RelayCandidates::~RelayCandidates() { *m_alive = false; }

// The relayed addresses are held only while Ready: a move to any other state clears them here, so
// callers need not. The failure text likewise lasts only while Failed. Setting the state it
// already has changes nothing.
void RelayCandidates::setState(RelayState state) {
    if (state == m_state) return;
    m_ctx.log().print(LogLevel::Debug, "Relay %s: %s -> %s.", serverText().c_str(),
                      relayStateName(m_state), relayStateName(state));
    m_state = state;
    if (state != RelayState::Ready) {
        m_relayed.reset();
        m_relayedAll.clear();
    }
    if (state != RelayState::Failed) m_failure.clear();
}

bool RelayCandidates::usable() const {
    return m_state == RelayState::Resolving || m_state == RelayState::Allocating ||
           m_state == RelayState::Ready;
}

std::string RelayCandidates::serverText() const {
    if (m_server) return endpointText(*m_server);
    return m_config ? m_config->text() : std::string("(none)");
}

// The list is empty for an unknown type, and indexing it would then be out of range.
const char* RelayCandidates::transportText() const {
    if (m_transports.empty()) return "?";
    return relayTransportName(m_transports[m_transport]);
}

// The checks run from the configuration to the state, so the text names the first thing that is
// lacking rather than a consequence of it.
std::string RelayCandidates::problem() const {
    if (!m_config) return "no TURN relay is configured in RelayCfg";
    if (m_transports.empty())
        return "RelayCfg Type " + std::to_string(m_options.type) +
               " is not known (0 UDP then TCP then TLS, 1 TCP, 2 TLS, 3 UDP only)";
    if (!m_factory) return "this build of the node has no TURN client";
    switch (m_state) {
    case RelayState::Failed: return m_failure;
    // With a user name stored, None means that the factory returned no client (startPort); without
    // one, no usable credentials have been taken yet.
    case RelayState::None:
        if (m_turnUser.empty())
            return "the server issued no relay credentials (kwserver runs without "
                   "--turn-secret-file, or gives this user none)";
        return "this build of the node has no TURN client";
    case RelayState::Resolving:
    case RelayState::Allocating:
    case RelayState::Ready: break;
    }
    return "the relay " + serverText() + " is not ready";
}

bool RelayCandidates::isServer(const Endpoint& from) const {
    return m_port && m_server && *m_server == canonical(from);
}

// False while there is no allocation, since the list is then empty.
bool RelayCandidates::reachesFamily(const asio::ip::address& address) const {
    const bool v6 = canonical(Endpoint(address, 0)).address().is_v6();
    return std::any_of(m_relayedAll.begin(), m_relayedAll.end(),
                       [&](const Endpoint& ep) { return ep.address().is_v6() == v6; });
}

std::string RelayCandidates::familyProblem() const {
    return m_port ? m_port->familyProblem() : std::string();
}

// Ports are ignored, because one relay hands out many ports on the same address. This node's own
// relayed addresses come first, as they may differ from the address the server is asked on. The
// configured host is consulted only until the server address is known, and only helps if it is a
// literal address; a name matches nothing.
bool RelayCandidates::onRelay(const Endpoint& candidate) const {
    const auto address = canonical(candidate).address();
    for (const Endpoint& own : m_relayedAll)
        if (own.address() == address) return true;
    if (m_server) return m_server->address() == address;
    if (!m_config) return false;
    asio::error_code ec;
    auto configured = asio::ip::make_address(m_config->host, ec);
    return !ec && canonical(Endpoint(configured, 0)).address() == address;
}

void RelayCandidates::useCredentials(const std::string& user, const std::string& pass,
                                     TimePoint now) {
    // Tested before anything is stored, so an empty user name leaves earlier credentials in place.
    if (user.empty() || !m_config || !m_factory || m_transports.empty()) return;
    m_turnUser = user;
    m_turnPass = pass;
    m_now = now;
    switch (m_state) {
    // The lookup in progress needs no restart: startPort reads the stored credentials when it
    // ends.
    case RelayState::Resolving: return;
    case RelayState::Allocating:
    // m_port is set here, since startPort enters Allocating only after the factory has returned a
    // client.
    case RelayState::Ready: m_port->setCredentials(m_turnUser, m_turnPass); return;
    case RelayState::Failed:
        if (m_server) {
            // Fresh credentials are worth a try at once (a refusal may have been of old ones).
            m_retryAt = now;
            return;
        }
        break;
    case RelayState::None: break;
    }
    asio::error_code ec;
    auto address = asio::ip::make_address(m_config->host, ec);
    if (!ec) {
        create(Endpoint(address, m_config->port), now);
        return;
    }
    // A DNS name: resolved on the I/O thread without blocking it.
    setState(RelayState::Resolving);
    // The handler holds a reference to the resolver, which keeps it alive after this method
    // returns, until the lookup has completed.
    auto resolver = std::make_shared<asio::ip::udp::resolver>(m_ctx.io());
    std::weak_ptr<bool> alive = m_alive;
    resolver->async_resolve(m_config->host, std::to_string(m_config->port),
                            [this, resolver,
                             alive](const asio::error_code& err,
                                    const asio::ip::udp::resolver::results_type& results) {
                                // The weak pointer expires with this object, so it has to be
                                // tested before any member is touched.
                                if (err == asio::error::operation_aborted || alive.expired())
                                    return;
                                if (m_state != RelayState::Resolving) return;
                                bool created = false;
                                // The first address of a usable family is taken; IPv6 entries are
                                // skipped on a node without IPv6. A lookup that succeeds with
                                // nothing but such entries therefore still ends in the failure
                                // below, without an error text.
                                for (const auto& entry : results) {
                                    Endpoint ep = entry.endpoint();
                                    if (ep.address().is_v6() && !m_ipv6) continue;
                                    create(ep, Clock::now());
                                    created = true;
                                    break;
                                }
                                if (!created)
                                    fail("the relay name " + m_config->text() +
                                         " could not be resolved" +
                                         (err ? ": " + err.message() : std::string()));
                                // Outside any call of the node's: the verdicts that waited for the relay move.
                                m_ctx.deadlinesChanged();
                            });
}

void RelayCandidates::create(const Endpoint& server, TimePoint now) {
    // Stored in canonical form, because isServer and onRelay compare it with canonical addresses.
    m_server = canonical(server);
    startPort(now);
}

void RelayCandidates::startPort(TimePoint now) {
    if (m_tried == 0) m_roundFirst.clear();
    m_retryAt.reset();
    m_switchAt.reset();
    const RelayTransport transport = m_transports[m_transport];
    TurnClient::Callbacks callbacks;
    // The callback brings no time of its own, so it uses that of the latest timed call into this
    // object.
    callbacks.allocated = [this](const Endpoint& relayed, const Endpoint&) {
        onAllocated(relayed, m_now);
    };
    callbacks.failed = [this](const std::string& reason) { onPortFailed(reason); };
    callbacks.received = [this](const Endpoint& peer, proto::ByteView data, TimePoint t) {
        if (m_events.received) m_events.received(canonical(peer), data, t);
    };
    TurnServerConfig config{*m_server, m_turnUser,     m_turnPass,
                            transport, m_config->host, m_options.caFile};
    // The client that this one replaces may be the one whose call brought us here.
    m_retired = std::move(m_port);
    m_port = m_factory(m_ctx, std::move(config), std::move(callbacks));
    // Without a client the state returns to None, which problem() then reports as a build without
    // a TURN client.
    if (!m_port) {
        setState(RelayState::None);
        return;
    }
    m_ctx.log().print(LogLevel::Info, "Asking the relay %s for an allocation over TURN/%s.",
                      endpointText(*m_server).c_str(), relayTransportName(transport));
    m_now = now;
    setState(RelayState::Allocating);
    // With several transports each gets its time to answer, also the last of a round, so that a
    // round ends even where a firewall drops everything without a word.
    if (m_transports.size() > 1)
        m_switchAt = now +
                     (transport == RelayTransport::Udp ? relay::kUdpAnswer : relay::kStreamAnswer);
    // Started last: if the client reports a result from inside start(), the callback finds the
    // time, the state and the switch deadline in place, and a deadline that it moves forward is
    // not overwritten.
    m_port->start(now);
}

// m_tried counts the transports already given up in this round. With three of them, 0 and 1 leave
// more to try and 2 is the last.
bool RelayCandidates::moreTransports() const { return m_tried + 1 < m_transports.size(); }

Duration RelayCandidates::answerTime() const {
    if (!moreTransports()) return relay::kLastAnswer;
    return m_transports[m_transport] == RelayTransport::Udp ? relay::kUdpAnswer
                                                            : relay::kStreamAnswer;
}

void RelayCandidates::nextTransport(const std::string& why, TimePoint now) {
    // Read before m_transport moves on, since transportText() always names the current one.
    const char* from = transportText();
    ++m_tried;
    // Wraps round, because a round may start at the transport that worked last: from index 2 of
    // three it goes on to 0. Callers check moreTransports() first, which is what ends the round.
    m_transport = (m_transport + 1) % m_transports.size();
    m_ctx.log().print(LogLevel::Info, "The relay %s %s over %s; trying TURN/%s.",
                      serverText().c_str(), why.c_str(), from, transportText());
    if (m_port) m_port->stop();
    startPort(now);
}

void RelayCandidates::onAllocated(const Endpoint& relayed, TimePoint now) {
    setState(RelayState::Ready);
    m_relayed = canonical(relayed);
    m_relayedAll.clear();
    for (const Endpoint& ep : m_port->relayedAddresses()) m_relayedAll.push_back(canonical(ep));
    // Keeps the list from being empty while Ready, so that reachesFamily and the offers have at
    // least the reported address.
    if (m_relayedAll.empty()) m_relayedAll.push_back(*m_relayed);
    m_switchAt.reset();
    m_working = m_transport;
    m_tried = 0;
    // Decided before the three fields are reset below: any of them set means that this allocation
    // follows a failure or an earlier allocation, which is logged as a warning.
    if (m_failures > 0 || m_wasReady || !m_logged.empty())
        m_ctx.log().print(LogLevel::Warning,
                          "The relay %s gave this node a new allocation over TURN/%s (%s); it is "
                          "offered to every peer.",
                          serverText().c_str(), transportText(), endpointText(*m_relayed).c_str());
    else if (m_transports[m_transport] != RelayTransport::Udp)
        m_ctx.log().print(LogLevel::Info, "The relay %s is reached over TURN/%s.",
                          serverText().c_str(), transportText());
    m_failures = 0;
    m_wasReady = true;
    m_logged.clear();
    m_ctx.log().print(LogLevel::Debug,
                      "Offering the relayed address %s to the peers being introduced.",
                      endpointText(*m_relayed).c_str());
    // Told last, so that a listener that asks back finds the state and the addresses already set.
    if (m_events.ready) m_events.ready(*m_relayed, now);
}

// Counts only while an allocation is being asked for over UDP; at any other time the report is
// ignored. If transports are left and the relay has not answered, the switch deadline is moved to
// now and the next onTimer goes on; otherwise the client is stopped and the attempt fails here.
void RelayCandidates::onUnreachable() {
    if (m_state != RelayState::Allocating || m_transports[m_transport] != RelayTransport::Udp)
        return;
    if (moreTransports() && !(m_port && m_port->answered())) {
        m_switchAt = m_now; // TCP at once, from the node's timer
        if (m_roundFirst.empty())
            m_roundFirst = "the relay " + serverText() +
                           " is unreachable: the network reports that nothing listens there";
        return;
    }
    // The TURN client goes on retransmitting; the verdict need not wait for its last try.
    if (m_port) m_port->stop();
    fail("the relay " + serverText() +
         " is unreachable: the network reports that nothing listens there");
}

// From inside the TURN client's own call: what it leads to happens on the node's timer.
void RelayCandidates::onPortFailed(const std::string& reason) {
    // Another transport is tried only if the relay stayed silent. If it answered, it was reached,
    // and the failure goes to fail() as it does for the last transport or for an allocation that
    // was already held.
    if (m_state == RelayState::Allocating && moreTransports() && !(m_port && m_port->answered())) {
        m_ctx.log().print(LogLevel::Debug, "Relay %s over %s: %s.", serverText().c_str(),
                          transportText(), reason.c_str());
        if (m_roundFirst.empty()) m_roundFirst = reason;
        m_switchAt = m_now;
        return;
    }
    fail(reason);
}

void RelayCandidates::fail(const std::string& failure) {
    // Read before setState(Failed) overwrites the state; the wait, the wording and the log line
    // below depend on it.
    const bool lost = m_state == RelayState::Ready;
    // A round of several transports is told by how its first one failed, then the others.
    std::string reason = failure;
    if (!lost && m_tried > 0 && !m_roundFirst.empty()) {
        std::string others;
        // The index counts back from the current transport. With UDP, TCP and TLS tried in turn,
        // m_transport and m_tried are both 2: i = 1 gives (2 + 3 - 2 + 1) % 3 = 1, TCP, and i = 2
        // gives 2, TLS. Adding the size first keeps the unsigned subtraction from wrapping.
        for (std::size_t i = 1; i <= m_tried; ++i)
            others += std::string(i == 1         ? ""
                                  : i == m_tried ? " and "
                                                 : ", ") +
                      "TURN/" +
                      relayTransportName(
                          m_transports[(m_transport + m_transports.size() - m_tried + i) %
                                       m_transports.size()]);
        reason = m_roundFirst + "; " + others + " failed too (" + failure + ")";
    }
    setState(RelayState::Failed);
    m_failure = reason;
    // The relay forgets the permissions with the allocation.
    m_held.clear();
    m_holders.clear();
    m_switchAt.reset();
    // Set at the first failure only, so failingFor measures the whole outage and not the time
    // since the last attempt.
    if (m_failures == 0) m_failingSince = m_now;
    const Duration failingFor = m_now - m_failingSince;
    // A lost allocation is made again at once, and a silent or unreachable relay asked again
    // soon; a relay that refused (it answered, with an error) is asked again only after the
    // long wait or with fresh credentials, since asking again soon would change nothing.
    const bool refused = !lost && m_port && m_port->answered();
    // A lost allocation passes 0 and is retried without delay. It leaves m_failures at 1, so if
    // that attempt fails too the wait is 500 ms, then 1 s, and so on to the cap. A relay that was
    // never ready starts at 500 ms, because the count is raised to at least 1.
    Duration wait = relay::healDelay(lost ? 0 : std::max(m_failures, 1), failingFor);
    if (refused) wait = relay::kHealLong;
    ++m_failures;
    m_retryAt = m_now + wait;
    // The next round starts with the transport that worked last, and keeps to it for the first
    // minute (a relay that restarts comes back on it); after that every transport again.
    m_transport = m_working.value_or(0);
    // Starting at size() - 1 makes moreTransports() false at once, so the round consists of the
    // one working transport; 0 gives a full round.
    m_tried = m_working && failingFor < relay::kHealLongAfter ? m_transports.size() - 1 : 0;
    // One line per cause, not one per attempt.
    std::string cause = reason;
    // Puts the loss first and the reason in brackets: "the relay X timed out" becomes "the relay X
    // lost this node's allocation (timed out)". The prefix is cut off so that the relay is not
    // named twice, and a text that already tells of the loss is left alone.
    if (lost && reason.find("lost this node's allocation") == std::string::npos) {
        const std::string prefix = "the relay " + serverText() + " ";
        const std::string what = reason.rfind(prefix, 0) == 0 ? reason.substr(prefix.size())
                                                              : reason;
        cause = prefix + "lost this node's allocation (" + what + ")";
    }
    if (lost) m_failure = cause;
    // onAllocated clears m_logged, so the same cause is logged again in a later outage.
    if (cause == m_logged) return;
    m_logged = cause;
    m_ctx.log().print(LogLevel::Warning,
                      "No relay for this node: %s; allocating again%s. Peers behind symmetric "
                      "NATs cannot be reached until it is back.",
                      cause.c_str(), wait > Duration::zero() ? " shortly" : "");
}

void RelayCandidates::onDatagram(proto::ByteView datagram, TimePoint now) {
    m_now = now;
    if (m_port) m_port->onDatagram(datagram, now);
}

void RelayCandidates::sendTo(const Endpoint& peer, proto::ByteView datagram, TimePoint now) {
    m_now = now;
    if (m_port) m_port->sendTo(peer, datagram, now);
}

// Two tables work together: m_held has the addresses each user holds, m_holders the number of
// users per address. If two users hold one address, the client is asked once, and the permission
// stays until both have released it. A repeated call by the same user changes nothing, so it can
// be made for every packet. A request made while not Ready is dropped, not queued; the caller has
// to ask again.
void RelayCandidates::permit(const std::string& user, const Endpoint& peer, TimePoint now) {
    if (m_state != RelayState::Ready || !m_held[user].insert(peer).second) return;
    m_now = now;
    if (m_holders[peer]++ == 0) m_port->permit(peer, now);
}

void RelayCandidates::release(const std::string& user) {
    auto held = m_held.find(user);
    if (held == m_held.end()) return;
    for (const Endpoint& peer : held->second) {
        auto it = m_holders.find(peer);
        // The count is lowered only for an address that is still listed; while other users hold
        // it, the client keeps the permission.
        if (it == m_holders.end() || --it->second > 0) continue;
        m_holders.erase(it);
        if (m_port) m_port->forget(peer);
    }
    m_held.erase(held);
}

void RelayCandidates::probe(TimePoint now) {
    m_now = now;
    if (m_state == RelayState::Ready && m_port) m_port->probe(now);
}

void RelayCandidates::onTimer(TimePoint now) {
    m_now = now;
    // The replaced client is destroyed here, not in startPort, because one of its own calls may
    // have led to the replacement and would return into a destroyed object.
    m_retired.reset();
    // Runs before the steps below: a failure reported from it sets the switch deadline to this
    // same time, so the next transport starts within this call.
    if (m_port) m_port->onTimer(now);
    // What the client's timer led to (a failure now), and what fell due: a few steps at most,
    // since each one moves its own deadline on.
    for (int step = 0; step < 4 && dueStep(now); ++step) {
    }
}

// Returns true if something was due, so that onTimer looks again, since one step can make another
// due.
bool RelayCandidates::dueStep(TimePoint now) {
    if (m_state == RelayState::Allocating && m_switchAt && now >= *m_switchAt) {
        m_switchAt.reset();
        // A relay that has answered keeps its client: the deadline is only for silence, and the
        // result is left to the client's callbacks.
        if (m_port && m_port->answered()) return true;
        char within[48];
        std::snprintf(within, sizeof within, "gave no answer within %.1f s",
                      std::chrono::duration<double>(answerTime()).count());
        const std::string why = within;
        if (m_roundFirst.empty())
            m_roundFirst = "the relay " + serverText() + " " + why + " over " + transportText();
        if (moreTransports()) {
            nextTransport(why, now);
        } else {
            if (m_port) m_port->stop();
            fail("the relay " + serverText() + " " + why + " over " + transportText());
        }
        return true;
    }
    if (m_state == RelayState::Failed && m_retryAt && now >= *m_retryAt) {
        startPort(now);
        return true;
    }
    return false;
}

std::optional<TimePoint> RelayCandidates::nextDeadline() const {
    Earliest next;
    if (m_port) next.consider(m_port->nextDeadline());
    // Each deadline counts only in the state in which dueStep acts on it. One left over from
    // another state would otherwise keep waking the timer with nothing to do.
    if (m_state == RelayState::Allocating) next.consider(m_switchAt);
    if (m_state == RelayState::Failed) next.consider(m_retryAt);
    return next.at();
}

void RelayCandidates::stop() {
    // Cleared so that a pending switch or retry does not start another client after the stop.
    m_retryAt.reset();
    m_switchAt.reset();
    if (m_port) m_port->stop();
}

} // namespace kw::node
