// The limits of one server on signalling hold for pairs whose sessions live on two members:
// real kwserver members on a real NATS cluster, raw sessions that send what an attacker sends.
#include "tests/cluster/cluster_test.h"
#include "tests/cluster/members.h"
#include "tests/unit/server/raw_client.h"

#include "proto/messages.h"
#include "server/cluster/subjects.h"
#include "server/presence.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace kw::test {
namespace {

using namespace std::chrono_literals;
using proto::MessageType;

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

std::string hex64(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Everything that was sent before the keepalive has been read by the member.
void settled(RawSession& s) {
    s.send(proto::encodeEmpty(MessageType::Keepalive));
    ASSERT_TRUE(s.receiveType(MessageType::KeepaliveAck, 5s));
}

// The first Intro that arrives, acknowledged so that it is not resent.
std::optional<proto::Intro> firstIntro(RawSession& s) {
    auto payload = s.receiveType(MessageType::Intro, 10s);
    proto::Intro intro;
    if (!payload || !proto::decode(*payload, intro)) return std::nullopt;
    s.send(proto::encode(proto::IntroAck{intro.introId}));
    return intro;
}

// The PeerCandidates that arrive before the next CandidateAck (which the test sends last: the
// bus keeps one sender's messages in order); nullopt when that never comes.
std::optional<std::vector<proto::PeerCandidates>> candidatesUntilAck(RawSession& s) {
    std::vector<proto::PeerCandidates> out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto payload = s.receive(1s);
        if (!payload) continue;
        if (proto::messageType(*payload) == MessageType::CandidateAck) return out;
        proto::PeerCandidates m;
        if (proto::decode(*payload, m)) out.push_back(std::move(m));
    }
    return std::nullopt;
}

// A stranger on m1 floods its victim on m2 with CandidateOffers for made-up ids and for their
// live introduction: eight of the live ones reach it. Offers that another member (here a forged
// one with the member credential) sends past that are dropped by the victim's member, counted.
TEST(ClusterLimits, CandidateOffersAcrossMembersOnlyForTheLiveIntroductionAtMostEight) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 2);
    UdpSocket es, vs;
    auto eve = loggedIn(es, portOf(members.address(0)), "eve");
    auto vic = loggedIn(vs, portOf(members.address(1)), "vic");
    ASSERT_TRUE(eve && vic);
    eve->send(proto::encode(proto::Connect{"vic", true}));
    const auto toEve = firstIntro(*eve);
    ASSERT_TRUE(toEve) << members.allLogs();
    const auto toVic = firstIntro(*vic);
    ASSERT_TRUE(toVic) << members.allLogs();
    ASSERT_EQ(toEve->introId, toVic->introId);
    const std::uint64_t live = toEve->introId;

    for (int i = 0; i < 200; ++i) {
        const std::uint64_t id = i % 2 ? live : 0x5eed0000u + i;
        eve->send(proto::encode(
            proto::CandidateOffer{id, "vic", {"198.51.100.9:" + std::to_string(1000 + i)}}));
    }
    eve->send(proto::encode(proto::CandidateAck{live, "vic"}));
    auto forwarded = candidatesUntilAck(*vic);
    ASSERT_TRUE(forwarded) << members.allLogs();
    EXPECT_EQ(forwarded->size(), server::kMaxOffersPerIntro);
    std::size_t other = 0; // for another id than the live one, or from another user
    for (const auto& m : *forwarded) other += m.introId != live || m.user != "eve";
    EXPECT_EQ(other, 0u) << "only the pair's live introduction";

    // What a member lets through is checked again where the victim is: 16 made-up ids and 4
    // more for the live one, then an ack that still passes.
    asio::io_context io;
    auto bus = memberBus(io, nats);
    const std::string subject = server::cluster::directedSubject(server::cluster::kCandidatesKind,
                                                                 ClusterMembers::name(1),
                                                                 ClusterMembers::name(0));
    const std::string who = " sender=657665 to=766963"; // "eve", "vic"
    for (int i = 0; i < 20; ++i) {
        const std::uint64_t id = i < 16 ? 0x5eed1000u + i : live;
        ASSERT_TRUE(bus->publish(subject, "v=1 from=m1 kind=offer intro=" + hex64(id) + who +
                                              " endpoints=198.51.100.7:" + std::to_string(i + 1)));
    }
    ASSERT_TRUE(bus->publish(subject, "v=1 from=m1 kind=ack intro=" + hex64(live) + who));
    ASSERT_TRUE(bus->flush(2s));
    forwarded = candidatesUntilAck(*vic);
    ASSERT_TRUE(forwarded) << members.log(1);
    EXPECT_TRUE(forwarded->empty()) << forwarded->size() << " forged offers reached vic";
    EXPECT_TRUE(members.waitForLog(1, "dropped a candidate offer", 5s)) << members.log(1);
    EXPECT_TRUE(members.waitForLog(1, "limit (16 so far)", 5s)) << members.log(1);
}

// Anonymous strangers on m1 ask for vic on m2: vic receives the introductions of its budget
// for anonymous strangers (plus what it refilled meanwhile), and a user it watches still gets
// through after them.
TEST(ClusterLimits, StrangersIntroductionsAcrossMembersAreBoundedPerReceivingSession) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster nats(3);
    ClusterMembers members(nats, 2);
    const int m1 = portOf(members.address(0));
    UdpSocket vs;
    auto vic = loggedIn(vs, portOf(members.address(1)), "vic");
    ASSERT_TRUE(vic);
    vic->send(proto::encode(proto::Connect{"friend", false}));
    settled(*vic);

    const int strangers = 16;
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::vector<std::unique_ptr<RawSession>> sessions;
    for (int i = 0; i < strangers; ++i) {
        sockets.push_back(std::make_unique<UdpSocket>());
        sessions.push_back(loggedIn(*sockets.back(), m1, "stranger" + std::to_string(i)));
        ASSERT_TRUE(sessions.back());
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& s : sessions) {
        s->send(proto::encode(proto::Connect{"vic", true}));
        settled(*s);
    }
    UdpSocket fs;
    auto peer = loggedIn(fs, m1, "friend");
    ASSERT_TRUE(peer);
    peer->send(proto::encode(proto::Connect{"vic", true}));

    std::set<std::string> from; // the strangers vic was introduced to
    bool friendCame = false;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!friendCame && std::chrono::steady_clock::now() < deadline) {
        auto payload = vic->receive(1s);
        proto::Intro intro;
        if (!payload || !proto::decode(*payload, intro)) continue;
        vic->send(proto::encode(proto::IntroAck{intro.introId}));
        if (intro.user == "friend")
            friendCame = true;
        else
            from.insert(intro.user);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(friendCame) << members.allLogs();
    // The budget refills one every 2 s while the test runs.
    const auto allowed = static_cast<std::size_t>(server::kStrangerIntroBurst) + 1 +
                         static_cast<std::size_t>(elapsed / server::kStrangerIntroRefill);
    EXPECT_GE(from.size(), static_cast<std::size_t>(server::kStrangerIntroBurst));
    EXPECT_LE(from.size(), allowed) << "of " << strangers << " strangers";
    EXPECT_LT(from.size(), static_cast<std::size_t>(strangers));
    EXPECT_TRUE(members.waitForLog(1, "its budget for strangers is spent", 5s)) << members.log(1);
}

} // namespace
} // namespace kw::test
