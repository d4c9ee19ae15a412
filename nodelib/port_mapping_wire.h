// The two small wire formats a node speaks to its router to map its UDP port: PCP's MAP opcode
// (RFC 6887) and NAT-PMP (RFC 6886). Both go to UDP 5351 on the default gateway; the answers
// come from there. Decoders take any bytes from the network and never read past them.
#pragma once

#include "proto/crypto.h"

#include <asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <optional>

namespace kw::node::portmap {

inline constexpr std::uint16_t kServerPort = 5351; // RFC 6887 section 19.1, RFC 6886 section 3
inline constexpr std::uint8_t kPcpVersion = 2;
inline constexpr std::uint8_t kNatPmpVersion = 0;
inline constexpr std::uint8_t kProtocolUdp = 17;

using Nonce = std::array<std::uint8_t, 12>;

// PCP result codes (RFC 6887 section 7.4) that the node acts on.
enum class PcpResult : std::uint8_t {
    Success = 0,
    UnsuppVersion = 1,
    NotAuthorized = 2,
    MalformedRequest = 3,
    UnsuppOpcode = 4,
    NetworkFailure = 7,
    NoResources = 8,
    AddressMismatch = 12,
};

// A MAP request (section 11.1) for UDP from client:internalPort. Lifetime 0 deletes the
// mapping that the nonce made (section 15).
proto::Bytes encodePcpMap(const asio::ip::address& client, std::uint16_t internalPort,
                          std::uint16_t suggestedPort, std::uint32_t lifetime, const Nonce& nonce);

struct PcpMapResponse {
    std::uint8_t result = 0;
    std::uint32_t lifetime = 0;
    std::uint32_t epoch = 0;
    Nonce nonce{};
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    asio::ip::address external; // IPv4-mapped addresses come back as IPv4
};
// A MAP response (R bit set, opcode 1). A PCP server that does not speak version 2 answers with
// its own version and UNSUPP_VERSION: that decodes too, with result 1.
std::optional<PcpMapResponse> decodePcpMap(proto::ByteView datagram);

// NAT-PMP (section 3.2 and 3.3): the external address request, and a UDP mapping request;
// lifetime 0 with suggested port 0 deletes the mapping of the internal port (section 3.4).
proto::Bytes encodeNatPmpAddressRequest();
proto::Bytes encodeNatPmpMapUdp(std::uint16_t internalPort, std::uint16_t suggestedPort,
                                std::uint32_t lifetime);

struct NatPmpResponse {
    std::uint8_t opcode = 0; // 128 address, 129 UDP mapping
    std::uint16_t result = 0;
    std::uint32_t epoch = 0;
    asio::ip::address_v4 external;  // opcode 128
    std::uint16_t internalPort = 0; // opcode 129
    std::uint16_t externalPort = 0;
    std::uint32_t lifetime = 0;
};
// A version 0 response of either kind; a result other than 0 may come in the short form
// (only the 8-byte header), which decodes with its result.
std::optional<NatPmpResponse> decodeNatPmp(proto::ByteView datagram);

} // namespace kw::node::portmap
