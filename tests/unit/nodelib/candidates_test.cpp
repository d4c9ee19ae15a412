// What a node lists for its peers at login: its interface addresses with the socket's port,
// the LocalCfg address, loopback only toward a server on loopback, IPv6 only on a dual-stack
// socket, and never more than fits beside the server's observed address.
#include "nodelib/candidates.h"

#include <gtest/gtest.h>

namespace {

using namespace kw::node;

struct HostCase {
    const char* name;
    std::vector<std::string> interfaces;
    std::string localCfg;
    bool serverOnLoopback;
    bool ipv6;
    std::size_t max;
    std::vector<std::string> expected;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HostCandidates : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostCandidates, AreListed) {
    const auto& c = GetParam();
    std::vector<asio::ip::address> interfaces;
    for (const auto& text : c.interfaces) interfaces.push_back(asio::ip::make_address(text));
    CandidatePolicy policy;
    policy.serverOnLoopback = c.serverOnLoopback;
    policy.ipv6 = c.ipv6;
    EXPECT_EQ(hostCandidates(interfaces, c.localCfg, 5000, policy, c.max), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, HostCandidates,
    ::testing::Values(
        HostCase{"ConsoleSettingsOffTheHost", {"10.1.0.2", "2001:db8::2"}, "127.0.0.1", false,
                 true, 7, {"10.1.0.2:5000", "[2001:db8::2]:5000"}},
        HostCase{"ConsoleSettingsTowardALocalServer", {"10.1.0.2"}, "127.0.0.1", true, true, 7,
                 {"127.0.0.1:5000"}},
        HostCase{"NoLoopbackConfiguredTowardALocalServer", {"10.1.0.2"}, "", true, true, 7, {}},
        HostCase{"ConfiguredAddressFirstAndOnce", {"10.1.0.2", "192.168.7.3"}, "192.168.7.3",
                 false, false, 7, {"192.168.7.3:5000", "10.1.0.2:5000"}},
        HostCase{"Ipv4BeforeIpv6", {"2001:db8::2", "10.1.0.2"}, "", false, true, 7,
                 {"10.1.0.2:5000", "[2001:db8::2]:5000"}},
        HostCase{"NoIpv6OnAnIpv4Socket", {"2001:db8::2", "10.1.0.2"}, "", false, false, 7,
                 {"10.1.0.2:5000"}},
        HostCase{"AtMostMax", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "", false, false, 2,
                 {"10.0.0.1:5000", "10.0.0.2:5000"}},
        HostCase{"ConfiguredLinkLocalIsNotOffered", {"10.1.0.2"}, "169.254.3.4", false, false, 7,
                 {"10.1.0.2:5000"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct LocalOnlyCase {
    const char* address;
    bool localOnly;
};

TEST(Candidates, LocalOnlyAddressesAreNeverOfferedNorProbed) {
    const LocalOnlyCase cases[] = {
        {"127.0.0.1", true},    {"127.255.0.9", true},
        {"::1", true},          {"169.254.0.1", true},
        {"fe80::1", true},      {"0.0.0.0", true},
        {"::", true},           {"224.0.0.251", true},
        {"ff02::1", true},      {"::ffff:127.0.0.1", true},
        {"10.0.0.1", false},    {"192.168.1.1", false},
        {"203.0.113.5", false}, {"2001:db8::1", false},
        {"fd00::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isLocalOnly(asio::ip::make_address(c.address)), c.localOnly) << c.address;
}

// The budget of check datagrams holds over any one second, not per calendar window: a burst at
// the end of one second and another at the start of the next would double it.
struct BudgetStep {
    int atMs;
    unsigned n;
    bool granted;
};

TEST(Candidates, TheProbeBudgetHoldsOverAnyOneSecond) {
    using namespace std::chrono_literals;
    const BudgetStep steps[] = {
        {0, 1, true},       {990, 399, true},  {990, 1, false}, // 400 within the second
        {1000, 400, false}, {1000, 1, true},                    // only the first one has expired
        {1989, 1, false},   {1990, 399, true}, {2000, 1, true},
    };
    ProbeBudget budget(400);
    const TimePoint t0 = TimePoint{} + 100s;
    for (const auto& s : steps)
        EXPECT_EQ(budget.take(t0 + std::chrono::milliseconds(s.atMs), s.n), s.granted)
            << s.n << " at " << s.atMs << " ms";
}

} // namespace
