#include "nodelib/gateway.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace kw::node {

std::optional<asio::ip::address_v4> defaultGatewayV4() {
    // Linux's routing table as text: Iface Destination Gateway Flags RefCnt Use Metric Mask ...,
    // the addresses in hex of the bytes as they lie in memory (network order read natively).
    std::ifstream table("/proc/net/route");
    std::string line;
    std::getline(table, line); // the header
    std::optional<asio::ip::address_v4> best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    constexpr unsigned long kRouteUp = 0x1, kRouteGateway = 0x2;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        const unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
        if (dest != "00000000" || mask != "00000000" ||
            (f & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway))
            continue;
        const unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
        if (m >= bestMetric) continue;
        const auto raw = static_cast<std::uint32_t>(std::strtoul(gateway.c_str(), nullptr, 16));
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &raw, bytes.size());
        best = asio::ip::address_v4(bytes);
        bestMetric = m;
    }
    return best;
}

} // namespace kw::node
