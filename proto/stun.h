// STUN messages (RFC 8489) with the attributes that TURN (RFC 8656) adds, and TURN's ChannelData
// framing. The decoder checks every length against the datagram before it reads, and refuses
// anything malformed; it keeps unknown attributes, which the getters never look at, so unknown
// comprehension-optional attributes are skipped as section 5 asks.
#pragma once

#include "crypto.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::proto::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kIntegritySize = 20;            // HMAC-SHA1
inline constexpr std::uint32_t kFingerprintXor = 0x5354554e; // RFC 8489 section 14.7

using TransactionId = std::array<std::uint8_t, 12>;

enum class Method : std::uint16_t {
    Binding = 0x001,
    Allocate = 0x003,
    Refresh = 0x004,
    Send = 0x006,
    Data = 0x007,
    CreatePermission = 0x008,
    ChannelBind = 0x009,
};

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace attr {
inline constexpr std::uint16_t MappedAddress = 0x0001;
inline constexpr std::uint16_t Username = 0x0006;
inline constexpr std::uint16_t MessageIntegrity = 0x0008;
inline constexpr std::uint16_t ErrorCode = 0x0009;
inline constexpr std::uint16_t UnknownAttributes = 0x000A;
inline constexpr std::uint16_t ChannelNumber = 0x000C;
inline constexpr std::uint16_t Lifetime = 0x000D;
inline constexpr std::uint16_t XorPeerAddress = 0x0012;
inline constexpr std::uint16_t Data = 0x0013;
inline constexpr std::uint16_t Realm = 0x0014;
inline constexpr std::uint16_t Nonce = 0x0015;
inline constexpr std::uint16_t XorRelayedAddress = 0x0016;
inline constexpr std::uint16_t RequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t RequestedTransport = 0x0019;
inline constexpr std::uint16_t XorMappedAddress = 0x0020;
// RFC 8656 section 18: a second relayed address of another family, and why one was not given.
inline constexpr std::uint16_t AdditionalAddressFamily = 0x8000;
inline constexpr std::uint16_t AddressErrorCode = 0x8001;
inline constexpr std::uint16_t Software = 0x8022;
inline constexpr std::uint16_t Fingerprint = 0x8028;
// Types 0x0000-0x7FFF must be understood (RFC 8489 section 14).
inline constexpr bool comprehensionRequired(std::uint16_t type) { return type < 0x8000; }
} // namespace attr

// A transport address as STUN carries it: 4 or 16 address bytes, network order.
struct Address {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{}; // the first 4 bytes for IPv4
    std::uint16_t port = 0;
    friend bool operator==(const Address&, const Address&) = default;
};

struct Attribute {
    std::uint16_t type = 0;
    Bytes value; // without padding
};

struct ErrorCode {
    unsigned code = 0;  // 300-699
    std::string reason; // as the server wrote it (UTF-8, unchecked)
};

struct Message {
    Method method = Method::Binding;
    Class cls = Class::Request;
    TransactionId id{};
    std::vector<Attribute> attributes; // in wire order, up to MESSAGE-INTEGRITY
    // Filled by decode: where the MESSAGE-INTEGRITY attribute starts in the datagram, so that
    // verifyIntegrity can recompute it over the same bytes.
    std::optional<std::size_t> integrityOffset;

    // A request or indication with a fresh transaction id from the system RNG; nullopt only
    // when the RNG fails.
    static std::optional<Message> make(Method method, Class cls);

    void addBytes(std::uint16_t type, ByteView value);
    void addString(std::uint16_t type, std::string_view value);
    void addU32(std::uint16_t type, std::uint32_t value);
    void addXorAddress(std::uint16_t type, const Address& address);
    void addErrorCode(unsigned code, std::string_view reason);

    // The first attribute of that type, or null.
    const Attribute* find(std::uint16_t type) const;
    std::optional<std::string> string(std::uint16_t type) const;
    std::optional<std::uint32_t> u32(std::uint16_t type) const;
    std::optional<Address> xorAddress(std::uint16_t type) const;
    // Every attribute of that type that decodes (RFC 8656 section 7.3 answers a dual
    // allocation with two XOR-RELAYED-ADDRESS attributes).
    std::vector<Address> xorAddresses(std::uint16_t type) const;
    std::optional<ErrorCode> errorCode() const;
    // Comprehension-required types not in known (a response with one fails its transaction,
    // RFC 8489 section 6.3.3).
    std::vector<std::uint16_t> unknownRequired(std::span<const std::uint16_t> known) const;
};

// The datagram, with MESSAGE-INTEGRITY last when integrityKey is given (section 14.5) and
// FINGERPRINT after it when crc32 is given (the CRC-32 of ISO/IEC 3309 from a library). Empty
// when the attributes do not fit in one message.
using Crc32 = std::uint32_t (*)(ByteView data);
Bytes encode(const Message& message, std::optional<ByteView> integrityKey = std::nullopt,
             Crc32 crc32 = nullptr);

// The first two bits are 0 and the magic cookie is in place: worth decoding as STUN.
bool looksLikeStun(ByteView datagram);
std::optional<Message> decode(ByteView datagram);

// Recomputes the HMAC-SHA1 over the datagram up to MESSAGE-INTEGRITY, with the length field as
// it was when the sender computed it, and compares in constant time. False without one.
bool verifyIntegrity(ByteView datagram, const Message& decoded, ByteView key);

// The long-term credential key (section 9.2.2): MD5(username ":" realm ":" password). RFC 8489
// prepares realm and password with OpaqueString (RFC 5389 used SASLprep); the REST credentials
// that we use are printable ASCII (an expiry, a colon, a user name; base64), which that
// preparation leaves as they are, so none is done here.
std::array<std::uint8_t, 16> longTermKey(std::string_view username, std::string_view realm,
                                         std::string_view password);

// ---- ChannelData (RFC 8656 section 12.4) -----------------------------------------------------

inline constexpr std::uint16_t kMinChannel = 0x4000;
inline constexpr std::uint16_t kMaxChannel = 0x4FFF;

struct ChannelData {
    std::uint16_t channel = 0;
    ByteView data; // a view into the datagram
};

// padded: over TCP the frame is padded to a multiple of 4; over UDP it is not.
Bytes encodeChannelData(std::uint16_t channel, ByteView data, bool padded = false);
// A channel number in 0x4000-0x4FFF and a length that fits in the datagram.
std::optional<ChannelData> decodeChannelData(ByteView datagram);

} // namespace kw::proto::stun
