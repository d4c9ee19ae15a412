#include "proto/replay.h"

#include <gtest/gtest.h>

#include <vector>

namespace kw::proto {
namespace {

// Every test runs on both rings: the node's 32 words and the server's 2, where the word
// boundaries and the ring's wrap-around come 16 times as often.
template <class Window>
class ReplayWindows : public ::testing::Test {
protected:
    static constexpr std::uint64_t W = Window::kWindowSize;
};
using Windows = ::testing::Types<ReplayWindow, CompactReplayWindow>;
TYPED_TEST_SUITE(ReplayWindows, Windows);

struct Step {
    std::uint64_t counter;
    bool accepted;
};

// The sequence of WireGuard's counter self-test (drivers/net/wireguard/selftest/counter.c),
// with its window size, minus the message-limit cases, which belong to Transport here.
std::vector<Step> wireGuardSequence(std::uint64_t W) {
    const std::uint64_t Lim = W + 1;
    return {
        {0, true},
        {1, true},
        {1, false},
        {9, true},
        {8, true},
        {7, true},
        {7, false},
        {Lim, true},
        {Lim - 1, true},
        {Lim - 1, false},
        {Lim - 2, true},
        {2, true},
        {2, false},
        {Lim + 16, true},
        {3, false}, // fell out of the window
        {Lim + 16, false},
        {Lim * 4, true}, // a jump: everything below the new window is gone
        {Lim * 4 - (Lim - 1), true},
        {10, false},
        {Lim * 4 - Lim, false}, // exactly one past the window's far edge
        {Lim * 4 - (Lim + 1), false},
        {Lim * 4 - (Lim - 2), true},
        {Lim * 4 + 1 - Lim, false}, // accepted a moment ago
        {0, false},
    };
}

TYPED_TEST(ReplayWindows, WireGuardSequence) {
    TypeParam w;
    const auto kWireGuardSequence = wireGuardSequence(TypeParam::kWindowSize);
    for (std::size_t i = 0; i < kWireGuardSequence.size(); ++i) {
        const auto& s = kWireGuardSequence[i];
        EXPECT_EQ(w.wouldAccept(s.counter), s.accepted) << "step " << i + 1;
        EXPECT_EQ(w.accept(s.counter), s.accepted) << "step " << i + 1;
    }
}

TYPED_TEST(ReplayWindows, WindowEdgesAfterEveryAlignment) {
    constexpr std::uint64_t W = TestFixture::W;
    // The highest counter at every bit position of a block, so that block boundaries of the
    // ring are crossed in every way.
    for (std::uint64_t top = W; top < W + 2 * TypeParam::kBlockBits; ++top) {
        TypeParam w;
        ASSERT_TRUE(w.accept(top));
        EXPECT_TRUE(w.accept(top - W)) << "oldest counter in the window, top " << top;
        if (top > W) {
            EXPECT_FALSE(w.accept(top - W - 1)) << "first counter outside, top " << top;
        }
        EXPECT_FALSE(w.accept(top - W));
        EXPECT_FALSE(w.accept(top));
    }
}

TYPED_TEST(ReplayWindows, EveryCounterOfAWindowExactlyOnceInAnyOrder) {
    constexpr std::uint64_t W = TestFixture::W;
    TypeParam w;
    // Newest first, then the rest in a scattered order: each is fresh once.
    const std::uint64_t base = 5000;
    ASSERT_TRUE(w.accept(base + W));
    std::vector<bool> seen(W, false);
    for (std::uint64_t i = 0; i < W; ++i) {
        const std::uint64_t k = (i * 997) % W; // 997 is prime: a permutation
        ASSERT_FALSE(seen[k]);
        seen[k] = true;
        EXPECT_TRUE(w.accept(base + k)) << k;
    }
    for (std::uint64_t k = 0; k <= W; ++k) EXPECT_FALSE(w.accept(base + k)) << k;
}

TYPED_TEST(ReplayWindows, LargeJumpForgetsOldBitsInTheRing) {
    TypeParam w;
    // The ring reuses its words: a bit left over from counter c must not reject c + 2048k.
    for (std::uint64_t c = 0; c < 64; ++c) ASSERT_TRUE(w.accept(c));
    const std::uint64_t ring = TypeParam::kBlocks * TypeParam::kBlockBits;
    ASSERT_TRUE(w.accept(10 * ring + 63));
    for (std::uint64_t c = 0; c < 63; ++c) EXPECT_TRUE(w.accept(10 * ring + c)) << c;
    // One block further: the words between are cleared too.
    ASSERT_TRUE(w.accept(10 * ring + 64 + 5));
    EXPECT_TRUE(w.accept(10 * ring + 64));
}

TYPED_TEST(ReplayWindows, FirstCounterMayBeAnyValue) {
    for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{12345}, ~std::uint64_t{0}}) {
        TypeParam w;
        EXPECT_TRUE(w.accept(first));
        EXPECT_FALSE(w.accept(first));
        if (first >= 1) {
            EXPECT_TRUE(w.accept(first - 1));
        }
    }
}

TYPED_TEST(ReplayWindows, WouldAcceptRecordsNothingAndResetForgets) {
    TypeParam w;
    EXPECT_TRUE(w.wouldAccept(3));
    EXPECT_TRUE(w.wouldAccept(3));
    EXPECT_TRUE(w.accept(3));
    EXPECT_FALSE(w.wouldAccept(3));
    w.reset();
    EXPECT_TRUE(w.accept(3));
    EXPECT_TRUE(w.accept(0)) << "after a reset nothing is remembered, not even the top";
}

} // namespace
} // namespace kw::proto
