/*
 * Encodes and decodes PCP MAP and NAT-PMP datagrams without any I/O or state. The encoders append
 * big-endian fields in wire order through put16, put32 and putAddress; the decoders check the
 * length and then read fixed offsets through get16, get32 and getAddress, which check nothing
 * themselves. Version byte 0 separates the two protocols: decodePcpMap refuses it and decodeNatPmp
 * requires it, so one received datagram can be offered to both.
 */
#include "nodelib/port_mapping_wire.h"

#include <algorithm>

namespace kw::node::portmap {
namespace {

constexpr std::uint8_t kOpcodeMap = 1;
constexpr std::uint8_t kResponseBit = 0x80;
// In a request, version, opcode, two reserved bytes, the 4-byte lifetime and the 16-byte client
// address make 24 bytes; nonce 12, protocol 1, reserved 3, ports 2 + 2 and external address 16
// make 36, so a MAP message without options is 60 bytes.
constexpr std::size_t kPcpHeader = 24;
constexpr std::size_t kPcpMapData = 36;

void put16(proto::Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(proto::Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// The caller must have checked that at + 1 lies inside the view. Bytes 0x14 0xe7 give 0x14 << 8 |
// 0xe7 = 5351.
std::uint16_t get16(proto::ByteView in, std::size_t at) {
    return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

std::uint32_t get32(proto::ByteView in, std::size_t at) {
    return static_cast<std::uint32_t>(get16(in, at)) << 16 | get16(in, at + 2);
}

// PCP carries every address as 16 bytes, IPv4 as IPv4-mapped IPv6 (RFC 6887 section 5).
void putAddress(proto::Bytes& out, const asio::ip::address& address) {
    asio::ip::address_v6 v6 = address.is_v4()
                                  ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4())
                                  : address.to_v6();
    const auto bytes = v6.to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
}

asio::ip::address getAddress(proto::ByteView in, std::size_t at) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), bytes.size(), bytes.begin());
    const asio::ip::address_v6 v6(bytes);
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return v6;
}

} // namespace

proto::Bytes encodePcpMap(const asio::ip::address& client, std::uint16_t internalPort,
                          std::uint16_t suggestedPort, std::uint32_t lifetime, const Nonce& nonce) {
    proto::Bytes out;
    out.reserve(kPcpHeader + kPcpMapData);
    out.push_back(kPcpVersion);
    out.push_back(kOpcodeMap); // R = 0: a request
    put16(out, 0);
    put32(out, lifetime);
    putAddress(out, client);
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.push_back(kProtocolUdp);
    out.insert(out.end(), 3, 0);
    put16(out, internalPort);
    put16(out, suggestedPort);
    // No suggested external address: the all-zero IPv4-mapped one (section 11.1).
    putAddress(out, asio::ip::address_v4::any());
    return out;
}

std::optional<PcpMapResponse> decodePcpMap(proto::ByteView datagram) {
    // Four bytes reach the result code, which is all that the short version error below needs.
    if (datagram.size() < 4 || datagram[0] == kNatPmpVersion) return std::nullopt;
    if (datagram[1] != (kResponseBit | kOpcodeMap)) return std::nullopt;
    PcpMapResponse r;
    r.result = datagram[3];
    // A server of another version answers UNSUPP_VERSION, maybe with nothing after the
    // result (section 9); anything else must be a whole MAP response of ours.
    if (datagram[0] != kPcpVersion) {
        if (r.result != static_cast<std::uint8_t>(PcpResult::UnsuppVersion)) return std::nullopt;
        return r;
    }
    // The full 60 bytes make the offsets below valid, the last read ending at 24 + 20 + 16 = 60.
    // PCP messages are a multiple of 4 bytes long; options after the MAP data are accepted and
    // ignored.
    if (datagram.size() < kPcpHeader + kPcpMapData || datagram.size() % 4 != 0) return std::nullopt;
    r.lifetime = get32(datagram, 4);
    r.epoch = get32(datagram, 8);
    // The nonce is only copied out; comparing it with the request's is left to the caller.
    std::copy_n(datagram.begin() + kPcpHeader, r.nonce.size(), r.nonce.begin());
    if (datagram[kPcpHeader + 12] != kProtocolUdp) return std::nullopt;
    r.internalPort = get16(datagram, kPcpHeader + 16);
    r.externalPort = get16(datagram, kPcpHeader + 18);
    r.external = getAddress(datagram, kPcpHeader + 20);
    return r;
}

proto::Bytes encodeNatPmpAddressRequest() { return {kNatPmpVersion, 0}; }

proto::Bytes encodeNatPmpMapUdp(std::uint16_t internalPort, std::uint16_t suggestedPort,
                                std::uint32_t lifetime) {
    proto::Bytes out{kNatPmpVersion, 1, 0, 0};
    put16(out, internalPort);
    put16(out, suggestedPort);
    put32(out, lifetime);
    return out;
}

std::optional<NatPmpResponse> decodeNatPmp(proto::ByteView datagram) {
    if (datagram.size() < 8 || datagram[0] != kNatPmpVersion) return std::nullopt;
    NatPmpResponse r;
    r.opcode = datagram[1];
    r.result = get16(datagram, 2);
    r.epoch = get32(datagram, 4);
    // Tested before the result, so an error response with another opcode is refused too.
    if (r.opcode != 128 && r.opcode != 129) return std::nullopt;
    if (r.result != 0) return r; // section 3.5: errors may come without the opcode's fields
    if (r.opcode == 128) {
        if (datagram.size() < 12) return std::nullopt;
        r.external = asio::ip::address_v4(get32(datagram, 8));
        return r;
    }
    if (datagram.size() < 16) return std::nullopt;
    r.internalPort = get16(datagram, 8);
    r.externalPort = get16(datagram, 10);
    r.lifetime = get32(datagram, 12);
    return r;
}

} // namespace kw::node::portmap
