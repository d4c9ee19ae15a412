// The address rules that the node and the server share: one table, each text read under the
// three rule sets (literal from the network, an address to send to, an address to listen on).
#include "proto/endpoint.h"

#include <gtest/gtest.h>

namespace kw::proto {
namespace {

enum Accepts { None = 0, Listen = 1, Configured = 2, Literal = 4 };
constexpr int kAll = Listen | Configured | Literal;
constexpr int kNamed = Listen | Configured;

struct Case {
    const char* text;
    int accepts; // which rule sets take it
    const char* host;
    std::uint16_t port;
    const char* normalText; // what text() writes
};

TEST(ParseHostPort, OneTableForEveryRuleSet) {
    const Case cases[] = {
        {"127.0.0.1:7781", kAll, "127.0.0.1", 7781, "127.0.0.1:7781"},
        {"[::1]:443", kAll, "::1", 443, "[::1]:443"},
        // A zone by number: Windows reads no interface names there.
        {"[fe80::1%2]:5", kAll, "fe80::1%2", 5, "[fe80::1%2]:5"},
        {"[2001:db8::1]:65535", kAll, "2001:db8::1", 65535, "[2001:db8::1]:65535"},
        {"10.0.0.5:00080", kAll, "10.0.0.5", 80, "10.0.0.5:80"},
        {"0.0.0.0:0", Listen, "0.0.0.0", 0, "0.0.0.0:0"},
        {"[::]:0", Listen, "::", 0, "[::]:0"},
        // Names: only where an operator or an application gives the address.
        {"example.org:65535", kNamed, "example.org", 65535, "example.org:65535"},
        {"connect_1.example-x.org:7781", kNamed, "connect_1.example-x.org", 7781,
         "connect_1.example-x.org:7781"},
        {"localhost:0", Listen, "localhost", 0, "localhost:0"},
        // Only an IPv6 address may stand in brackets, and one always does.
        {"[junk]:80", None, "", 0, ""},
        {"[1.2.3.4]:80", None, "", 0, ""},
        {"[example.org]:80", None, "", 0, ""},
        {"[]:80", None, "", 0, ""},
        {"::1:443", None, "", 0, ""},
        {"[::1]443", None, "", 0, ""},
        {"[::1]:", None, "", 0, ""},
        {"[::1", None, "", 0, ""},
        // Hosts that are neither literals nor names.
        {":7781", None, "", 0, ""},
        {"a b:7781", None, "", 0, ""},
        {".example.org:1", None, "", 0, ""},
        {"-example.org:1", None, "", 0, ""},
        {"1.2.3.4.5:1", kNamed, "1.2.3.4.5", 1, "1.2.3.4.5:1"}, // a name, not an address
        // Ports.
        {"example.org:65536", None, "", 0, ""},
        {"127.0.0.1:0", Listen, "127.0.0.1", 0, "127.0.0.1:0"},
        {"127.0.0.1:000080", None, "", 0, ""},
        {"host:", None, "", 0, ""},
        {"host:-1", None, "", 0, ""},
        {"host:+1", None, "", 0, ""},
        {"host:12ab", None, "", 0, ""},
        {"host: 1", None, "", 0, ""},
        {"host", None, "", 0, ""},
        {"", None, "", 0, ""},
    };
    const std::pair<Accepts, AddressRules> ruleSets[] = {{Listen, kListenAddress},
                                                         {Configured, kConfiguredAddress},
                                                         {Literal, kLiteralAddress}};
    for (const Case& c : cases) {
        for (const auto& [bit, rules] : ruleSets) {
            SCOPED_TRACE(std::string(c.text) + " under rule set " + std::to_string(bit));
            const auto parsed = parseHostPort(c.text, rules);
            ASSERT_EQ(parsed.has_value(), (c.accepts & bit) != 0);
            if (!parsed) continue;
            EXPECT_EQ(parsed->host, c.host);
            EXPECT_EQ(parsed->port, c.port);
            EXPECT_EQ(parsed->text(), c.normalText);
            const auto again = parseHostPort(parsed->text(), rules); // text() reads back
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->host, c.host);
            EXPECT_EQ(again->ipv6Literal, parsed->ipv6Literal);
        }
    }
}

TEST(Endpoints, ParseAndPrint) {
    const struct {
        const char* text;
        const char* printed; // nullptr: refused
    } cases[] = {
        {"1.2.3.4:5", "1.2.3.4:5"},
        {"[::1]:5", "[::1]:5"},
        {"[::ffff:10.1.2.3]:7781", "10.1.2.3:7781"}, // a dual-stack socket's view of IPv4
        {"[2001:DB8::1]:80", "[2001:db8::1]:80"},
        {"example.org:80", nullptr}, // from the network: literals only
        {"[1.2.3.4]:80", nullptr},
        {"1.2.3.4:0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto endpoint = parseEndpoint(c.text);
        ASSERT_EQ(endpoint.has_value(), c.printed != nullptr);
        if (endpoint) {
            EXPECT_EQ(endpointText(*endpoint), c.printed);
        }
    }
    const Endpoint mapped(asio::ip::make_address("::ffff:192.0.2.7"), 9);
    EXPECT_EQ(endpointText(mapped), "192.0.2.7:9");
    EXPECT_EQ(canonical(mapped), Endpoint(asio::ip::make_address("192.0.2.7"), 9));
    EXPECT_EQ(endpointText(Endpoint(asio::ip::make_address("fe80::1"), 1)), "[fe80::1]:1");
}

} // namespace
} // namespace kw::proto
