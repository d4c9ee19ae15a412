#include "stun.h"

#include "wire.h"

#include <algorithm>

namespace kw::proto::stun {
namespace {

constexpr std::uint8_t kFamilyV4 = 0x01;
constexpr std::uint8_t kFamilyV6 = 0x02;
constexpr std::size_t kMaxBody = 0xFFFC; // the u16 length field, a multiple of 4

std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// RFC 8489 section 5: the class bits C0 and C1 sit at bits 4 and 8 of the type, between the
// method's bits.
std::uint16_t messageType(Method method, Class cls) {
    const auto m = static_cast<std::uint16_t>(method);
    const auto c = static_cast<std::uint16_t>(cls);
    return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                      ((c & 1) << 4) | ((c & 2) << 7));
}

void splitType(std::uint16_t type, Method& method, Class& cls) {
    cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
    method = static_cast<Method>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
}

void putU16(Bytes& b, std::size_t at, std::size_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// The XOR mask of section 14.2: the magic cookie, then (for IPv6) the transaction id.
std::array<std::uint8_t, 16> xorMask(const TransactionId& id) {
    std::array<std::uint8_t, 16> mask{};
    for (int i = 0; i < 4; ++i)
        mask[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
    std::copy(id.begin(), id.end(), mask.begin() + 4);
    return mask;
}

} // namespace

std::optional<Message> Message::make(Method method, Class cls) {
    Message m;
    m.method = method;
    m.cls = cls;
    if (!randomBytes(m.id)) return std::nullopt;
    return m;
}

void Message::addBytes(std::uint16_t type, ByteView value) {
    attributes.push_back(Attribute{type, Bytes(value.begin(), value.end())});
}

void Message::addString(std::uint16_t type, std::string_view value) { addBytes(type, view(value)); }

void Message::addU32(std::uint16_t type, std::uint32_t value) {
    ByteWriter w;
    w.u32(value);
    addBytes(type, w.bytes());
}

void Message::addXorAddress(std::uint16_t type, const Address& address) {
    const auto mask = xorMask(id);
    ByteWriter w;
    w.u8(0);
    w.u8(address.v6 ? kFamilyV6 : kFamilyV4);
    w.u16(static_cast<std::uint16_t>(address.port ^ (kMagicCookie >> 16)));
    const std::size_t size = address.v6 ? 16 : 4;
    for (std::size_t i = 0; i < size; ++i) w.u8(static_cast<std::uint8_t>(address.ip[i] ^ mask[i]));
    addBytes(type, w.bytes());
}

void Message::addErrorCode(unsigned code, std::string_view reason) {
    ByteWriter w;
    w.u16(0);
    w.u8(static_cast<std::uint8_t>(code / 100));
    w.u8(static_cast<std::uint8_t>(code % 100));
    w.raw(view(reason));
    addBytes(attr::ErrorCode, w.bytes());
}

const Attribute* Message::find(std::uint16_t type) const {
    auto it = std::find_if(attributes.begin(), attributes.end(),
                           [type](const Attribute& a) { return a.type == type; });
    return it == attributes.end() ? nullptr : &*it;
}

std::optional<std::string> Message::string(std::uint16_t type) const {
    const Attribute* a = find(type);
    if (a == nullptr) return std::nullopt;
    return std::string(a->value.begin(), a->value.end());
}

std::optional<std::uint32_t> Message::u32(std::uint16_t type) const {
    const Attribute* a = find(type);
    std::uint32_t v = 0;
    ByteReader r(a == nullptr ? ByteView{} : ByteView(a->value));
    if (a == nullptr || !r.u32(v) || !r.atEnd()) return std::nullopt;
    return v;
}

namespace {

std::optional<Address> decodeXorAddress(const Attribute* a, const TransactionId& id);

} // namespace

std::optional<Address> Message::xorAddress(std::uint16_t type) const {
    return decodeXorAddress(find(type), id);
}

std::vector<Address> Message::xorAddresses(std::uint16_t type) const {
    std::vector<Address> out;
    for (const Attribute& a : attributes)
        if (a.type == type)
            if (auto address = decodeXorAddress(&a, id)) out.push_back(*address);
    return out;
}

namespace {

std::optional<Address> decodeXorAddress(const Attribute* a, const TransactionId& id) {
    if (a == nullptr) return std::nullopt;
    ByteReader r(a->value);
    std::uint8_t reserved = 0, family = 0;
    std::uint16_t port = 0;
    if (!r.u8(reserved) || !r.u8(family) || !r.u16(port)) return std::nullopt;
    Address out;
    out.v6 = family == kFamilyV6;
    const std::size_t size = out.v6 ? 16 : 4;
    if ((family != kFamilyV4 && family != kFamilyV6) || r.remaining() != size) return std::nullopt;
    const auto mask = xorMask(id);
    if (!r.raw(std::span(out.ip.data(), size))) return std::nullopt;
    for (std::size_t i = 0; i < size; ++i) out.ip[i] ^= mask[i];
    out.port = static_cast<std::uint16_t>(port ^ (kMagicCookie >> 16));
    return out;
}

} // namespace

std::optional<ErrorCode> Message::errorCode() const {
    const Attribute* a = find(attr::ErrorCode);
    if (a == nullptr) return std::nullopt;
    ByteReader r(a->value);
    std::uint16_t reserved = 0;
    std::uint8_t hundreds = 0, number = 0;
    // Section 14.8: the class is 3-6 and the number 0-99.
    if (!r.u16(reserved) || !r.u8(hundreds) || !r.u8(number) || (hundreds & 0x07) < 3 ||
        (hundreds & 0x07) > 6 || number > 99)
        return std::nullopt;
    const ByteView rest = r.rest();
    return ErrorCode{(hundreds & 0x07) * 100u + number, std::string(rest.begin(), rest.end())};
}

std::vector<std::uint16_t> Message::unknownRequired(std::span<const std::uint16_t> known) const {
    std::vector<std::uint16_t> out;
    for (const auto& a : attributes)
        if (attr::comprehensionRequired(a.type) &&
            std::find(known.begin(), known.end(), a.type) == known.end() &&
            std::find(out.begin(), out.end(), a.type) == out.end())
            out.push_back(a.type);
    return out;
}

Bytes encode(const Message& message, std::optional<ByteView> integrityKey, Crc32 crc32) {
    ByteWriter w;
    w.u16(messageType(message.method, message.cls));
    w.u16(0); // the length, filled in below
    w.u32(kMagicCookie);
    w.raw(message.id);
    for (const auto& a : message.attributes) {
        if (a.value.size() > kMaxBody ||
            w.bytes().size() + 4 + padded(a.value.size()) > kHeaderSize + kMaxBody)
            return {};
        w.u16(a.type);
        w.u16(static_cast<std::uint16_t>(a.value.size()));
        w.raw(a.value);
        for (std::size_t i = a.value.size(); i < padded(a.value.size()); ++i) w.u8(0);
    }
    Bytes& out = w.bytes();
    const std::size_t trailer = (integrityKey ? 4 + kIntegritySize : 0) + (crc32 ? 8 : 0);
    if (out.size() - kHeaderSize + trailer > kMaxBody) return {};
    if (integrityKey) {
        // Section 14.5: the length already counts MESSAGE-INTEGRITY, but not what follows it.
        putU16(out, 2, out.size() - kHeaderSize + 4 + kIntegritySize);
        const auto mac = hmacSha1(*integrityKey, out);
        w.u16(attr::MessageIntegrity);
        w.u16(kIntegritySize);
        w.raw(mac);
    }
    if (crc32) {
        putU16(out, 2, out.size() - kHeaderSize + 8);
        const std::uint32_t fingerprint = crc32(out) ^ kFingerprintXor;
        w.u16(attr::Fingerprint);
        w.u16(4);
        w.u32(fingerprint);
    }
    putU16(out, 2, out.size() - kHeaderSize);
    return w.take();
}

bool looksLikeStun(ByteView datagram) {
    return datagram.size() >= kHeaderSize && (datagram[0] & 0xC0) == 0 && datagram[4] == 0x21 &&
           datagram[5] == 0x12 && datagram[6] == 0xA4 && datagram[7] == 0x42;
}

std::optional<Message> decode(ByteView datagram) {
    if (!looksLikeStun(datagram)) return std::nullopt;
    ByteReader r(datagram);
    std::uint16_t type = 0, length = 0;
    std::uint32_t cookie = 0;
    Message m;
    if (!r.u16(type) || !r.u16(length) || !r.u32(cookie) || !r.raw(m.id) || length % 4 != 0 ||
        r.remaining() != length)
        return std::nullopt;
    splitType(type, m.method, m.cls);
    bool afterIntegrity = false;
    while (!r.atEnd()) {
        const std::size_t offset = datagram.size() - r.remaining();
        std::uint16_t attrType = 0, attrLength = 0;
        if (!r.u16(attrType) || !r.u16(attrLength) || r.remaining() < padded(attrLength))
            return std::nullopt;
        Bytes value(attrLength);
        Bytes padding(padded(attrLength) - attrLength);
        if (!r.raw(value) || !r.raw(padding)) return std::nullopt;
        if (attrType == attr::Fingerprint) {
            // Always the last attribute (section 14.7). Its CRC is not checked: we demultiplex
            // by source address and first byte, which is what a FINGERPRINT would add.
            if (attrLength != 4 || !r.atEnd()) return std::nullopt;
            break;
        }
        if (afterIntegrity)
            continue; // section 14.5: everything after MESSAGE-INTEGRITY but FINGERPRINT is ignored
        if (attrType == attr::MessageIntegrity) {
            if (attrLength != kIntegritySize) return std::nullopt;
            m.integrityOffset = offset;
            afterIntegrity = true;
            continue;
        }
        m.attributes.push_back(Attribute{attrType, std::move(value)});
    }
    return m;
}

bool verifyIntegrity(ByteView datagram, const Message& decoded, ByteView key) {
    if (!decoded.integrityOffset) return false;
    const std::size_t offset = *decoded.integrityOffset;
    if (offset < kHeaderSize || offset + 4 + kIntegritySize > datagram.size()) return false;
    Bytes covered(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(offset));
    putU16(covered, 2, offset - kHeaderSize + 4 + kIntegritySize);
    const auto mac = hmacSha1(key, covered);
    return constantTimeEqual(mac, datagram.subspan(offset + 4, kIntegritySize));
}

std::array<std::uint8_t, 16> longTermKey(std::string_view username, std::string_view realm,
                                         std::string_view password) {
    std::string text;
    text.reserve(username.size() + realm.size() + password.size() + 2);
    text.append(username).append(":").append(realm).append(":").append(password);
    const auto key = md5(view(text));
    secureWipe(text.data(), text.size());
    return key;
}

Bytes encodeChannelData(std::uint16_t channel, ByteView data, bool pad) {
    if (channel < kMinChannel || channel > kMaxChannel || data.size() > 0xFFFF) return {};
    ByteWriter w;
    w.u16(channel);
    w.u16(static_cast<std::uint16_t>(data.size()));
    w.raw(data);
    if (pad)
        for (std::size_t i = data.size(); i < padded(data.size()); ++i) w.u8(0);
    return w.take();
}

std::optional<ChannelData> decodeChannelData(ByteView datagram) {
    ByteReader r(datagram);
    std::uint16_t channel = 0, length = 0;
    if (!r.u16(channel) || !r.u16(length) || channel < kMinChannel || channel > kMaxChannel ||
        length > r.remaining())
        return std::nullopt;
    return ChannelData{channel, datagram.subspan(4, length)};
}

} // namespace kw::proto::stun
