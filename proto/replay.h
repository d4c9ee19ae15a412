// Anti-replay window for transport counters (RFC 6479 bitmap). A counter is accepted once, and
// only if it is newer than the highest seen or within the last kWindowSize counters of it.
//
// The ring's size is the owner's choice: a node's peer paths carry bursts that arrive out of
// order, so ReplayWindow keeps 1984 counters (WireGuard's window); the server's sessions carry
// a few control messages a second, for which CompactReplayWindow's 64 counters (IPsec's
// customary window, RFC 4303 section 3.4.3) are plenty, in 16 bytes of bits instead of 256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kw::proto {

template <std::size_t Blocks>
class BasicReplayWindow {
    static_assert(Blocks >= 2, "RFC 6479: one block beyond the window, at least one inside");

public:
    static constexpr std::uint64_t kBlockBits = 64;
    static constexpr std::uint64_t kBlocks = Blocks;
    static constexpr std::uint64_t kWindowSize = (kBlocks - 1) * kBlockBits;

    // Checks and, when fresh, records the counter. Call it only after the packet that carries
    // the counter has been authenticated.
    bool accept(std::uint64_t counter);
    // True when accept(counter) would succeed; records nothing.
    bool wouldAccept(std::uint64_t counter) const;
    void reset();

private:
    std::uint64_t m_last = 0; // highest counter accepted
    bool m_any = false;       // whether any counter was accepted yet
    std::array<std::uint64_t, Blocks> m_bits{};
};

using ReplayWindow = BasicReplayWindow<32>;       // 2048-bit ring, 1984 counters
using CompactReplayWindow = BasicReplayWindow<2>; // 128-bit ring, 64 counters

extern template class BasicReplayWindow<32>;
extern template class BasicReplayWindow<2>;

} // namespace kw::proto
