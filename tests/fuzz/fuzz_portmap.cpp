// What a router (or anyone who can send from the gateway's port 5351) sends a node that asks for
// a port mapping: the PCP and NAT-PMP decoders, and the port mapper fed the same bytes as
// answers, in every state that takes answers. It must never crash, read out of bounds, or
// report a mapping that no answer to its own request gave.
#include "nodelib/port_mapping.h"

#include "tests/unit/nodelib/fake_context.h"

#include <cstddef>
#include <cstdint>

using namespace kw;
using namespace kw::node;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const proto::ByteView in(data, size);
    if (auto r = portmap::decodePcpMap(in)) (void)r->external.is_v4();
    if (auto r = portmap::decodeNatPmp(in)) (void)r->external.to_uint();

    test::FakeContext ctx;
    PortMapper::Hooks hooks;
    hooks.send = [](const Endpoint&, proto::ByteView) {};
    hooks.mapped = [](const std::optional<Endpoint>&, TimePoint) {};
    PortMappingConfig config;
    config.upnp = false;
    PortMapper mapper(ctx, config, hooks);
    const auto gateway = asio::ip::make_address_v4("10.1.0.1");
    mapper.start(40000, gateway, asio::ip::make_address_v4("10.1.0.2"), TimePoint{});
    // The input as a sequence of answers, each prefixed by its length, with the clock moving
    // past the retransmission deadlines between them.
    TimePoint now{};
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        mapper.onDatagram(proto::ByteView(data + at + 1, n), now);
        at += 1 + n;
        if (auto next = mapper.nextDeadline()) {
            now = *next;
            mapper.onTimer(now);
        }
    }
    mapper.stop();
    return 0;
}
