#include "nodelib/gateway.h"

// clang-format off
#include <winsock2.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>

namespace kw::node {

std::optional<asio::ip::address_v4> defaultGatewayV4() {
    // The route the system would take to 0.0.0.0 is the default route; its next hop is the
    // gateway. A host without one has no route: GetBestRoute fails.
    MIB_IPFORWARDROW row{};
    if (GetBestRoute(0, 0, &row) != NO_ERROR || row.dwForwardNextHop == 0) return std::nullopt;
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &row.dwForwardNextHop, bytes.size());
    return asio::ip::address_v4(bytes);
}

} // namespace kw::node
