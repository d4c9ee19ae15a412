// Which member addresses a front may send nodes to: any host a node can log in to, never a
// wildcard that means "every interface" only to the member itself.
#include "server/cluster/front.h"

#include <gtest/gtest.h>

namespace kw::server::cluster {
namespace {

TEST(FrontAddress, OnlyAddressesThatANodeCanReach) {
    const struct {
        const char* address;
        bool reachable;
    } cases[] = {
        {"127.0.0.1:7781", true},     {"203.0.113.10:7781", true},
        {"[2001:db8::1]:7781", true}, {"kw1.example.net:7781", true}, // the node resolves it
        {"0.0.0.0:7781", false},      {"[::]:7781", false},
        {"127.0.0.1", false}, // no port
        {"127.0.0.1:0", false},       {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(reachableAddress(c.address), c.reachable) << c.address;
}

} // namespace
} // namespace kw::server::cluster
