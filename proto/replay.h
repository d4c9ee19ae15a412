// Anti-replay window for transport counters (RFC 6479 bitmap). A counter is accepted once, and
// only if it is newer than the highest seen or within the last kWindowSize counters of it.
#pragma once

#include <array>
#include <cstdint>

namespace kw::proto {

class ReplayWindow {
public:
    static constexpr std::uint64_t kBlockBits = 64;
    static constexpr std::uint64_t kBlocks = 32;                         // 2048-bit ring
    static constexpr std::uint64_t kWindowSize = (kBlocks - 1) * kBlockBits; // 1984 counters

    // Checks and, when fresh, records the counter. Call it only after the packet that carries
    // the counter has been authenticated.
    bool accept(std::uint64_t counter);
    // True when accept(counter) would succeed; records nothing.
    bool wouldAccept(std::uint64_t counter) const;
    void reset();

private:
    std::uint64_t m_last = 0;       // highest counter accepted
    bool m_any = false;             // whether any counter was accepted yet
    std::array<std::uint64_t, kBlocks> m_bits{};
};

} // namespace kw::proto
