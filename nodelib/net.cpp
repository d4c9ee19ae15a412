/*
 * Converts endpoints to text and back, both ways through canonical, so an IPv4-mapped IPv6 address
 * prints and compares as plain IPv4.
 */
#include "nodelib/net.h"

#include "nodelib/settings.h"

namespace kw::node {

Endpoint canonical(const Endpoint& ep) {
    const asio::ip::address& a = ep.address();
    // The is_v6 test must come first, since to_v6 throws on an IPv4 address.
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return Endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port());
    return ep;
}

std::string endpointText(const Endpoint& ep) {
    Endpoint c = canonical(ep);
    std::string host = c.address().to_string();
    // Brackets part the address's colons from the port's: ::1 with port 80 gives [::1]:80.
    if (c.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(c.port());
}

std::optional<Endpoint> parseEndpoint(std::string_view text) {
    auto hp = parseHostPort(text);
    if (!hp) return std::nullopt;
    asio::error_code ec;
    // Takes literal addresses only; a host name sets ec and yields nullopt, without a lookup.
    asio::ip::address a = asio::ip::make_address(hp->host, ec);
    if (ec) return std::nullopt;
    return canonical(Endpoint(a, hp->port));
}

} // namespace kw::node
