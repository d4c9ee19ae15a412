// What this node's NAT does, measured as a netcheck does it: the address the connect server
// sees (the LoginResult's observedEndpoint) against the one that the relay reports in a STUN
// Binding response (XOR-MAPPED-ADDRESS) from another destination, and, where the relay runs
// the NAT behaviour discovery of RFC 5780 (it names an OTHER-ADDRESS), the mapping toward that
// other address and the filtering tests of RFC 5780 section 4.4 (CHANGE-REQUEST). The Binding
// needs no credentials, so the node knows its NAT right after its login, before the first
// introduction. Lives on the I/O thread; time is passed in.
//
// The verdict for a pair: direct cannot work when both map endpoint-dependently, or when one
// does and the other filters by address and port (docs/protocol.md 9.10).
#pragma once

#include "nodelib/net.h"
#include "nodelib/settings.h"
#include "proto/messages.h"
#include "proto/stun.h"

#include <asio/ip/address.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kw::node {

namespace nat {
using namespace std::chrono_literals;
// The first Binding: resent after kFirstGap, doubling (RFC 8489 section 6.2.1 with a shorter
// RTO, since a lost answer delays every introduction's verdict), given up after kGiveUp. The
// tests after it wait for no answer, so their end follows the relay's round trip: a slow link
// does not read as filtering, and a fast one does not wait for nothing.
inline constexpr Duration kFirstGap = 100ms;
inline constexpr Duration kGiveUp = 1500ms;
inline constexpr Duration kMinTestGap = 20ms;
inline constexpr Duration kMinTestWait = 60ms;
inline constexpr int kTestWaitRtts = 4;
} // namespace nat

// True when no direct pair can complete between two nodes with these NATs: each side's
// datagrams to the other leave from a mapping that the other side's NAT has not been opened
// for (RFC 4787 section 4 and 5).
bool directCannotWork(const proto::NatBehaviour& own, const proto::NatBehaviour& peer);

// What the tests saw; the classification is a pure function of it, so it is tested in tables.
struct NatObservations {
    std::optional<Endpoint> server;     // the connect server's address
    std::optional<Endpoint> serverSees; // where the server sees this node
    std::optional<Endpoint> relay;      // the relay's address (its primary one)
    std::optional<Endpoint> relaySees;  // XOR-MAPPED-ADDRESS from the relay
    std::optional<Endpoint> other;      // the relay's OTHER-ADDRESS (RFC 5780 section 7.4)
    std::optional<Endpoint> otherSees;  // XOR-MAPPED-ADDRESS from there
    // Answers to CHANGE-REQUEST: port only, and address and port; nullopt where not asked.
    std::optional<bool> changedPortAnswered;
    std::optional<bool> changedAddressAnswered;
    std::vector<asio::ip::address> localAddresses;
    std::uint16_t localPort = 0;
};
proto::NatMapping classifyMapping(const NatObservations& seen);
proto::NatFiltering classifyFiltering(const NatObservations& seen);

class NatProbe {
public:
    struct Events {
        // The behaviour changed (a first answer, the end of the tests, a new login's
        // measurement); called at most a few times per measurement.
        std::function<void(const proto::NatBehaviour&, TimePoint now)> measured;
    };

    // relay: where to send the Binding requests (RelayCfg's TURN server); none: the mapping
    // stays unknown.
    NatProbe(NodeContext& ctx, std::optional<HostPort> relay, Events events);
    ~NatProbe();
    NatProbe(const NatProbe&) = delete;
    NatProbe& operator=(const NatProbe&) = delete;

    // After each login: the server's address and where it sees this node. Measures again
    // when that address is new (a first login, a moved mapping); otherwise keeps the result.
    void start(const Endpoint& server, const std::optional<Endpoint>& serverSees,
               std::vector<asio::ip::address> localAddresses, std::uint16_t localPort,
               TimePoint now);

    // A STUN response to one of this probe's requests (by transaction id), from anywhere: the
    // CHANGE-REQUEST answers come from the relay's other port or address.
    bool claims(proto::ByteView datagram) const;
    void onDatagram(proto::ByteView datagram, const Endpoint& from, TimePoint now);

    void onTimer(TimePoint now);
    std::optional<TimePoint> nextDeadline() const;
    void stop();

    const proto::NatBehaviour& behaviour() const { return m_behaviour; }
    const NatObservations& observations() const { return m_seen; }
    bool running() const { return !m_requests.empty(); }
    // The relay's round trip to the first Binding answer, when there was one.
    std::optional<Duration> relayRtt() const { return m_relayRtt; }

private:
    enum class Test { Mapping, OtherMapping, ChangePort, ChangeAddress };
    struct Request {
        Test test;
        proto::stun::TransactionId id{};
        proto::Bytes datagram;
        Endpoint to;
        TimePoint firstSent{};
        TimePoint nextSend{};
        Duration gap{};
    };

    void measure(TimePoint now);
    void send(Test test, const Endpoint& to, std::uint32_t changeFlags, TimePoint now);
    void onMappingAnswer(const proto::stun::Message& m, TimePoint sent, TimePoint now);
    // The filtering tests are over (answered, or unanswered by their end): the mapping toward
    // the other address follows.
    void changeTestsOver(TimePoint now);
    Duration testWait() const;
    void finish(TimePoint now);
    void update(TimePoint now);

    NodeContext& m_ctx;
    const std::optional<HostPort> m_config;
    Events m_events;
    std::optional<Endpoint> m_relay; // resolved
    std::shared_ptr<bool> m_alive;   // for the resolver's answer
    bool m_resolving = false;
    NatObservations m_seen;
    std::vector<Request> m_requests;
    std::optional<TimePoint> m_testsEnd; // the tests after the first count as unanswered then
    bool m_otherSent = false;
    std::optional<TimePoint> m_givesUp; // the relay never answered the first Binding
    std::optional<Duration> m_relayRtt;
    proto::NatBehaviour m_behaviour;
    bool m_told = false;
};

} // namespace kw::node
