// The choice of where a node logs in again by itself: members before the front before the
// server that went silent, spread over the members by each node's own order, and a backoff
// per target.
#include "nodelib/server_targets.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using namespace kw::node;
using namespace std::chrono_literals;
namespace proto = kw::proto;

proto::HostPort at(const char* host, std::uint16_t port) { return {host, port, false}; }

// All bytes of the digest equal b, so key(0x22) can be told apart from the key(2) that members()
// gives to the second entry.
proto::Digest key(std::uint8_t b) {
    proto::Digest d{};
    d.fill(b);
    return d;
}

std::vector<proto::ListedMember> members(int n) {
    std::vector<proto::ListedMember> out;
    for (int i = 1; i <= n; ++i)
        out.push_back({"m" + std::to_string(i), "10.0.0." + std::to_string(i) + ":7781",
                       key(static_cast<std::uint8_t>(i))});
    return out;
}

const TimePoint kNow = TimePoint{} + 100s;

TEST(ServerTargets, TheOrderIsMembersThenTheFrontThenTheOneLost) {
    ServerTargets t(at("10.0.0.1", 7781), 42);
    t.setConfiguredKey(key(1));
    t.setOrigin(at("10.0.0.9", 7780), key(9));
    // The list names the configured server itself (skipped) and an unparsable address.
    auto list = members(3);
    list.push_back({"bad", "no port", key(7)});
    // Of the four entries, m1 is the configured server and the last one has no port, which leaves
    // two that count.
    EXPECT_EQ(t.learn(list, ServerTargets::kConfigured), 2u);
    ASSERT_EQ(t.size(), 4u); // configured, front, m2, m3
    std::vector<std::string> order;
    TimePoint now = kNow;
    std::size_t lost = ServerTargets::kConfigured;
    for (int k = 0; k < 4; ++k) {
        auto next = t.next(lost, now);
        ASSERT_TRUE(next) << k;
        order.push_back(t.at(*next).address.text());
        // Time stands still in this loop. The reported failure puts the chosen target into its
        // backoff, and that is what moves the next call on to another one.
        t.failed(*next, now);
        lost = *next;
    }
    ASSERT_EQ(order.size(), 4u);
    // Compared as a set, because the seed decides which of the two members comes first.
    EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 2),
              (std::set<std::string>{"10.0.0.2:7781", "10.0.0.3:7781"}));
    EXPECT_EQ(order[2], "10.0.0.9:7780");
    EXPECT_EQ(order[3], "10.0.0.1:7781");
    EXPECT_FALSE(t.next(lost, now)) << "every one waits out its failure";
    // All four failed at the same instant and for the first time, so the earliest retry is one
    // first backoff away.
    EXPECT_EQ(t.retryAt(), now + 1s);
}

TEST(ServerTargets, NodesSpreadOverTheMembersAndATargetWithoutAKeyIsNeverTaken) {
    std::map<std::string, int> first;
    // Three candidates remain beside the configured server, so an even spread gives each about 100
    // of the 300 seeds; the floor of 60 leaves room for chance.
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        ServerTargets t(at("10.0.0.1", 7781), seed);
        t.setConfiguredKey(key(1));
        t.learn(members(4), ServerTargets::kConfigured);
        ++first[t.at(*t.next(ServerTargets::kConfigured, kNow)).address.text()];
    }
    ASSERT_EQ(first.size(), 3u);
    for (const auto& [address, n] : first) EXPECT_GE(n, 60) << address;

    ServerTargets t(at("10.0.0.1", 7781), 7); // before any login: no key, no member
    EXPECT_FALSE(t.hasOtherThan(ServerTargets::kConfigured));
    // The configured server is offered even without a key and even as the one just lost, since
    // nothing else is left to try.
    EXPECT_EQ(t.next(ServerTargets::kConfigured, kNow), ServerTargets::kConfigured);
}

TEST(ServerTargets, ABackoffDoublesPerTargetUpToTenSecondsAndAnAnswerEndsIt) {
    ServerTargets t(at("10.0.0.1", 7781), 1);
    const std::vector<Duration> expected{1s, 2s, 4s, 8s, 10s, 10s};
    for (Duration wait : expected) {
        // Each failure is reported at the same kNow, so the wait depends on the number of failures
        // in a row and not on the time between them. The fifth would double 8 s to 16 s and is
        // held at 10 s.
        t.failed(ServerTargets::kConfigured, kNow);
        EXPECT_EQ(t.retryAt(), kNow + wait);
        // The end of the wait is inclusive: 1 ms earlier there is no target, at the exact moment
        // there is one.
        EXPECT_FALSE(t.next(ServerTargets::kConfigured, kNow + wait - 1ms));
        EXPECT_TRUE(t.next(ServerTargets::kConfigured, kNow + wait));
    }
    t.answered(ServerTargets::kConfigured);
    t.failed(ServerTargets::kConfigured, kNow);
    EXPECT_EQ(t.retryAt(), kNow + 1s);
}

TEST(ServerTargets, ALaterListUpdatesAKnownAddressAndTheTableIsBounded) {
    ServerTargets t(at("10.0.0.1", 7781), 1);
    t.setConfiguredKey(key(1));
    t.learn(members(3), ServerTargets::kConfigured);
    auto again = members(3);
    again[1].key = key(0x22);
    again[0].key = key(0x11); // the configured server keeps the key it proved
    t.learn(again, ServerTargets::kConfigured);
    // Still the configured server, m2 and m3: a known address is updated in place and takes no
    // second entry.
    EXPECT_EQ(t.size(), 3u);
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t.at(i).address.text() == "10.0.0.2:7781") {
            EXPECT_EQ(*t.at(i).key, key(0x22));
        }
        if (i == ServerTargets::kConfigured) {
            EXPECT_EQ(*t.at(i).key, key(1));
        }
    }
    std::vector<proto::ListedMember> many;
    for (int round = 0; round < 3; ++round)
        for (const auto& m : members(8)) {
            auto copy = m;
            copy.address = "10.1." + std::to_string(round) + "." + copy.address.substr(7);
            many.push_back(copy);
        }
    for (std::size_t i = 0; i < many.size(); i += 8)
        t.learn({many.begin() + i, many.begin() + i + 8}, ServerTargets::kConfigured);
    // The 3 known targets and 24 new ones make 27, so this check can only reach the limit while
    // kMaxTargets is 27 or less.
    EXPECT_EQ(t.size(), failover::kMaxTargets);
}

} // namespace
