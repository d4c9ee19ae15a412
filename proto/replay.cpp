// RFC 6479 anti-replay: a ring of kBlocks 64-bit words. Moving the window forward clears whole
// words instead of shifting bits, so accept() costs O(1) except for large jumps, which clear at
// most the whole ring. The layout and the acceptance rule follow WireGuard's counter_validate.
#include "replay.h"

#include <algorithm>

namespace kw::proto {

namespace {
constexpr std::uint64_t kBlockShift = 6; // log2(kBlockBits)
}

template <std::size_t Blocks>
bool BasicReplayWindow<Blocks>::wouldAccept(std::uint64_t counter) const {
    if (!m_any || counter > m_last) return true;
    if (m_last - counter > kWindowSize) return false;
    const std::uint64_t block = (counter >> kBlockShift) % kBlocks;
    const std::uint64_t bit = std::uint64_t{1} << (counter & (kBlockBits - 1));
    return (m_bits[block] & bit) == 0;
}

template <std::size_t Blocks>
bool BasicReplayWindow<Blocks>::accept(std::uint64_t counter) {
    if (!wouldAccept(counter)) return false;
    const std::uint64_t index = counter >> kBlockShift;
    if (!m_any) {
        m_bits.fill(0);
        m_last = counter;
        m_any = true;
    } else if (counter > m_last) {
        // Words between the old and the new top now describe counters never seen.
        const std::uint64_t current = m_last >> kBlockShift;
        const std::uint64_t top = std::min(index - current, kBlocks);
        for (std::uint64_t i = 1; i <= top; ++i) m_bits[(current + i) % kBlocks] = 0;
        m_last = counter;
    }
    m_bits[index % kBlocks] |= std::uint64_t{1} << (counter & (kBlockBits - 1));
    return true;
}

template <std::size_t Blocks>
void BasicReplayWindow<Blocks>::reset() {
    m_last = 0;
    m_any = false;
    m_bits.fill(0);
}

template class BasicReplayWindow<32>;
template class BasicReplayWindow<2>;

} // namespace kw::proto
