// The port mapper on the injected clock, with the router's answers made by the wire encoders
// of the other side: which protocol it tries when, what it accepts, renewal and the delete.
#include "nodelib/port_mapping.h"

#include "fake_context.h"

#include <gtest/gtest.h>

namespace kw::node::test {
namespace {

using namespace std::chrono_literals;

// Plays the router for a PortMapper and checks how it moves from PCP to NAT-PMP, or to failure.
// The mapper hands its datagrams to the send hook, which stores or counts them; the tests build
// answers and pass them back through onDatagram(), while the mapped hook records what the mapper
// reports. Time advances only through the instants given to start(), onTimer(), onDatagram() and
// onUnreachable(), so results can be compared with exact deadlines. The addresses and port below
// are shared by requests, answers and expectations.
const auto kGateway = asio::ip::make_address_v4("10.1.0.1");
const auto kClient = asio::ip::make_address_v4("10.1.0.2");
const auto kExternal = asio::ip::make_address_v4("11.77.0.11");
constexpr std::uint16_t kPort = 40000;

// Starting from a copy of the request keeps its nonce and internal port, by which the mapper
// recognises its own answer. The request must hold a full MAP message of at least 60 bytes,
// because the writes below are not bounds-checked.
proto::Bytes pcpAnswer(const proto::Bytes& request, std::uint8_t result, std::uint32_t lifetime,
                       std::uint16_t externalPort) {
    // The request with R set, the result, and the assigned address (RFC 6887 section 11.2).
    proto::Bytes out = request;
    out[1] |= 0x80;
    out[3] = result;
    // Big-endian, highest byte first: 3600 is 0x0E10, so bytes 4 to 7 become 00 00 0E 10.
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(lifetime >> (24 - 8 * i));
    // The MAP data starts after the 24-byte header, with the external port at offset 18 and the
    // address at 20. Port 40001 is 0x9C41, written as 9C 41.
    out[24 + 18] = static_cast<std::uint8_t>(externalPort >> 8);
    out[24 + 19] = static_cast<std::uint8_t>(externalPort);
    const auto ext = asio::ip::make_address_v6(asio::ip::v4_mapped, kExternal).to_bytes();
    std::copy(ext.begin(), ext.end(), out.begin() + 24 + 20);
    return out;
}

// The last four bytes spell out kExternal by hand; change both together, or the NAT-PMP rows will
// report another address than the test expects.
proto::Bytes natPmpAddress() { return {0, 128, 0, 0, 0, 0, 0, 1, 11, 77, 0, 11}; }
proto::Bytes natPmpMapped(std::uint16_t ext, std::uint32_t lifetime) {
    return {0,
            129,
            0,
            0,
            0,
            0,
            0,
            1,
            static_cast<std::uint8_t>(kPort >> 8),
            static_cast<std::uint8_t>(kPort & 0xff),
            static_cast<std::uint8_t>(ext >> 8),
            static_cast<std::uint8_t>(ext & 0xff),
            static_cast<std::uint8_t>(lifetime >> 24),
            static_cast<std::uint8_t>(lifetime >> 16),
            static_cast<std::uint8_t>(lifetime >> 8),
            static_cast<std::uint8_t>(lifetime)};
}

// NatPmpOnly answers PCP with a version 0 error, PcpRefuses with a PCP error; both then serve
// NAT-PMP. Silent answers nothing.
enum class Router { Pcp, NatPmpOnly, Silent, PcpRefuses };

struct Case {
    const char* name;
    Router router;
    MappingProtocol mapped; // what the mapper ends with
    Duration mappedAfter;   // when (the router answers at once)
    std::uint32_t lifetime; // granted
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// otherwise a failing row is printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Mapper : public ::testing::TestWithParam<Case> {};

TEST_P(Mapper, AsksInOrderRenewsAtHalfTheLifetimeAndDeletesAtStop) {
    const Case& c = GetParam();
    FakeContext ctx;
    std::vector<std::pair<std::optional<Endpoint>, TimePoint>> reports;
    PortMapper::Hooks hooks;
    std::vector<proto::Bytes> out;
    // The bytes are copied because d is only a view. The vectors that the hooks capture by
    // reference are declared before mapper and so outlive it.
    hooks.send = [&](const Endpoint& to, proto::ByteView d) {
        EXPECT_EQ(to, Endpoint(kGateway, portmap::kServerPort));
        out.emplace_back(d.begin(), d.end());
    };
    hooks.mapped = [&](const std::optional<Endpoint>& e, TimePoint t) {
        reports.emplace_back(e, t);
    };
    PortMappingConfig config;
    config.upnp = false; // no worker thread here; UPnP is tried against miniupnpd (netns)
    PortMapper mapper(ctx, config, hooks);
    const TimePoint t0{};
    mapper.start(kPort, kGateway, kClient, t0);

    // The router answers every request at the moment it arrives.
    const Endpoint from(kGateway, portmap::kServerPort);
    auto answer = [&](TimePoint now) {
        while (!out.empty()) {
            // onDatagram() may send the next request from within the call, which appends to out.
            // Looping over a moved-out batch keeps the iterators valid, and the outer loop picks
            // up the new requests, such as NAT-PMP after a refused PCP.
            auto requests = std::move(out);
            out.clear();
            for (const auto& r : requests) {
                if (c.router == Router::Silent) continue;
                if (r[0] == portmap::kPcpVersion) {
                    if (c.router == Router::NatPmpOnly) {
                        mapper.onDatagram(proto::Bytes{0, static_cast<std::uint8_t>(0x80 | r[1]), 0,
                                                       1, 0, 0, 0, 1},
                                          now);
                    } else {
                        // The refusal carries the same address, port and lifetime as a grant, so
                        // only the result code tells the mapper not to use it.
                        mapper.onDatagram(pcpAnswer(r, c.router == Router::PcpRefuses ? 8 : 0,
                                                    c.lifetime, kPort + 1),
                                          now);
                    }
                } else if (r.size() == 2) {
                    // NAT-PMP requests are told apart by length: 2 bytes ask for the external
                    // address, 12 bytes for a mapping.
                    mapper.onDatagram(natPmpAddress(), now);
                } else if (r.size() == 12) {
                    mapper.onDatagram(natPmpMapped(kPort + 1, c.lifetime), now);
                }
            }
            if (c.router == Router::Silent) out.clear();
        }
    };
    TimePoint now = t0;
    answer(now);
    while (auto next = mapper.nextDeadline()) {
        // With an answering router the report is already there, so the loop ends with now still at
        // t0. The 10 s bound stops a mapper that keeps setting deadlines.
        if (!reports.empty() || *next > t0 + 10s) break;
        now = *next;
        mapper.onTimer(now);
        answer(now);
    }
    EXPECT_EQ(mapper.protocol(), c.mapped);
    if (c.mapped == MappingProtocol::None) {
        EXPECT_TRUE(reports.empty());
        EXPECT_EQ(mapper.state(), MappingState::Failed);
        // For the silent router, now is the last deadline that fired, which is the moment of
        // failure.
        EXPECT_EQ(now, t0 + 2 * portmap::kGiveUp) << "PCP and NAT-PMP each given up in turn";
        return;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, Endpoint(kExternal, kPort + 1));
    EXPECT_EQ(reports[0].second, t0 + c.mappedAfter);
    // Renewal at half the lifetime granted, the same protocol, nothing before.
    EXPECT_EQ(mapper.nextDeadline(), t0 + c.mappedAfter + std::chrono::seconds(c.lifetime) / 2);
    // Half of 3600 s is 1800 s after the mapping. The earlier answer() calls emptied out, so
    // out[0] below is the renewal request.
    now = *mapper.nextDeadline();
    mapper.onTimer(now);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0][0],
              c.mapped == MappingProtocol::Pcp ? portmap::kPcpVersion : portmap::kNatPmpVersion);
    answer(now);
    EXPECT_EQ(mapper.state(), MappingState::Mapped);
    EXPECT_EQ(reports.size(), 1u) << "a renewal to the same address is not reported again";
    // Stop deletes: lifetime 0 (PCP bytes 4-7; NAT-PMP bytes 8-11), twice.
    mapper.stop();
    ASSERT_EQ(out.size(), 2u);
    for (const auto& d : out) {
        const std::size_t at = c.mapped == MappingProtocol::Pcp ? 4 : 8;
        // The OR is zero only if all four lifetime bytes are zero.
        EXPECT_EQ(d[at] | d[at + 1] | d[at + 2] | d[at + 3], 0);
    }
}

// The lifetime of the Silent row is not used, as that case returns early. The names become part of
// the gtest test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, Mapper,
    ::testing::Values(Case{"Pcp", Router::Pcp, MappingProtocol::Pcp, 0s, 3600},
                      Case{"NatPmpOnly", Router::NatPmpOnly, MappingProtocol::NatPmp, 0s, 7200},
                      Case{"PcpRefusesThenNatPmp", Router::PcpRefuses, MappingProtocol::NatPmp, 0s,
                           120},
                      Case{"Silent", Router::Silent, MappingProtocol::None, 0s, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers that are not ours change nothing: another nonce, another internal port, junk.
TEST(MapperWire, AnswersToOtherRequestsAreIgnored) {
    FakeContext ctx;
    std::vector<proto::Bytes> out;
    int mapped = 0;
    PortMapper::Hooks hooks;
    hooks.send = [&](const Endpoint&, proto::ByteView d) { out.emplace_back(d.begin(), d.end()); };
    hooks.mapped = [&](const std::optional<Endpoint>&, TimePoint) { ++mapped; };
    PortMappingConfig config;
    config.upnp = false;
    PortMapper mapper(ctx, config, hooks);
    mapper.start(kPort, kGateway, kClient, TimePoint{});
    ASSERT_EQ(out.size(), 1u);
    // Both answers would be valid grants but for one flipped bit, so nothing else can be the
    // reason for ignoring them. In the second, the low byte of the internal port turns 40000 into
    // 40001.
    proto::Bytes otherNonce = pcpAnswer(out[0], 0, 600, kPort);
    otherNonce[24] ^= 1;
    proto::Bytes otherPort = pcpAnswer(out[0], 0, 600, kPort);
    otherPort[24 + 17] ^= 1;
    for (const auto& d : {otherNonce, otherPort, proto::Bytes{2, 0x81}, proto::Bytes{}})
        mapper.onDatagram(d, TimePoint{});
    EXPECT_EQ(mapped, 0);
    // Still waiting for PCP: a stray answer neither completes the request nor pushes the mapper on
    // to NAT-PMP.
    EXPECT_EQ(mapper.state(), MappingState::AskingPcp);
    EXPECT_TRUE(mapper.isGateway(Endpoint(kGateway, 5351)));
    // The gateway's address alone is not enough; the port must match too.
    EXPECT_FALSE(mapper.isGateway(Endpoint(kGateway, 5350)));
}

} // namespace
} // namespace kw::node::test

namespace kw::node::test {
namespace {

// An ICMP error from the gateway's port 5351: PCP and NAT-PMP are not waited for (both share
// the port), so a node without UPnP has failed at once rather than after 3.5 s.
TEST(MapperWire, NothingListeningAtTheGatewayEndsTheWaitAtOnce) {
    FakeContext ctx;
    PortMapper::Hooks hooks;
    int sent = 0;
    hooks.send = [&](const Endpoint&, proto::ByteView) { ++sent; };
    hooks.mapped = [](const std::optional<Endpoint>&, TimePoint) {};
    PortMappingConfig config;
    // With UPnP on there would be another protocol left to try, and the state after the error
    // would not have to be Failed.
    config.upnp = false;
    PortMapper mapper(ctx, config, hooks);
    mapper.start(kPort, kGateway, kClient, TimePoint{});
    EXPECT_TRUE(mapper.asking());
    mapper.onUnreachable(TimePoint{} + 3ms);
    EXPECT_EQ(mapper.state(), MappingState::Failed);
    EXPECT_FALSE(mapper.asking());
    // A failed mapper leaves no timer behind that could start another attempt.
    EXPECT_EQ(mapper.nextDeadline(), std::nullopt);
    EXPECT_EQ(sent, 1) << "no NAT-PMP request to a port where nothing listens";
}

} // namespace
} // namespace kw::node::test
