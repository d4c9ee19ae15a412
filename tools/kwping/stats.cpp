/*
 * Keeps running totals instead of single round-trip times, so memory use stays constant however
 * long the run, and formats the summary lines from them.
 */
#include "stats.h"

#include <cmath>
#include <cstdio>

namespace kw::tools {

void PingStats::received(double rttMs) {
    // The first reply sets both bounds; otherwise the initial 0 would remain the minimum.
    if (m_received == 0 || rttMs < m_min) m_min = rttMs;
    if (m_received == 0 || rttMs > m_max) m_max = rttMs;
    ++m_received;
    m_sum += rttMs;
    m_sumSquares += rttMs * rttMs;
}

std::string PingStats::countsLine(long elapsedMs) const {
    // A late reply can arrive for a ping counted as lost; loss never goes below 0.
    double loss = m_sent > 0 && m_received < m_sent
                      ? 100.0 * static_cast<double>(m_sent - m_received) /
                            static_cast<double>(m_sent)
                      : 0.0;
    char line[160];
    std::snprintf(line, sizeof line, "%ld sent, %ld received, %g%% loss, time %ld ms", m_sent,
                  m_received, loss, elapsedMs);
    return line;
}

std::string PingStats::rttLine() const {
    if (m_received == 0) return std::string();
    double n = static_cast<double>(m_received);
    double avg = m_sum / n;
    // Replies of 1 and 3 ms give 10 / 2 - 2 * 2 = 1. Rounding can leave equal times slightly below
    // 0, where sqrt would return NaN.
    double variance = m_sumSquares / n - avg * avg;
    double mdev = variance > 0 ? std::sqrt(variance) : 0.0;
    char line[160];
    std::snprintf(line, sizeof line, "rtt min/avg/max/mdev = %.3f/%.3f/%.3f/%.3f ms", m_min, avg,
                  m_max, mdev);
    return line;
}

} // namespace kw::tools
