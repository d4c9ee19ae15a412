#include "nodelib/birthday.h"
#include "nodelib/path_limits.h"

#include <gtest/gtest.h>

#include <set>

namespace kw::node {
namespace {

using proto::NatBehaviour;
using proto::NatFiltering;
using proto::NatMapping;

TEST(Birthday, RolesFromBothNats) {
    const NatBehaviour edm{NatMapping::EndpointDependent, NatFiltering::AddressAndPortDependent};
    const NatBehaviour eim{NatMapping::EndpointIndependent, NatFiltering::AddressAndPortDependent};
    const NatBehaviour unknown{};
    const NatBehaviour none{NatMapping::None, NatFiltering::EndpointIndependent};
    struct Case {
        NatBehaviour own, peer;
        BirthdayRole role;
    };
    const Case cases[] = {
        {edm, eim, BirthdayRole::Opener},   {eim, edm, BirthdayRole::Prober},
        {edm, edm, BirthdayRole::None},     {eim, eim, BirthdayRole::None},
        {edm, unknown, BirthdayRole::None}, {unknown, edm, BirthdayRole::None},
        {none, edm, BirthdayRole::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(birthdayRole(c.own, c.peer), c.role)
            << proto::natMappingName(c.own.mapping) << " / "
            << proto::natMappingName(c.peer.mapping);
}

TEST(Birthday, ChanceOverTheRange) {
    EXPECT_NEAR(birthdayChancePercent(256, 256, 64512), 63.8, 0.1);
    EXPECT_NEAR(birthdayChancePercent(256, 1024, 64512), 98.3, 0.1);
    EXPECT_EQ(birthdayChancePercent(256, 1, 256), 100.0);
}

// The prober's ports: distinct, inside the range, at most the budget, at the budget's pace.
TEST(Birthday, ProbesAreDistinctAndPaced) {
    const TimePoint t0{std::chrono::seconds(100)};
    const Endpoint target(asio::ip::make_address("10.77.0.11"), 20203);
    for (const auto& [first, last, expected] :
         {std::tuple<std::uint16_t, std::uint16_t, std::size_t>{1024, 65535, path::kBirthdayProbes},
          {20000, 20511, 512}}) {
        Birthday b;
        b.probe(target, BirthdayConfig{true, first, last}, t0);
        std::set<std::uint16_t> seen;
        std::size_t total = 0;
        TimePoint now = t0;
        for (int tick = 0; tick < 5000 && b.nextProbe(); ++tick) {
            now = std::max(now, *b.nextProbe());
            auto due = b.dueProbes(now);
            ASSERT_FALSE(due.empty());
            // never ahead of the pace: probe i leaves at t0 + i / rate
            EXPECT_LE(total + due.size(), static_cast<std::size_t>(path::seconds(now - t0) *
                                                                   path::kBirthdayProbesPerSecond) +
                                              1);
            for (auto p : due) {
                EXPECT_GE(p, first);
                EXPECT_LE(p, last);
                seen.insert(p);
            }
            total += due.size();
        }
        EXPECT_EQ(total, expected);
        EXPECT_EQ(seen.size(), expected);
        EXPECT_FALSE(b.probesLeft());
        EXPECT_LT(now - t0, path::kBirthdayWindow);
    }
}

} // namespace
} // namespace kw::node
