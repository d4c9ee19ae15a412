#include "nodelib/port_mapping.h"

#include <algorithm>

namespace kw::node {
namespace {

using namespace std::chrono_literals;

std::string pcpResultText(std::uint8_t result) {
    switch (static_cast<portmap::PcpResult>(result)) {
    case portmap::PcpResult::UnsuppVersion: return "1 UNSUPP_VERSION";
    case portmap::PcpResult::NotAuthorized: return "2 NOT_AUTHORIZED";
    case portmap::PcpResult::MalformedRequest: return "3 MALFORMED_REQUEST";
    case portmap::PcpResult::UnsuppOpcode: return "4 UNSUPP_OPCODE";
    case portmap::PcpResult::NetworkFailure: return "7 NETWORK_FAILURE";
    case portmap::PcpResult::NoResources: return "8 NO_RESOURCES";
    case portmap::PcpResult::AddressMismatch: return "12 ADDRESS_MISMATCH";
    default: return std::to_string(result);
    }
}

} // namespace

const char* mappingProtocolName(MappingProtocol protocol) {
    switch (protocol) {
    case MappingProtocol::Pcp: return "pcp";
    case MappingProtocol::NatPmp: return "nat-pmp";
    case MappingProtocol::Upnp: return "upnp";
    case MappingProtocol::None: break;
    }
    return "none";
}

const char* mappingStateName(MappingState state) {
    switch (state) {
    case MappingState::Off: return "off";
    case MappingState::AskingPcp: return "asking with PCP";
    case MappingState::AskingNatPmp: return "asking with NAT-PMP";
    case MappingState::AskingUpnp: return "asking with UPnP";
    case MappingState::Mapped: return "mapped";
    case MappingState::Renewing: return "renewing";
    case MappingState::Failed: return "failed";
    case MappingState::Stopped: return "stopped";
    }
    return "?";
}

PortMapper::PortMapper(NodeContext& ctx, PortMappingConfig config, Hooks hooks)
    : m_ctx(ctx), m_config(config), m_hooks(std::move(hooks)),
      m_upnp(std::make_unique<UpnpWorker>(ctx.io())) {
    proto::randomBytes(m_nonce);
}

PortMapper::~PortMapper() {
    m_alive.reset();
    m_upnp.reset(); // waits for the worker's call
}

MappingProtocol PortMapper::protocol() const {
    return m_state == MappingState::Mapped || m_state == MappingState::Renewing
               ? m_granted
               : MappingProtocol::None;
}

std::string PortMapper::gatewayText() const {
    return m_gateway ? m_gateway->to_string() : std::string("the gateway");
}

void PortMapper::setState(MappingState state, TimePoint /*now*/, const std::string& why) {
    if (m_state == state) return;
    m_ctx.log().print(LogLevel::Debug, "Port mapping: %s -> %s%s%s.", mappingStateName(m_state),
                      mappingStateName(state), why.empty() ? "" : ": ", why.c_str());
    m_state = state;
}

bool PortMapper::isGateway(const Endpoint& from) const {
    return m_gateway && from.port() == portmap::kServerPort && from.address().is_v4() &&
           from.address().to_v4() == *m_gateway;
}

void PortMapper::start(std::uint16_t port, const std::optional<asio::ip::address_v4>& gateway,
                       const asio::ip::address& client, TimePoint now) {
    if (m_state != MappingState::Off || !m_config.any()) return;
    m_startedAt = now;
    m_port = port;
    m_gateway = gateway;
    m_client = client;
    if (!m_gateway) {
        m_ctx.log().print(LogLevel::Info,
                          "Port mapping: this host has no IPv4 default gateway to ask; peers get "
                          "its other candidates.");
        setState(MappingState::Failed, now, "no gateway");
        return;
    }
    if (m_config.upnp && !UpnpWorker::available()) {
        m_config.upnp = false;
        m_ctx.log().print(LogLevel::Info,
                          "Port mapping: UPnP IGD is not part of this build; PCP and NAT-PMP "
                          "only.");
    }
    if (m_config.upnp) {
        std::weak_ptr<int> alive = m_alive;
        m_upnp->discover(portmap::kUpnpDiscovery, [this, alive](UpnpOutcome outcome) {
            if (alive.expired()) return;
            onDiscovered(std::move(outcome), Clock::now());
            m_ctx.deadlinesChanged();
        });
    }
    if (m_config.pcp) {
        ask(MappingProtocol::Pcp, now);
    } else if (m_config.natPmp) {
        ask(MappingProtocol::NatPmp, now);
    } else {
        ask(MappingProtocol::Upnp, now);
    }
}

void PortMapper::ask(MappingProtocol protocol, TimePoint now) {
    switch (protocol) {
    case MappingProtocol::Pcp: setState(MappingState::AskingPcp, now); break;
    case MappingProtocol::NatPmp:
        m_natPmpAddress.reset();
        m_natPmpPort.reset();
        setState(MappingState::AskingNatPmp, now);
        break;
    case MappingProtocol::Upnp:
        setState(MappingState::AskingUpnp, now);
        if (m_upnpDiscovered) upnpAdd();
        return; // else discovery's end goes on
    case MappingProtocol::None: return;
    }
    m_sends = 0;
    m_giveUpAt = now + portmap::kGiveUp;
    sendRequest(now);
}

void PortMapper::sendRequest(TimePoint now) {
    const Endpoint server(*m_gateway, portmap::kServerPort);
    const bool renewing = m_state == MappingState::Renewing;
    const MappingProtocol protocol = renewing ? m_granted
                                              : (m_state == MappingState::AskingPcp
                                                     ? MappingProtocol::Pcp
                                                     : MappingProtocol::NatPmp);
    const std::uint16_t suggested = m_external ? m_external->port() : m_port;
    if (protocol == MappingProtocol::Pcp) {
        m_hooks.send(server, portmap::encodePcpMap(m_client, m_port, suggested,
                                                   portmap::kLifetimeSeconds, m_nonce));
    } else if (protocol == MappingProtocol::NatPmp) {
        if (!m_natPmpAddress) m_hooks.send(server, portmap::encodeNatPmpAddressRequest());
        if (!m_natPmpPort)
            m_hooks.send(server,
                         portmap::encodeNatPmpMapUdp(m_port, suggested, portmap::kLifetimeSeconds));
    } else {
        return;
    }
    ++m_sends;
    Duration gap = portmap::kFirstResend;
    for (int i = 1; i < m_sends; ++i) gap *= 2;
    if (renewing && m_sends >= portmap::kSends) gap = portmap::kRenewRetry;
    m_nextSend = now + gap;
}

void PortMapper::next(TimePoint now, const std::string& why) {
    m_ctx.log().print(LogLevel::Info, "Port mapping: %s.", why.c_str());
    if (m_state == MappingState::AskingPcp && m_config.natPmp) {
        ask(MappingProtocol::NatPmp, now);
    } else if ((m_state == MappingState::AskingPcp || m_state == MappingState::AskingNatPmp) &&
               m_config.upnp) {
        ask(MappingProtocol::Upnp, now);
    } else {
        m_ctx.log().print(LogLevel::Info,
                          "Port mapping: the router %s maps no port for this node; peers get its "
                          "other candidates.",
                          gatewayText().c_str());
        setState(MappingState::Failed, now, why);
    }
}

void PortMapper::onDatagram(proto::ByteView datagram, TimePoint now) {
    const bool asking = m_state == MappingState::AskingPcp ||
                        m_state == MappingState::AskingNatPmp || m_state == MappingState::Renewing;
    if (!asking || datagram.empty()) return;
    if (datagram[0] == portmap::kNatPmpVersion) {
        if (auto r = portmap::decodeNatPmp(datagram)) onNatPmp(*r, now);
        return;
    }
    if (auto r = portmap::decodePcpMap(datagram)) onPcp(*r, now);
}

void PortMapper::onUnreachable(TimePoint now) {
    if (!asking()) return;
    const std::string why = "nothing listens at " + gatewayText() + " port 5351 (PCP, NAT-PMP)";
    if (m_config.upnp) {
        m_ctx.log().print(LogLevel::Info, "Port mapping: %s.", why.c_str());
        ask(MappingProtocol::Upnp, now);
        return;
    }
    m_ctx.log().print(LogLevel::Info, "Port mapping: %s; peers get this node's other candidates.",
                      why.c_str());
    setState(MappingState::Failed, now, why);
}

void PortMapper::onPcp(const portmap::PcpMapResponse& r, TimePoint now) {
    const bool pcpAsked = m_state == MappingState::AskingPcp ||
                          (m_state == MappingState::Renewing && m_granted == MappingProtocol::Pcp);
    if (!pcpAsked) return;
    if (r.result == static_cast<std::uint8_t>(portmap::PcpResult::UnsuppVersion) &&
        m_state == MappingState::AskingPcp) {
        next(now, "the router " + gatewayText() + " does not speak PCP version 2");
        return;
    }
    // Only the answer to our own request (section 11.3: the nonce, protocol and port match).
    if (r.nonce != m_nonce || r.internalPort != m_port) return;
    if (r.result != 0) {
        if (m_state == MappingState::AskingPcp)
            next(now, "the router " + gatewayText() +
                          " refused the PCP mapping: " + pcpResultText(r.result));
        return; // a refused renewal is asked again until the mapping ends
    }
    if (r.externalPort == 0 || r.external.is_unspecified()) return;
    granted(MappingProtocol::Pcp, Endpoint(r.external, r.externalPort), r.lifetime, now);
}

void PortMapper::onNatPmp(const portmap::NatPmpResponse& r, TimePoint now) {
    if (m_state == MappingState::AskingPcp) {
        // A NAT-PMP server answers a PCP request in its own version (RFC 6887 section 9).
        next(now, "the router " + gatewayText() + " speaks NAT-PMP, not PCP");
        return;
    }
    const bool natPmpAsked = m_state == MappingState::AskingNatPmp ||
                             (m_state == MappingState::Renewing &&
                              m_granted == MappingProtocol::NatPmp);
    if (!natPmpAsked) return;
    if (r.result != 0) {
        if (m_state == MappingState::AskingNatPmp)
            next(now, "the router " + gatewayText() + " refused the NAT-PMP request (result " +
                          std::to_string(r.result) + ")");
        return;
    }
    if (r.opcode == 128) {
        m_natPmpAddress = r.external;
    } else if (r.internalPort == m_port && r.externalPort != 0) {
        m_natPmpPort = std::make_pair(r.externalPort, r.lifetime);
    }
    if (!m_natPmpAddress || !m_natPmpPort) return;
    const Endpoint external(*m_natPmpAddress, m_natPmpPort->first);
    const std::uint32_t lifetime = m_natPmpPort->second;
    granted(MappingProtocol::NatPmp, external, lifetime, now);
}

void PortMapper::granted(MappingProtocol protocol, const Endpoint& external, std::uint32_t lifetime,
                         TimePoint now) {
    const bool moved = m_external != external;
    const bool renewal = m_state == MappingState::Renewing;
    m_granted = protocol;
    m_external = external;
    m_expiresAt = lifetime > 0 ? now + std::chrono::seconds(lifetime) : TimePoint{};
    m_renewAt = lifetime > 0 ? now + std::chrono::seconds(lifetime) / 2 : TimePoint{};
    setState(MappingState::Mapped, now);
    if (renewal && !moved) {
        m_ctx.log().print(LogLevel::Debug, "Port mapping: %s renewed for %u s.",
                          endpointText(external).c_str(), static_cast<unsigned>(lifetime));
        return;
    }
    m_ctx.log().print(LogLevel::Info,
                      "Port mapping: the router %s forwards %s to this node's UDP port %u (%s, "
                      "%s); peers get it as a candidate.",
                      gatewayText().c_str(), endpointText(external).c_str(),
                      static_cast<unsigned>(m_port), mappingProtocolName(protocol),
                      lifetime > 0 ? ("for " + std::to_string(lifetime) + " s").c_str()
                                   : "until deleted");
    if (m_hooks.mapped) m_hooks.mapped(external, now);
}

void PortMapper::lost(TimePoint now, const std::string& why) {
    m_ctx.log().print(LogLevel::Info, "Port mapping: %s is gone (%s).",
                      m_external ? endpointText(*m_external).c_str() : "the mapping", why.c_str());
    m_external.reset();
    m_granted = MappingProtocol::None;
    if (m_hooks.mapped) m_hooks.mapped(std::nullopt, now);
    if (m_restarted) {
        setState(MappingState::Failed, now, why);
        return;
    }
    m_restarted = true;
    setState(MappingState::Off, now);
    start(m_port, m_gateway, m_client, now);
}

void PortMapper::onDiscovered(UpnpOutcome outcome, TimePoint now) {
    m_upnpDiscovered = true;
    m_upnpGateway = std::move(outcome.gateway);
    m_upnpProblem = std::move(outcome.problem);
    if (m_state == MappingState::AskingUpnp) upnpAdd();
    (void)now;
}

void PortMapper::upnpAdd() {
    if (!m_upnpGateway) {
        next(Clock::now(), m_upnpProblem);
        return;
    }
    if (!m_upnpGateway->external) {
        next(Clock::now(), "the UPnP gateway did not say its external address");
        return;
    }
    m_upnpTriedPort = m_port;
    std::weak_ptr<int> alive = m_alive;
    m_upnp->add(*m_upnpGateway, m_port, m_upnpTriedPort, portmap::kLifetimeSeconds,
                [this, alive](UpnpOutcome outcome) {
                    if (alive.expired()) return;
                    onUpnpAdded(std::move(outcome), Clock::now());
                    m_ctx.deadlinesChanged();
                });
}

void PortMapper::onUpnpAdded(UpnpOutcome outcome, TimePoint now) {
    const bool asked = m_state == MappingState::AskingUpnp ||
                       (m_state == MappingState::Renewing && m_granted == MappingProtocol::Upnp);
    if (!asked) {
        // Stopped meanwhile: the mapping that this call may have made goes again.
        if (m_state == MappingState::Stopped && outcome.externalPort != 0 && m_upnpGateway)
            m_upnp->remove(*m_upnpGateway, outcome.externalPort);
        return;
    }
    if (outcome.externalPort == 0) {
        if (m_state == MappingState::AskingUpnp) {
            next(now,
                 "the UPnP gateway " + m_upnpGateway->controlUrl + " refused: " + outcome.problem);
        } else {
            m_nextSend = now + portmap::kRenewRetry;
        }
        return;
    }
    granted(MappingProtocol::Upnp, Endpoint(*m_upnpGateway->external, outcome.externalPort),
            outcome.lease, now);
}

void PortMapper::onTimer(TimePoint now) {
    switch (m_state) {
    case MappingState::AskingPcp:
    case MappingState::AskingNatPmp:
        if (now >= m_giveUpAt) {
            next(now, "the router " + gatewayText() + " did not answer " +
                          (m_state == MappingState::AskingPcp ? "PCP" : "NAT-PMP") + " (" +
                          std::to_string(m_sends) + " requests)");
        } else if (now >= m_nextSend && m_sends < portmap::kSends) {
            sendRequest(now);
        }
        return;
    case MappingState::Mapped:
        if (m_expiresAt == TimePoint{} || now < m_renewAt) return; // a lease without end
        setState(MappingState::Renewing, now);
        m_sends = 0;
        if (m_granted == MappingProtocol::Upnp) {
            m_nextSend = now + portmap::kRenewRetry;
            upnpAdd();
        } else {
            m_natPmpAddress.reset();
            m_natPmpPort.reset();
            sendRequest(now);
        }
        return;
    case MappingState::Renewing:
        if (now >= m_expiresAt) {
            lost(now, "the router did not renew it");
        } else if (now >= m_nextSend) {
            if (m_granted == MappingProtocol::Upnp) {
                m_nextSend = now + portmap::kRenewRetry;
                upnpAdd();
            } else {
                sendRequest(now);
            }
        }
        return;
    default: return;
    }
}

std::optional<TimePoint> PortMapper::nextDeadline() const {
    switch (m_state) {
    case MappingState::AskingPcp:
    case MappingState::AskingNatPmp:
        return m_sends < portmap::kSends ? std::min(m_nextSend, m_giveUpAt) : m_giveUpAt;
    case MappingState::Mapped:
        if (m_expiresAt == TimePoint{}) return std::nullopt; // a lease without end
        return m_renewAt;
    case MappingState::Renewing: return std::min(m_nextSend, m_expiresAt);
    default: return std::nullopt;
    }
}

void PortMapper::sendDeletes() {
    const Endpoint server(*m_gateway, portmap::kServerPort);
    const MappingProtocol protocol = m_state == MappingState::AskingPcp ? MappingProtocol::Pcp
                                     : m_state == MappingState::AskingNatPmp
                                         ? MappingProtocol::NatPmp
                                         : m_granted;
    // Sent twice: there is no time to wait for an answer, and a delete is idempotent.
    for (int i = 0; i < 2; ++i) {
        if (protocol == MappingProtocol::Pcp) {
            const std::uint16_t port = m_external ? m_external->port() : m_port;
            m_hooks.send(server, portmap::encodePcpMap(m_client, m_port, port, 0, m_nonce));
        } else if (protocol == MappingProtocol::NatPmp) {
            m_hooks.send(server, portmap::encodeNatPmpMapUdp(m_port, 0, 0));
        }
    }
}

void PortMapper::stop() {
    const MappingState was = m_state;
    if (was == MappingState::Stopped || was == MappingState::Off || was == MappingState::Failed) {
        setState(MappingState::Stopped, Clock::now());
        return;
    }
    // A request that is out may have made a mapping whose answer is still on its way: that
    // one is deleted too.
    sendDeletes();
    // UPnP: the mapping held, or the one that an AddPortMapping still running may make (the
    // worker runs the delete after it).
    if (m_upnpGateway && (m_granted == MappingProtocol::Upnp || was == MappingState::AskingUpnp))
        m_upnp->remove(*m_upnpGateway, m_external ? m_external->port() : m_upnpTriedPort);
    if (m_external)
        m_ctx.log().print(LogLevel::Info, "Port mapping: %s deleted (%s).",
                          endpointText(*m_external).c_str(), mappingProtocolName(m_granted));
    m_external.reset();
    setState(MappingState::Stopped, Clock::now());
}

} // namespace kw::node
