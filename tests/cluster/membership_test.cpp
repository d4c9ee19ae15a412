// Membership over a real NATS cluster: members on different NATS nodes find each other, a
// member that stops heartbeating is declared down within the stated bound (and not before it
// missed its beats), a goodbye removes it at once, a restart is told apart, and a front picks
// the least loaded live member.
#include "tests/cluster/cluster_test.h"

#include "server/cluster/membership.h"

namespace kw::test {
namespace {

using namespace std::chrono_literals;
using server::cluster::MemberEvent;
using server::cluster::Membership;
using server::cluster::MembershipOptions;

constexpr auto kInterval = 200ms;
constexpr int kMissed = 3;
// The documented bound: missed x interval, checked every interval / 4.
constexpr auto kBound = kInterval * kMissed + kInterval / 4;
// What the bus and a busy test machine may add to it.
constexpr auto kSlack = 400ms;

struct Recorded {
    MemberEvent event;
    std::chrono::steady_clock::time_point at;
};

class MembershipTest : public ::testing::Test {
protected:
    void SetUp() override {
        KW_NEEDS_NATS_SERVER();
        m_cluster = std::make_unique<NatsCluster>(3);
    }
    // A member named `name` on NATS node `node`, with a fixed session count.
    Membership& add(const std::string& name, int node, std::uint32_t sessions,
                    std::uint32_t capacity = 100) {
        m_buses.push_back(connectBus(m_io, *m_cluster, {m_cluster->url(node)}, name));
        EXPECT_TRUE(m_buses.back());
        MembershipOptions options;
        options.name = name;
        options.address = "127.0.0.1:" + std::to_string(7800 + m_members.size());
        options.capacity = capacity;
        options.interval = kInterval;
        options.missedHeartbeats = kMissed;
        options.publicKey = keyOf(m_members.size());
        const std::size_t index = m_members.size();
        m_events.emplace_back();
        m_members.push_back(std::make_unique<Membership>(
            m_io, *m_buses.back(), options, [sessions] { return sessions; },
            [this, index](const MemberEvent& e) {
                m_events[index].push_back({e, std::chrono::steady_clock::now()});
            }));
        std::string error;
        EXPECT_TRUE(m_members.back()->start(error)) << error;
        return *m_members.back();
    }
    static std::string keyOf(std::size_t index) {
        return "04" + std::string(128, static_cast<char>('a' + index % 6));
    }
    bool allSee(std::size_t count) {
        return runUntil(m_io, [&] {
            for (const auto& m : m_members)
                if (m && m->table().size() != count) return false;
            return true;
        });
    }
    const Recorded* find(std::size_t observer, MemberEvent::Kind kind, const std::string& name) {
        for (const auto& r : m_events[observer])
            if (r.event.kind == kind && r.event.name == name) return &r;
        return nullptr;
    }

    asio::io_context m_io;
    std::unique_ptr<NatsCluster> m_cluster;
    std::vector<std::unique_ptr<server::cluster::Bus>> m_buses;
    std::vector<std::unique_ptr<Membership>> m_members;
    std::vector<std::vector<Recorded>> m_events;
};

TEST_F(MembershipTest, SilentMemberIsDeclaredDownWithinTheBound) {
    add("m1", 0, 0);
    add("m2", 1, 0);
    add("m3", 2, 0);
    ASSERT_TRUE(allSee(3));
    for (std::size_t i = 0; i < 3; ++i)
        for (const char* name : {"m1", "m2", "m3"})
            if (m_members[i]->table().find(name) == nullptr)
                ADD_FAILURE() << i << " lacks " << name;

    // m2 stops as a crashed process would: no goodbye.
    const auto silent = std::chrono::steady_clock::now();
    m_members[1]->stop(false);
    ASSERT_TRUE(runUntil(
        m_io,
        [&] {
            return find(0, MemberEvent::Kind::Down, "m2") && find(2, MemberEvent::Kind::Down, "m2");
        },
        5s));
    for (std::size_t observer : {0u, 2u}) {
        const auto took = find(observer, MemberEvent::Kind::Down, "m2")->at - silent;
        // Its last beat went out at most one interval before it fell silent.
        EXPECT_GE(took, kInterval * (kMissed - 1)) << "declared down before it missed its beats";
        EXPECT_LE(took, kBound + kSlack) << "declared down too late";
        EXPECT_EQ(m_members[observer]->table().find("m2"), nullptr);
        EXPECT_EQ(find(observer, MemberEvent::Kind::Down, "m2")->event.silence,
                  kInterval * kMissed);
    }
    // The others are still alive to each other.
    EXPECT_EQ(find(0, MemberEvent::Kind::Down, "m3"), nullptr);
    EXPECT_NE(m_members[0]->table().find("m3"), nullptr);
}

TEST_F(MembershipTest, GoodbyeAndRestartAreToldApart) {
    add("m1", 0, 0);
    add("m2", 1, 0);
    ASSERT_TRUE(allSee(2));
    const auto stopped = std::chrono::steady_clock::now();
    m_members[1]->stop(true);
    ASSERT_TRUE(runUntil(
        m_io, [&] { return find(0, MemberEvent::Kind::Left, "m2"); }, 5s));
    EXPECT_LT(find(0, MemberEvent::Kind::Left, "m2")->at - stopped, kInterval * kMissed)
        << "the goodbye was not taken; the member only timed out";
    EXPECT_EQ(find(0, MemberEvent::Kind::Down, "m2"), nullptr);

    // m2 comes back as a new process, then restarts again without saying goodbye.
    m_members[1].reset();
    add("m2", 2, 0);
    auto ups = [&] {
        return std::count_if(m_events[0].begin(), m_events[0].end(), [](const Recorded& r) {
            return r.event.name == "m2" && r.event.kind == MemberEvent::Kind::Up;
        });
    };
    ASSERT_TRUE(runUntil(
        m_io, [&] { return ups() == 2; }, 5s))
        << "m2 did not come back";
    EXPECT_EQ(m_events[0].back().event.kind, MemberEvent::Kind::Up);
    m_members.back()->stop(false);
    m_members.back().reset();
    add("m2", 1, 0);
    ASSERT_TRUE(runUntil(
        m_io, [&] { return find(0, MemberEvent::Kind::Restarted, "m2"); }, 5s));
    EXPECT_EQ(find(0, MemberEvent::Kind::Down, "m2"), nullptr)
        << "a restart within the bound is a restart, not a death";
}

TEST_F(MembershipTest, FrontPicksTheLeastLoadedLiveMember) {
    Membership& front = add("front", 0, 0, 0);
    add("m1", 0, 40);
    add("m2", 1, 5);
    add("m3", 2, 20);
    ASSERT_TRUE(allSee(4));
    auto pick = front.pickLeastLoaded();
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->last.name, "m2");
    EXPECT_EQ(pick->last.address, "127.0.0.1:7802");
    EXPECT_EQ(pick->last.key, keyOf(2)) << "the member's public key did not travel";
    // Logins sent to m2 count against it until it reports again.
    for (int i = 0; i < 15; ++i) front.pickLeastLoaded();
    const auto next = front.pickLeastLoaded();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->last.name, "m3");
    // A dead member is never picked.
    m_members[2]->stop(false);
    m_members[3]->stop(false);
    ASSERT_TRUE(runUntil(
        m_io, [&] { return front.table().size() == 2; }, 5s));
    for (int i = 0; i < 5; ++i) {
        auto p = front.pickLeastLoaded();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->last.name, "m1");
    }
}

} // namespace
} // namespace kw::test
