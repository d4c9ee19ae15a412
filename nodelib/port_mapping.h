// The port mapper: asks the router in front of this host to forward a public UDP port to the
// node's socket, so that a peer behind any NAT can reach it there even when this host's NAT maps
// a new port for every destination (RFC 4787 "endpoint-dependent" mapping, where checks to the
// server-observed address cannot work). The mapped address becomes a candidate for peers.
//
// Order: PCP (RFC 6887), then NAT-PMP (RFC 6886), then UPnP IGD, one after the other, because a
// router that speaks two of them often keeps one table for both (miniupnpd does): two requests at
// once would make two mappings, or one that the second protocol's delete would take away from the
// first. UPnP's SSDP discovery, which only listens and takes longest, starts at once beside them,
// on the UPnP worker (port_mapping_upnp.h), so that its AddPortMapping can follow without delay.
//
// PCP and NAT-PMP go over the node's own socket (their answers come from the gateway's port 5351
// and the node hands them here), on the node's timer: start, onDatagram and onTimer take now,
// nextDeadline says when something is next due. Lives on the I/O thread.
#pragma once

#include "nodelib/net.h"
#include "nodelib/port_mapping_upnp.h"
#include "nodelib/port_mapping_wire.h"
#include "nodelib/settings.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kw::node {

namespace portmap {
using namespace std::chrono_literals;
// The gateway is one hop away: a request unanswered for 0.25 s is lost, not slow. Sends at 0,
// 0.25 and 0.75 s, given up at 1.75 s (RFC 6886 section 3.1 starts at 0.25 s too; PCP's 3 s of
// RFC 6887 section 8.1.1 would hold the next protocol back longer than P2PTryTime allows).
inline constexpr Duration kFirstResend = 250ms;
inline constexpr int kSends = 3;
inline constexpr Duration kGiveUp = 1750ms;
// Asked for; routers may grant less. Renewed at half the lifetime granted (RFC 6886 section 3.3,
// RFC 6887 section 11.2.1), resent like a first request and then every kRenewRetry until the
// mapping expires.
inline constexpr std::uint32_t kLifetimeSeconds = 7200;
inline constexpr Duration kRenewRetry = 30s;
// The node's first login waits this long for PCP's or NAT-PMP's answer (a router answers within
// milliseconds), so that the mapping is in the login's candidates and so in every Intro: a peer
// that learns it only later, through CandidateOffer, may find the NAT's table already holding a
// flow of this node's own toward it, which a per-destination NAT keeps from the forwarded port.
// Nothing waits for UPnP, whose discovery alone takes kUpnpDiscovery.
inline constexpr Duration kMappingLoginWait = 250ms;
// How long SSDP discovery listens for answers (miniupnpc's delay).
inline constexpr std::chrono::milliseconds kUpnpDiscovery = 1000ms;
} // namespace portmap

enum class MappingProtocol { None, Pcp, NatPmp, Upnp };
const char* mappingProtocolName(MappingProtocol protocol); // "pcp", "nat-pmp", "upnp", "none"

enum class MappingState {
    Off,          // not started, or no protocol allowed
    AskingPcp,    // a MAP request is out
    AskingNatPmp, // the address and mapping requests are out
    AskingUpnp,   // discovery, then AddPortMapping, on the worker
    Mapped,       // the router forwards external() to the node's port
    Renewing,     // the same request again, before the lifetime ends
    Failed,       // no protocol gave a mapping; nothing more is asked
    Stopped,      // deleted (or asked to delete) at Stop
};
const char* mappingStateName(MappingState state);

class PortMapper {
public:
    struct Hooks {
        std::function<void(const Endpoint& to, proto::ByteView datagram)> send;
        // The mapped address, or nullopt when a mapping that was offered is gone.
        std::function<void(const std::optional<Endpoint>& external, TimePoint now)> mapped;
    };

    PortMapper(NodeContext& ctx, PortMappingConfig config, Hooks hooks);
    ~PortMapper();
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // Asks gateway for a mapping of internal port (client: this host's address toward it).
    void start(std::uint16_t port, const std::optional<asio::ip::address_v4>& gateway,
               const asio::ip::address& client, TimePoint now);
    // The datagrams that come from gateway:5351 belong here.
    bool isGateway(const Endpoint& from) const;
    void onDatagram(proto::ByteView datagram, TimePoint now);
    // The network says nothing listens at the gateway's port 5351 (an ICMP error): neither PCP
    // nor NAT-PMP is served there, so neither is waited for.
    void onUnreachable(TimePoint now);
    void onTimer(TimePoint now);
    std::optional<TimePoint> nextDeadline() const;
    // Deletes the mapping (PCP and NAT-PMP: lifetime 0, sent twice; UPnP: DeletePortMapping on
    // the worker, which the destructor waits for).
    void stop();

    MappingState state() const { return m_state; }
    // PCP or NAT-PMP is being asked for the first mapping (their answer is a round trip away).
    bool asking() const {
        return m_state == MappingState::AskingPcp || m_state == MappingState::AskingNatPmp;
    }
    TimePoint startedAt() const { return m_startedAt; }
    // The protocol that gave the mapping (None while there is none).
    MappingProtocol protocol() const;
    const std::optional<Endpoint>& external() const { return m_external; }

private:
    void setState(MappingState state, TimePoint now, const std::string& why = {});
    void ask(MappingProtocol protocol, TimePoint now); // the first request of a protocol
    void sendRequest(TimePoint now);                   // the current state's request
    void next(TimePoint now, const std::string& why);  // the next protocol after the current one
    void onPcp(const portmap::PcpMapResponse& r, TimePoint now);
    void onNatPmp(const portmap::NatPmpResponse& r, TimePoint now);
    void granted(MappingProtocol protocol, const Endpoint& external, std::uint32_t lifetime,
                 TimePoint now);
    void lost(TimePoint now, const std::string& why);
    void onDiscovered(UpnpOutcome outcome, TimePoint now);
    void onUpnpAdded(UpnpOutcome outcome, TimePoint now);
    void upnpAdd();
    void sendDeletes();
    std::string gatewayText() const;

    NodeContext& m_ctx;
    PortMappingConfig m_config;
    Hooks m_hooks;
    MappingState m_state = MappingState::Off;
    MappingProtocol m_granted = MappingProtocol::None; // whose mapping Mapped/Renewing holds
    std::uint16_t m_port = 0;
    TimePoint m_startedAt{};
    std::optional<asio::ip::address_v4> m_gateway;
    asio::ip::address m_client;
    portmap::Nonce m_nonce{};
    // The requests of the current state: when each went, and when they are given up.
    int m_sends = 0;
    TimePoint m_nextSend{};
    TimePoint m_giveUpAt{};
    // NAT-PMP's two answers.
    std::optional<asio::ip::address_v4> m_natPmpAddress;
    std::optional<std::pair<std::uint16_t, std::uint32_t>> m_natPmpPort; // port, lifetime
    std::optional<Endpoint> m_external;
    TimePoint m_renewAt{};
    TimePoint m_expiresAt{};
    bool m_restarted = false; // a lost mapping is looked for again once
    // UPnP: what discovery found; whether discovery has ended.
    std::optional<UpnpGateway> m_upnpGateway;
    std::string m_upnpProblem;
    bool m_upnpDiscovered = false;
    std::uint16_t m_upnpTriedPort = 0;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // the worker's posts check it
    std::unique_ptr<UpnpWorker> m_upnp;
};

} // namespace kw::node
