// What the tests of Peers share: addresses and pair keys written short, and the remote end of a
// peer session, which seals and opens with the keys of proto's peer handshake.
#pragma once

#include "fake_context.h"
#include "proto/crypto.h"
#include "proto/packet.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace kw::node::test {

inline Endpoint ep(const char* ip, unsigned short port) {
    return Endpoint(asio::ip::make_address(ip), port);
}

inline proto::Digest pairKey(std::uint8_t fill) {
    proto::Digest k{};
    k.fill(fill);
    return k;
}

// The remote end of one peer session.
struct Remote {
    std::unique_ptr<proto::Transport> transport;
    proto::Bytes seal(const proto::Bytes& payload) {
        proto::Bytes d;
        EXPECT_TRUE(transport->seal(payload, d));
        return d;
    }
    std::optional<proto::Bytes> open(const proto::Bytes& datagram) {
        proto::Bytes p;
        if (!transport->open(datagram, p)) return std::nullopt;
        return p;
    }
};

} // namespace kw::node::test
