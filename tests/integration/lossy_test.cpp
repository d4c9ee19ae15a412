// Signalling that survives loss: two nodes reach a real kwserver through a forwarder that
// drops a fifth of the datagrams each way. Logins, the connect request, both introductions and
// the keepalives are resent until they get through, so every run connects and pings.
#include "two_peers.h"
#include "udp_forwarder.h"

#include <gtest/gtest.h>

namespace {

using namespace kw::itest;
using kw::test::KwServerProcess;

struct LossCase {
    const char* name;
    unsigned dropPercent;
    std::uint32_t seed;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class Loss : public ::testing::TestWithParam<LossCase> {};

TEST_P(Loss, BothNodesLogInConnectAndPing) {
    const auto& c = GetParam();
    KwServerProcess server;
    ASSERT_TRUE(server.running());
    UdpForwarder lossy(server.port(), randomLoss(c.dropPercent, c.seed));
    TestNode alice({lossy.address()});
    TestNode bob({lossy.address()});
    ASSERT_TRUE(connectPair(alice, bob)) << "at " << c.dropPercent << " % loss";
    // The peer path itself is on loopback without loss: every ping comes back.
    for (int i = 0; i < 3; ++i) {
        const std::string param = "p" + std::to_string(i);
        ASSERT_EQ(alice.ping("bob", param, 2000), 0);
        auto reply = alice.recorder().waitForReply(param, 5s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->code, 0u) << reply->data;
    }
    EXPECT_GT(lossy.dropped(), 0u) << "the forwarder dropped nothing; the case proves nothing";
}

INSTANTIATE_TEST_SUITE_P(Table, Loss,
                         ::testing::Values(LossCase{"Twenty1", 20, 1}, LossCase{"Twenty2", 20, 2},
                                           LossCase{"Twenty3", 20, 3}, LossCase{"Twenty4", 20, 4},
                                           LossCase{"Forty", 40, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
