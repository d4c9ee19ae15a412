// The numbers of kwping's summary, in the form iputils ping prints them.
#pragma once

#include <string>

namespace kw::tools {

class PingStats {
public:
    void sent() { ++m_sent; }
    void received(double rttMs);

    long sentCount() const { return m_sent; }
    long receivedCount() const { return m_received; }

    // "5 sent, 4 received, 20% loss, time 4004 ms"
    std::string countsLine(long elapsedMs) const;
    // "rtt min/avg/max/mdev = 0.081/0.102/0.131/0.017 ms", or empty without replies. mdev is
    // the standard deviation of the round-trip times, as iputils computes it.
    std::string rttLine() const;

private:
    long m_sent = 0;
    long m_received = 0;
    double m_min = 0;
    double m_max = 0;
    double m_sum = 0;
    double m_sumSquares = 0;
};

} // namespace kw::tools
