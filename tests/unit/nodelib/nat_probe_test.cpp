// The NAT probe: the verdict for a pair, the classification of what the tests saw (tables), and
// the probe's exchange with a relay played by the test on an injected clock.
#include "fake_context.h"
#include "nodelib/nat_probe.h"
#include "proto/stun.h"

#include <gtest/gtest.h>

namespace {

using namespace kw::node;
using namespace kw::node::test;
using namespace std::chrono_literals;
namespace proto = kw::proto;
namespace stun = kw::proto::stun;
using proto::NatFiltering;
using proto::NatMapping;

// make_address throws on text that is not an address, so a typo in a test stops that test instead
// of yielding a wrong endpoint. IPv4 and IPv6 text both work.
Endpoint ep(const char* ip, unsigned short port) {
    return Endpoint(asio::ip::make_address(ip), port);
}

// ---- the verdict ----------------------------------------------------------------------------

struct VerdictCase {
    NatMapping ownMapping;
    NatFiltering ownFiltering;
    NatMapping peerMapping;
    NatFiltering peerFiltering;
    bool cannotWork;
};

// The rows pin one rule: a direct pair is hopeless when one mapping is endpoint dependent and the
// other side either is dependent too or filters by address and port. An unknown mapping on either
// side gives false, so missing knowledge does not rule out a direct path. An unknown filter
// matters only when the other mapping leaves room for doubt: two dependent mappings give true
// without it.
TEST(NatVerdict, DirectCannotWorkOnlyForADependentMappingAgainstOneThatCannotBeReached) {
    using M = NatMapping;
    using F = NatFiltering;
    const VerdictCase cases[] = {
        {M::EndpointDependent, F::Unknown, M::EndpointDependent, F::Unknown, true},
        {M::EndpointDependent, F::Unknown, M::EndpointIndependent, F::AddressAndPortDependent,
         true},
        {M::EndpointIndependent, F::AddressAndPortDependent, M::EndpointDependent, F::Unknown,
         true},
        {M::None, F::AddressAndPortDependent, M::EndpointDependent, F::Unknown, true},
        // the dependent side's new port comes from the address that the other side sent to
        {M::EndpointDependent, F::Unknown, M::EndpointIndependent, F::AddressDependent, false},
        {M::EndpointDependent, F::Unknown, M::EndpointIndependent, F::EndpointIndependent, false},
        {M::EndpointDependent, F::Unknown, M::None, F::EndpointIndependent, false},
        {M::EndpointDependent, F::AddressAndPortDependent, M::EndpointIndependent, F::Unknown,
         false},
        {M::EndpointIndependent, F::AddressAndPortDependent, M::EndpointIndependent,
         F::AddressAndPortDependent, false},
        {M::Unknown, F::Unknown, M::EndpointDependent, F::AddressAndPortDependent, false},
        {M::EndpointDependent, F::AddressAndPortDependent, M::Unknown, F::Unknown, false},
    };
    for (const auto& c : cases) {
        const proto::NatBehaviour own{c.ownMapping, c.ownFiltering};
        const proto::NatBehaviour peer{c.peerMapping, c.peerFiltering};
        EXPECT_EQ(directCannotWork(own, peer), c.cannotWork)
            << proto::natMappingName(c.ownMapping) << "/" << proto::natFilteringName(c.ownFiltering)
            << " to " << proto::natMappingName(c.peerMapping) << "/"
            << proto::natFilteringName(c.peerFiltering);
        // The verdict must not depend on which side computes it, so each row is also run with the
        // sides swapped.
        EXPECT_EQ(directCannotWork(peer, own), c.cannotWork) << "either way round";
    }
}

// ---- the classification ---------------------------------------------------------------------

struct SeenCase {
    const char* name;
    const char* server;
    // The address from which the server saw this node's packets. It is paired with server, as
    // relaySees is with relay and otherSees with other.
    const char* serverSees;
    const char* relay;
    const char* relaySees;
    const char* other;     // "" none
    const char* otherSees; // "" none
    // Three states: empty means the filtering test was not made, false that it was made and
    // nothing came back, true that an answer arrived.
    std::optional<bool> changedPort, changedAddress;
    NatMapping mapping;
    NatFiltering filtering;
};

// Turns a table cell into an observation. Null and empty text both mean that nothing was seen,
// which classification must tell apart from a seen address.
std::optional<Endpoint> maybe(const char* text) {
    if (!text || !*text) return std::nullopt;
    return parseEndpoint(text);
}

// A different port is proof even on one host: 4000 at the server and 4001 at the relay is endpoint
// dependent. Equal ports prove independence only across two hosts, since a NAT that maps per
// destination address would look the same toward two ports of one host. In the IPv6 row the two
// views are of different families and cannot be compared, so the mapping stays unknown.
TEST(NatClassify, WhatTheTestsSawNamesTheMappingAndTheFilter) {
    using M = NatMapping;
    using F = NatFiltering;
    const std::optional<bool> no = false, yes = true, notAsked;
    const SeenCase cases[] = {
        {"relay silent", "192.0.2.1:7781", "203.0.113.5:4000", "192.0.2.1:443", "", "", "",
         notAsked, notAsked, M::Unknown, F::Unknown},
        {"own address", "192.0.2.1:7781", "10.1.0.2:4000", "192.0.2.9:443", "10.1.0.2:4000", "", "",
         notAsked, notAsked, M::None, F::Unknown},
        {"other port of one host", "192.0.2.1:7781", "203.0.113.5:4000", "192.0.2.1:443",
         "203.0.113.5:4001", "", "", notAsked, notAsked, M::EndpointDependent, F::Unknown},
        {"same mapping, one host", "192.0.2.1:7781", "203.0.113.5:4000", "192.0.2.1:443",
         "203.0.113.5:4000", "", "", notAsked, notAsked, M::Unknown, F::Unknown},
        {"same mapping, two hosts", "192.0.2.1:7781", "203.0.113.5:4000", "192.0.2.9:443",
         "203.0.113.5:4000", "", "", notAsked, notAsked, M::EndpointIndependent, F::Unknown},
        {"other address agrees", "192.0.2.1:7781", "203.0.113.5:4000", "192.0.2.1:443",
         "203.0.113.5:4000", "192.0.2.2:444", "203.0.113.5:4000", no, no, M::EndpointIndependent,
         F::AddressAndPortDependent},
        {"other address differs", "192.0.2.1:7781", "203.0.113.5:4000", "192.0.2.1:443",
         "203.0.113.5:4000", "192.0.2.2:444", "203.0.113.5:4002", no, no, M::EndpointDependent,
         F::AddressAndPortDependent},
        {"port filter open", "192.0.2.1:7781", "203.0.113.5:4000", "192.0.2.1:443",
         "203.0.113.5:4000", "192.0.2.2:444", "203.0.113.5:4000", yes, no, M::EndpointIndependent,
         F::AddressDependent},
        {"no filter", "192.0.2.1:7781", "203.0.113.5:4000", "192.0.2.1:443", "203.0.113.5:4000",
         "192.0.2.2:444", "203.0.113.5:4000", yes, yes, M::EndpointIndependent,
         F::EndpointIndependent},
        {"server over IPv6", "[2001:db8::1]:7781", "[2001:db8::5]:4000", "192.0.2.1:443",
         "203.0.113.5:4000", "", "", notAsked, notAsked, M::Unknown, F::Unknown},
    };
    for (const auto& c : cases) {
        NatObservations s;
        s.server = maybe(c.server);
        s.serverSees = maybe(c.serverSees);
        s.relay = maybe(c.relay);
        s.relaySees = maybe(c.relaySees);
        s.other = maybe(c.other);
        s.otherSees = maybe(c.otherSees);
        s.changedPortAnswered = c.changedPort;
        s.changedAddressAnswered = c.changedAddress;
        s.localAddresses = {asio::ip::make_address("10.1.0.2")};
        s.localPort = 4000;
        EXPECT_EQ(classifyMapping(s), c.mapping) << c.name;
        EXPECT_EQ(classifyFiltering(s), c.filtering) << c.name;
    }
}

// ---- the exchange ---------------------------------------------------------------------------

stun::Address stunAddress(const Endpoint& e) {
    stun::Address a;
    // IPv4 only: to_v4 throws for an IPv6 endpoint.
    const auto b = e.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
    a.port = e.port();
    return a;
}

// The relay's Binding answer to a request the probe sent: the mapped address, and its other
// address when it runs RFC 5780.
proto::Bytes answer(const Sent& request, const Endpoint& mapped,
                    std::optional<Endpoint> other = std::nullopt) {
    auto req = stun::decode(request.datagram);
    EXPECT_TRUE(req);
    stun::Message m;
    m.method = stun::Method::Binding;
    m.cls = stun::Class::Success;
    // STUN pairs an answer with its request by this id. Passing sent[1] or sent[2] to this helper
    // therefore decides which of the probe's outstanding requests is answered.
    m.id = req->id;
    m.addXorAddress(stun::attr::XorMappedAddress, stunAddress(mapped));
    if (other) {
        // The attribute is built by hand because its address is sent plain, unlike the XORed
        // mapped address above. The port goes high byte first: 444 becomes 0x01, 0xbc.
        const auto b = other->address().to_v4().to_bytes();
        proto::Bytes v{0,
                       1,
                       static_cast<std::uint8_t>(other->port() >> 8),
                       static_cast<std::uint8_t>(other->port() & 0xff),
                       b[0],
                       b[1],
                       b[2],
                       b[3]};
        m.addBytes(0x802C, v);
    }
    return stun::encode(m);
}

// Empty both for a datagram that does not decode and for a request without the attribute. A set
// value tells which change was asked for: 0x02 the port alone, 0x06 address and port.
std::optional<std::uint32_t> changeRequest(const Sent& s) {
    auto m = stun::decode(s.datagram);
    return m ? m->u32(0x0003) : std::nullopt;
}

// The order of the members matters: probe is built from ctx and its callback writes to told, so
// both come first. The callback captures this, so a harness must stay where it was built.
struct ProbeHarness {
    FakeContext ctx;
    std::vector<proto::NatBehaviour> told;
    NatProbe probe{ctx, HostPort{"192.0.2.1", 443, false},
                   NatProbe::Events{
                       [this](const proto::NatBehaviour& b, TimePoint) { told.push_back(b); }}};
    TimePoint t0 = TimePoint{} + 100s;
    DeadlineClock clock;
    void start(TimePoint at) {
        probe.start(ep("192.0.2.1", 7781), ep("203.0.113.5", 4000), {}, 4000, at);
        clock.at(at);
    }
    void deliver(const proto::Bytes& d, const Endpoint& from, TimePoint at) {
        // ASSERT_TRUE returns from deliver alone. The calling test is marked as failed but runs
        // on.
        ASSERT_TRUE(probe.claims(d));
        clock.at(at);
        probe.onDatagram(d, from, at);
    }
};

// Follows one probe through its whole order: plain request, filtering tests, request to the other
// address, report. The order is the point, because sending to the other address earlier would open
// the NAT's filter for it and spoil the 0x06 test.
TEST(NatProbe, FilteringTestsFirstThenTheOtherAddressThenOneReport) {
    ProbeHarness h;
    const Endpoint relay = ep("192.0.2.1", 443), other = ep("192.0.2.2", 444);
    const Endpoint mapped = ep("203.0.113.5", 4000);
    h.start(h.t0);
    ASSERT_EQ(h.ctx.sent.size(), 1u);
    EXPECT_EQ(h.ctx.sent[0].to, relay);
    EXPECT_FALSE(changeRequest(h.ctx.sent[0]));

    // Answered after 10 ms: the two CHANGE-REQUESTs go out, and nothing toward the other
    // address yet (its flow would let their answers in).
    h.deliver(answer(h.ctx.sent[0], mapped, other), relay, h.t0 + 10ms);
    // Both filtering requests leave while the first answer is being handled, without waiting for a
    // timer.
    ASSERT_EQ(h.ctx.sent.size(), 3u);
    EXPECT_EQ(h.ctx.sent[1].to, relay);
    EXPECT_EQ(changeRequest(h.ctx.sent[1]), 0x02u);
    EXPECT_EQ(changeRequest(h.ctx.sent[2]), 0x06u);
    EXPECT_TRUE(h.told.empty()) << "the same mapping toward two ports of one host says little";

    // Only the port change is answered, from the relay's other port; the other one is
    // resent 20 ms apart, doubling, until 60 ms (4 round trips, at least 60 ms) have passed.
    h.deliver(answer(h.ctx.sent[1], mapped), ep("192.0.2.1", 444), h.t0 + 12ms);
    // The round trip was 10 ms, and four of them are 40 ms, so the 60 ms minimum applies and the
    // tests run from 10 to 70 ms. The resend comes at 10 + 20 = 30 ms; the next, 40 ms later,
    // would fall on 70 ms, when the tests are over.
    h.clock.runUntil(h.probe, h.t0 + 69ms);
    ASSERT_EQ(h.ctx.sent.size(), 4u) << "one resend, at 30 ms";
    EXPECT_EQ(changeRequest(h.ctx.sent[3]), 0x06u);
    h.clock.runUntil(h.probe, h.t0 + 70ms);
    EXPECT_EQ(h.clock.fired, (std::vector<TimePoint>{h.t0 + 30ms, h.t0 + 70ms}));
    ASSERT_EQ(h.ctx.sent.size(), 5u);
    const Sent& toOther = h.ctx.sent.back();
    EXPECT_EQ(toOther.to, other) << "after the filtering tests ended at 70 ms";
    EXPECT_FALSE(changeRequest(toOther));
    h.deliver(answer(toOther, mapped), other, h.t0 + 75ms);
    ASSERT_EQ(h.told.size(), 1u);
    // The same mapping seen from a second host makes it endpoint independent. The port change was
    // answered and the address change was not, so the filter goes by address.
    EXPECT_EQ(h.told[0], (proto::NatBehaviour{NatMapping::EndpointIndependent,
                                              NatFiltering::AddressDependent}));
    EXPECT_FALSE(h.probe.nextDeadline()) << "nothing more to do";
    // Taken from the first exchange, 0 to 10 ms. The later answers, after 2 and 5 ms, leave it
    // unchanged.
    EXPECT_EQ(h.probe.relayRtt(), 10ms);

    // The next login sees the same mapping: the result stands and is told again.
    h.ctx.sent.clear();
    h.start(h.t0 + 10s);
    EXPECT_TRUE(h.ctx.sent.empty());
    EXPECT_EQ(h.told.size(), 2u);
}

// Each scene takes a fresh harness, since a probe keeps its result from one start to the next.
TEST(NatProbe, ADifferentMappingIsToldAtOnceAndASilentRelayIsGivenUp) {
    {
        ProbeHarness h;
        h.start(h.t0);
        h.deliver(answer(h.ctx.sent[0], ep("203.0.113.5", 4001)), ep("192.0.2.1", 443), h.t0 + 1ms);
        ASSERT_EQ(h.told.size(), 1u);
        EXPECT_EQ(h.told[0].mapping, NatMapping::EndpointDependent);
    }
    {
        // An other address on loopback (or a link-local one) is not sent to on the relay's word.
        ProbeHarness h;
        h.start(h.t0);
        h.deliver(answer(h.ctx.sent[0], ep("203.0.113.5", 4000), ep("127.0.0.1", 444)),
                  ep("192.0.2.1", 443), h.t0 + 1ms);
        // Still only the first request: without a usable other address the filtering requests are
        // not sent either.
        EXPECT_EQ(h.ctx.sent.size(), 1u);
        ASSERT_EQ(h.told.size(), 1u);
        EXPECT_EQ(h.told[0], proto::NatBehaviour{}) << "one host, no other address: unknown";
    }
    ProbeHarness h;
    h.start(h.t0);
    // Runs far past the point of giving up, so the count below also shows that nothing is sent
    // later.
    h.clock.runUntil(h.probe, h.t0 + 10s);
    // 0, 100, 300, 700 ms, then given up at 1.5 s
    EXPECT_EQ(h.ctx.sent.size(), 4u);
    // The waits double, 100, 200, 400 and 800 ms, and the last one ends at 700 + 800 = 1500 ms.
    EXPECT_EQ(h.clock.fired.back(), h.t0 + 1500ms);
    ASSERT_EQ(h.told.size(), 1u);
    // Silence is reported too, once and as unknown, so whoever waits for a result gets one.
    EXPECT_EQ(h.told[0], proto::NatBehaviour{});
    EXPECT_FALSE(h.probe.nextDeadline());
}

} // namespace
