// Relayed peer traffic is the same sealed packets as on a direct path; the relay sees no key
// and no plaintext.
#include "nodelib/peer_relay.h"

#include <asio/ip/udp.hpp>

#include <algorithm>

namespace kw::node {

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

RelayCandidates::RelayCandidates(NodeContext& ctx, std::optional<HostPort> server,
                                 RelayFactory factory, bool ipv6, Events events)
    : m_ctx(ctx), m_config(std::move(server)), m_factory(std::move(factory)), m_ipv6(ipv6),
      m_events(std::move(events)), m_alive(std::make_shared<bool>(true)) {}

RelayCandidates::~RelayCandidates() { *m_alive = false; }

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

std::string RelayCandidates::problem() const {
    if (!m_config) return "no TURN relay is configured in RelayCfg";
    if (!m_factory) return "this build of the node has no TURN client";
    switch (m_state) {
    case RelayState::Failed: return m_failure;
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

bool RelayCandidates::reachesFamily(const asio::ip::address& address) const {
    const bool v6 = canonical(Endpoint(address, 0)).address().is_v6();
    return std::any_of(m_relayedAll.begin(), m_relayedAll.end(),
                       [&](const Endpoint& ep) { return ep.address().is_v6() == v6; });
}

std::string RelayCandidates::familyProblem() const {
    return m_port ? m_port->familyProblem() : std::string();
}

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
    if (user.empty() || !m_config || !m_factory) return;
    m_turnUser = user;
    m_turnPass = pass;
    m_now = now;
    switch (m_state) {
    case RelayState::Resolving: return;
    case RelayState::Allocating:
    case RelayState::Ready: m_port->setCredentials(m_turnUser, m_turnPass); return;
    case RelayState::Failed:
        if (m_port) {
            m_port->setCredentials(m_turnUser, m_turnPass);
            setState(RelayState::Allocating);
            m_port->start(now);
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
    auto resolver = std::make_shared<asio::ip::udp::resolver>(m_ctx.io());
    std::weak_ptr<bool> alive = m_alive;
    resolver->async_resolve(m_config->host, std::to_string(m_config->port),
                            [this, resolver,
                             alive](const asio::error_code& err,
                                    const asio::ip::udp::resolver::results_type& results) {
                                if (err == asio::error::operation_aborted || alive.expired())
                                    return;
                                if (m_state != RelayState::Resolving) return;
                                bool created = false;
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
    m_server = canonical(server);
    TurnClient::Callbacks callbacks;
    callbacks.allocated = [this](const Endpoint& relayed, const Endpoint&) {
        onAllocated(relayed, m_now);
    };
    callbacks.failed = [this](const std::string& reason) { fail(reason); };
    callbacks.received = [this](const Endpoint& peer, proto::ByteView data, TimePoint t) {
        if (m_events.received) m_events.received(canonical(peer), data, t);
    };
    m_port = m_factory(m_ctx, TurnServerConfig{*m_server, m_turnUser, m_turnPass},
                       std::move(callbacks));
    if (!m_port) {
        setState(RelayState::None);
        return;
    }
    m_ctx.log().print(LogLevel::Info, "Asking the relay %s for an allocation.",
                      endpointText(*m_server).c_str());
    m_now = now;
    setState(RelayState::Allocating);
    m_port->start(now);
}

void RelayCandidates::onAllocated(const Endpoint& relayed, TimePoint now) {
    setState(RelayState::Ready);
    m_relayed = canonical(relayed);
    m_relayedAll.clear();
    for (const Endpoint& ep : m_port->relayedAddresses()) m_relayedAll.push_back(canonical(ep));
    if (m_relayedAll.empty()) m_relayedAll.push_back(*m_relayed);
    m_ctx.log().print(LogLevel::Debug,
                      "Offering the relayed address %s to the peers being introduced.",
                      endpointText(*m_relayed).c_str());
    if (m_events.ready) m_events.ready(*m_relayed, now);
}

void RelayCandidates::onUnreachable() {
    if (m_state != RelayState::Allocating) return;
    // The TURN client goes on retransmitting; the verdict need not wait for its last try.
    fail("the relay " + serverText() +
         " is unreachable: the network reports that nothing listens there");
}

void RelayCandidates::fail(const std::string& reason) {
    setState(RelayState::Failed);
    m_failure = reason;
    // The relay forgets the permissions with the allocation.
    m_held.clear();
    m_holders.clear();
    m_ctx.log().print(LogLevel::Warning,
                      "No relay for this node: %s. Peers behind symmetric NATs cannot be reached "
                      "until it is back.",
                      reason.c_str());
}

void RelayCandidates::onDatagram(proto::ByteView datagram, TimePoint now) {
    m_now = now;
    if (m_port) m_port->onDatagram(datagram, now);
}

void RelayCandidates::sendTo(const Endpoint& peer, proto::ByteView datagram, TimePoint now) {
    m_now = now;
    if (m_port) m_port->sendTo(peer, datagram, now);
}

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
        if (it == m_holders.end() || --it->second > 0) continue;
        m_holders.erase(it);
        if (m_port) m_port->forget(peer);
    }
    m_held.erase(held);
}

void RelayCandidates::onTimer(TimePoint now) {
    m_now = now;
    if (m_port) m_port->onTimer(now);
}

std::optional<TimePoint> RelayCandidates::nextDeadline() const {
    return m_port ? m_port->nextDeadline() : std::nullopt;
}

void RelayCandidates::stop() {
    if (m_port) m_port->stop();
}

} // namespace kw::node
