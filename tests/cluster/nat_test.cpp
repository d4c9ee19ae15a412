// NAT reports across members: the introduction between two members carries each session's
// NatReport, and each member sends its own session the peer's PeerNat just before the Intro,
// as one server does. Real kwserver members on a real NATS cluster, raw sessions.
#include "tests/cluster/cluster_test.h"
#include "tests/cluster/members.h"
#include "tests/unit/server/raw_client.h"

#include "proto/messages.h"

#include <gtest/gtest.h>

namespace kw::test {
namespace {

using namespace std::chrono_literals;
using proto::MessageType;

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// The PeerNat and the Intro that follows it (acknowledged), or nullopt.
std::optional<proto::PeerNat> peerNatThenIntro(RawSession& s) {
    auto first = s.receiveType(MessageType::PeerNat, 10s);
    proto::PeerNat nat;
    if (!first || !proto::decode(*first, nat)) return std::nullopt;
    auto next = s.receive(5s);
    proto::Intro intro;
    if (!next || !proto::decode(*next, intro) || intro.introId != nat.introId) return std::nullopt;
    s.send(proto::encode(proto::IntroAck{intro.introId}));
    return nat;
}

TEST(ClusterNat, EachSideHearsThePeersReportJustBeforeItsIntro) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 2);
    UdpSocket as, bs;
    auto alice = loggedIn(as, portOf(members.address(0)), "alice");
    auto bob = loggedIn(bs, portOf(members.address(1)), "bob");
    ASSERT_TRUE(alice && bob);
    const proto::NatBehaviour symmetric{proto::NatMapping::EndpointDependent,
                                        proto::NatFiltering::AddressAndPortDependent};
    const proto::NatBehaviour cone{proto::NatMapping::EndpointIndependent,
                                   proto::NatFiltering::AddressDependent};
    alice->send(proto::encode(proto::NatReport{symmetric}));
    bob->send(proto::encode(proto::NatReport{cone}));
    for (RawSession* s : {alice.get(), bob.get()}) {
        s->send(proto::encodeEmpty(MessageType::Keepalive));
        ASSERT_TRUE(s->receiveType(MessageType::KeepaliveAck, 5s));
    }
    alice->send(proto::encode(proto::Connect{"bob", true}));
    const auto toBob = peerNatThenIntro(*bob);
    ASSERT_TRUE(toBob) << members.allLogs();
    const auto toAlice = peerNatThenIntro(*alice);
    ASSERT_TRUE(toAlice) << members.allLogs();
    EXPECT_EQ(toBob->user, "alice");
    EXPECT_EQ(toBob->nat, symmetric);
    EXPECT_EQ(toAlice->user, "bob");
    EXPECT_EQ(toAlice->nat, cone);
    EXPECT_EQ(toAlice->introId, toBob->introId);
}

} // namespace
} // namespace kw::test
