// Address forms of the command line and the TURN REST credentials.
#include "server/config.h"
#include "server/log.h"
#include "server/turn.h"

#include "proto/messages.h"

#include <gtest/gtest.h>

namespace kw::server {
namespace {

// The address rules themselves are tested in tests/unit/proto/endpoint_test.cpp.
TEST(ParseRedirect, Table) {
    struct Case {
        const char* text;
        bool ok;
        const char* name;
        const char* address;
    };
    const Case cases[] = {
        {"1@10.0.0.5:7781", true, "1", "10.0.0.5:7781"},
        {"0@[2001:db8::1]:7781", true, "0", "[2001:db8::1]:7781"},
        {"kwConnectSvr@connect.example.org:7781", true, "kwConnectSvr", "connect.example.org:7781"},
        {"odd@name@host:1", true, "odd@name", "host:1"},
        {"@host:1", false, "", ""},
        {"name@host", false, "", ""},
        {"name@host:0", false, "", ""},
        {"name@[junk]:1", false, "", ""},
        {"z@[fe80::1%eth0]:5", true, "z", "[fe80::1%eth0]:5"}, // a zone by name (Linux)
        {"name", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto rule = parseRedirect(c.text);
        ASSERT_EQ(rule.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(rule->name, c.name);
        EXPECT_EQ(rule->address, c.address);
    }
}

// RFC 2202 section 3 test cases 1, 2 and 6, as base64.
TEST(HmacSha1, Rfc2202Vectors) {
    struct Case {
        std::string key, data, base64;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "thcxhlUFcmTii8C2+zeMjvFGvgA="},
        {"Jefe", "what do ya want for nothing?", "7/zfauXrL6LSdBbV8YTfnCWafHk="},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "qkrl4VJy0A6VcFY3zoo7Ve1AIRI="},
    };
    for (const auto& c : cases) EXPECT_EQ(hmacSha1Base64(c.key, c.data), c.base64) << c.data;
}

TEST(TurnIssuer, RestCredentials) {
    TurnIssuer issuer("north");
    const auto credentials = issuer.issue("alice", 1000);
    EXPECT_EQ(credentials.user, std::to_string(1000 + kTurnCredentialLifetime) + ":alice");
    EXPECT_EQ(credentials.password, hmacSha1Base64("north", credentials.user));
    EXPECT_NE(TurnIssuer("south").issue("alice", 1000).password, credentials.password);
}

// A username must fit the Intro's field: a name too long to follow the expiry is hashed, still
// one per name, and still checked by coturn's HMAC.
TEST(TurnIssuer, LongNamesFitTheField) {
    TurnIssuer issuer("north");
    const std::string longest(proto::kMaxName, 'x');
    const auto a = issuer.issue(longest, 1000);
    EXPECT_LE(a.user.size(), proto::kMaxName);
    EXPECT_EQ(a.user.rfind(std::to_string(1000 + kTurnCredentialLifetime) + ":sha256-", 0), 0u);
    EXPECT_EQ(a.password, hmacSha1Base64("north", a.user));
    EXPECT_NE(issuer.issue(std::string(proto::kMaxName, 'y'), 1000).user, a.user);
}

TEST(Log, NamesFromTheNetworkCannotBreakLines) {
    EXPECT_EQ(printable("alice"), "alice");
    EXPECT_EQ(printable("a\nb"), "a\\x0ab");
    EXPECT_EQ(printable("x\\x0a"), "x\\x5cx0a"); // an escape cannot be faked either
    EXPECT_EQ(printable(std::string("\0\x7f\r", 3)), "\\x00\\x7f\\x0d");
    EXPECT_EQ(printable("\xc3\xa9"), "\xc3\xa9"); // UTF-8 stays readable
}

} // namespace
} // namespace kw::server
