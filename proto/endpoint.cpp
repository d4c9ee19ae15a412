#include "endpoint.h"

#include <asio/ip/address.hpp>

#include <cctype>

namespace kw::proto {
namespace {

bool isDnsName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '-' && c != '.' && c != '_') return false;
    }
    return host.front() != '.' && host.front() != '-';
}

std::optional<std::uint16_t> parsePort(std::string_view text, bool zeroAllowed) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535 || (value == 0 && !zeroAllowed)) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::string HostPort::text() const {
    return (ipv6Literal ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<HostPort> parseHostPort(std::string_view text, AddressRules rules) {
    HostPort out;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        out.host = std::string(text.substr(1, close - 1));
        asio::error_code ec;
        asio::ip::make_address_v6(out.host, ec);
        if (ec) return std::nullopt;
        out.ipv6Literal = true;
        portText = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        out.host = std::string(text.substr(0, colon));
        if (out.host.find(':') != std::string::npos) return std::nullopt; // a bare IPv6 address
        asio::error_code ec;
        asio::ip::make_address_v4(out.host, ec);
        if (ec && !(rules.names && isDnsName(out.host))) return std::nullopt;
        portText = text.substr(colon + 1);
    }
    const auto port = parsePort(portText, rules.portZero);
    if (!port) return std::nullopt;
    out.port = *port;
    return out;
}

Endpoint canonical(const Endpoint& endpoint) {
    const asio::ip::address& a = endpoint.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return Endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), endpoint.port());
    return endpoint;
}

std::string endpointText(const Endpoint& endpoint) {
    const Endpoint c = canonical(endpoint);
    const std::string host = c.address().to_string();
    return (c.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(c.port());
}

std::optional<Endpoint> parseEndpoint(std::string_view text) {
    const auto hp = parseHostPort(text, kLiteralAddress);
    if (!hp) return std::nullopt;
    asio::error_code ec;
    const asio::ip::address a = asio::ip::make_address(hp->host, ec);
    if (ec) return std::nullopt;
    return canonical(Endpoint(a, hp->port));
}

} // namespace kw::proto
