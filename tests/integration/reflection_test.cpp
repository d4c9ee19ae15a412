// A node as a reflector: anyone who can log in may ask the server for an online user and name
// candidates of its own choosing, and the called side answers callers it never added. What such
// introductions make the node send to the ports they name is bounded by the stranger budget.
#include "harness.h"
#include "nodelib/path_limits.h"
#include "tests/support/kwserver_process.h"
#include "tests/unit/server/raw_client.h"

#include <gtest/gtest.h>

namespace {

using namespace kw::itest;
using kw::test::KwServerProcess;
using kw::test::RawSession;
using kw::test::UdpSocket;
namespace proto = kw::proto;

TEST(Reflection, StrangersIntroductionsSendLittleToThePortsTheyName) {
    KwServerProcess server;
    ASSERT_TRUE(server.running());
    TestNode bob({server.address()});
    ASSERT_EQ(bob.login("bob", "")->code, 0u);

    // Eight sinks stand for the victims' ports; twenty anonymous sessions name all of them.
    std::vector<std::unique_ptr<UdpSocket>> sinks;
    std::vector<std::string> victims;
    for (int i = 0; i < 8; ++i) {
        sinks.push_back(std::make_unique<UdpSocket>());
        victims.push_back(sinks.back()->localText());
    }
    const int port = server.port();
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::vector<std::unique_ptr<RawSession>> askers;
    for (int i = 0; i < 20; ++i) {
        sockets.push_back(std::make_unique<UdpSocket>());
        askers.push_back(
            kw::test::loggedIn(*sockets.back(), port, "mallory" + std::to_string(i), victims));
        ASSERT_TRUE(askers.back());
        askers.back()->send(proto::encode(proto::Connect{"bob", true}));
    }

    // Everything that reaches the victims within 3 s of the requests.
    const auto start = std::chrono::steady_clock::now();
    std::size_t reflected = 0;
    while (std::chrono::steady_clock::now() - start < 3s)
        for (auto& sink : sinks)
            while (sink->receive(1ms)) ++reflected;
    // The budget holds over any one second, so three seconds see at most three budgets and the
    // part of a fourth that straddles the start.
    EXPECT_LE(reflected, 4u * kw::node::path::kStrangerProbesPerSecond);
    EXPECT_GT(reflected, 0u) << "a called party still answers callers it has not added";
}

} // namespace
