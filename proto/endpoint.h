// Endpoints as text, with one set of rules for the node and the server.
//
// HOST:PORT, where
//  - an IPv6 address is always in brackets, with a zone if it needs one ("[2001:db8::1]:7781",
//    "[fe80::1%eth0]:5"), and only an IPv6 address may stand in brackets: "[junk]:80" and
//    "[1.2.3.4]:80" are refused, and so is "::1:80", which reads two ways;
//  - otherwise HOST is a dotted IPv4 address or, where the rules allow names, a DNS name:
//    letters, digits, '-', '_' and '.', at most 253 bytes, not starting with '.' or '-';
//  - PORT is one to five decimal digits, 1 to 65535, and 0 only where the rules allow it (a
//    listener that takes a port of the system's choice).
// Names are allowed where an operator or an application gives the address, which is resolved
// there: the node's ServerCfg and RelayCfg, the server's --listen, --metrics and --redirect.
// What arrives from the network (the candidates that nodes offer and the server passes on)
// must be literal: nobody can make a node or the server look a name up.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kw::proto {

struct AddressRules {
    bool names = false;    // a DNS name may stand for the host
    bool portZero = false; // port 0: the system chooses
};
inline constexpr AddressRules kLiteralAddress{};               // from the network
inline constexpr AddressRules kConfiguredAddress{true, false}; // an address to send to
inline constexpr AddressRules kListenAddress{true, true};      // an address to listen on

struct HostPort {
    std::string host; // without brackets
    std::uint16_t port = 0;
    bool ipv6Literal = false; // host is an IPv6 address: text() brackets it
    std::string text() const; // "host:port", "[v6]:port"
};
std::optional<HostPort> parseHostPort(std::string_view text, AddressRules rules);

using Endpoint = asio::ip::udp::endpoint;

// IPv4-mapped IPv6 endpoints (what a dual-stack socket reports) become plain IPv4 ones, so
// that an address compares and prints the same whichever socket family saw it.
Endpoint canonical(const Endpoint& endpoint);
// "1.2.3.4:5" (also for an IPv4-mapped address) or "[::1]:5".
std::string endpointText(const Endpoint& endpoint);
// A literal HOST:PORT (kLiteralAddress) as a canonical endpoint.
std::optional<Endpoint> parseEndpoint(std::string_view text);

} // namespace kw::proto
