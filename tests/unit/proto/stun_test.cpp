// The STUN codec against the RFC 5769 sample messages, round trips of every attribute the TURN
// client uses, and a table of malformed datagrams that the decoder must refuse.
#include "proto/stun.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

namespace kw::proto::stun {
namespace {

using test::bytesOf;
using test::fromHex;

// ---- RFC 5769 sample messages ----------------------------------------------------------------

// Section 2.1; its padding bytes are spaces, which a receiver must not care about.
const char* const kSampleRequest =
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff"
    "80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf";
// Sections 2.2 and 2.3.
const char* const kSampleIpv4Response =
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96";
// The address attribute (0x0020) is XORed with the cookie followed by the transaction id: its
// first four bytes, 0113a9fa ^ 2112a442, give 20010db8, and the port a147 ^ 2112 gives 0x8055,
// which is 32853.
const char* const kSampleIpv6Response =
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "80280004 c8fb0b4c";
// Section 2.4: long-term credentials, a username of six katakana and the password "TheMatrIX"
// as SASLprep leaves it.
const char* const kSampleLongTermRequest =
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e"
    "00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"
    "0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
    "0014000b 6578616d 706c652e 6f726700"
    "00080014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666";
// UTF-8 with three bytes to a character, so 18 bytes in all: the 0x0012 in the length of the
// sample's USERNAME. Two zero bytes then pad the value to 20.
const char* const kLongTermUser =
    "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";

// Fills the first four bytes of ip and leaves v6 and the remaining bytes as Address initialises
// them.
Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    Address out;
    out.ip[0] = a, out.ip[1] = b, out.ip[2] = c, out.ip[3] = d;
    out.port = port;
    return out;
}

// hex must not decode to more bytes than out.ip holds, because std::copy takes its length from the
// source. The callers here pass 32 digits, which are 16 bytes.
Address v6(const char* hex, std::uint16_t port) {
    Address out;
    out.v6 = true;
    const Bytes ip = fromHex(hex);
    std::copy(ip.begin(), ip.end(), out.ip.begin());
    out.port = port;
    return out;
}

// One sample with the values expected from it. key is the HMAC key itself: the password's bytes
// for the short-term samples, the derived key for the long-term one. An empty mapped means that
// the message must not yield an address.
struct SampleCase {
    const char* name;
    const char* hex;
    Bytes key;
    Class cls;
    std::uint16_t textType; // SOFTWARE or USERNAME
    std::string text;
    std::optional<Address> mapped; // XOR-MAPPED-ADDRESS
};

class Rfc5769 : public ::testing::TestWithParam<SampleCase> {};

TEST_P(Rfc5769, DecodesAndVerifies) {
    const auto& c = GetParam();
    const Bytes wire = fromHex(c.hex);
    ASSERT_TRUE(looksLikeStun(wire));
    const auto m = decode(wire);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->method, Method::Binding);
    EXPECT_EQ(m->cls, c.cls);
    EXPECT_EQ(m->string(c.textType), c.text);
    EXPECT_EQ(m->xorAddress(attr::XorMappedAddress), c.mapped);
    // Verification takes the datagram as received besides the decoded message. Encoding the
    // message again would replace padding such as the spaces in the request sample, and the MAC
    // would no longer match.
    EXPECT_TRUE(verifyIntegrity(wire, *m, c.key));

    // Flips a single bit, so the wrong key has the same length as the right one. back() requires
    // that no sample has an empty key.
    Bytes wrongKey = c.key;
    wrongKey.back() ^= 1;
    EXPECT_FALSE(verifyIntegrity(wire, *m, wrongKey));
    // Any change to a covered byte breaks the MAC; bytes after it (FINGERPRINT) are not covered.
    for (std::size_t i :
         {std::size_t{1}, std::size_t{9}, std::size_t{24}, *m->integrityOffset - 1}) {
        // Byte 1 lies in the message type and byte 9 in the transaction id. Byte 24 is the first
        // value byte of the first attribute, after 20 bytes of message header and 4 of attribute
        // header. The last position is the byte just before the offset that decode recorded for
        // the integrity attribute.
        Bytes damaged = wire;
        damaged[i] ^= 0x01;
        const auto d = decode(damaged);
        // The damage may already make the datagram undecodable, which counts as a refusal too.
        // Only a datagram that still decodes has to fail at the MAC, and the || keeps *d from
        // being read when there is no message.
        EXPECT_TRUE(!d || !verifyIntegrity(damaged, *d, c.key)) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, Rfc5769,
    ::testing::Values(SampleCase{"request", kSampleRequest, bytesOf("VOkJxbRl1RmTxUk/WvJxBt"),
                                 Class::Request, attr::Username, "evtj:h6vY", std::nullopt},
                      SampleCase{"ipv4_response", kSampleIpv4Response,
                                 bytesOf("VOkJxbRl1RmTxUk/WvJxBt"), Class::Success, attr::Software,
                                 "test vector", v4(192, 0, 2, 1, 32853)},
                      SampleCase{"ipv6_response", kSampleIpv6Response,
                                 bytesOf("VOkJxbRl1RmTxUk/WvJxBt"), Class::Success, attr::Software,
                                 "test vector", v6("20010db8123456780011223344556677", 32853)},
                      SampleCase{"long_term_request", kSampleLongTermRequest,
                                 [] {
                                     // longTermKey does not return Bytes, so the lambda copies its
                                     // result into the type that the table holds. k has to be a
                                     // named variable because begin() and end() must come from the
                                     // same object.
                                     const auto k = longTermKey(kLongTermUser, "example.org",
                                                                "TheMatrIX");
                                     return Bytes(k.begin(), k.end());
                                 }(),
                                 Class::Request, attr::Username, kLongTermUser, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc5769, EncoderReproducesTheLongTermSample) {
    // The one sample whose padding is zeros, as ours is: the encoder must give it byte for byte.
    const Bytes wire = fromHex(kSampleLongTermRequest);
    const auto m = decode(wire);
    ASSERT_TRUE(m);
    // The copy carries over the transaction id and the attributes in their order, both of which
    // the byte comparison depends on. The recorded offset belongs to the received datagram, so it
    // is cleared before encode computes a new MAC from the key.
    Message copy = *m;
    copy.integrityOffset.reset();
    const auto key = longTermKey(kLongTermUser, "example.org", "TheMatrIX");
    EXPECT_EQ(toHex(encode(copy, ByteView(key))), toHex(wire));
}

// ---- round trips -----------------------------------------------------------------------------

struct TypeCase {
    const char* name;
    Method method;
    Class cls;
    std::uint16_t wireType; // RFC 8656 section 18 and RFC 8489 section 5
};

class MessageTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(MessageTypes, EncodeAndDecode) {
    const auto& c = GetParam();
    auto m = Message::make(c.method, c.cls);
    ASSERT_TRUE(m);
    const Bytes wire = encode(*m);
    // Without attributes, key or CRC function the datagram is the bare header, so encode must not
    // add an integrity or fingerprint attribute of its own accord.
    ASSERT_EQ(wire.size(), kHeaderSize);
    // The type is big-endian on the wire. The shift binds tighter than the |, so this needs no
    // parentheses.
    EXPECT_EQ(wire[0] << 8 | wire[1], c.wireType);
    const auto back = decode(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->method, c.method);
    EXPECT_EQ(back->cls, c.cls);
    EXPECT_EQ(back->id, m->id);
}

// The two class bits sit at 0x0010 and 0x0100, in between the bits of the method. Allocate is
// 0x0003, so its success is 0x0103 and its error, with both bits set, 0x0113. Send is 0x0006, and
// as an indication it becomes 0x0016. The rows cover all four classes, so a swap of the two bits
// shows up.
INSTANTIATE_TEST_SUITE_P(
    Turn, MessageTypes,
    ::testing::Values(TypeCase{"binding_request", Method::Binding, Class::Request, 0x0001},
                      TypeCase{"binding_success", Method::Binding, Class::Success, 0x0101},
                      TypeCase{"allocate_request", Method::Allocate, Class::Request, 0x0003},
                      TypeCase{"allocate_success", Method::Allocate, Class::Success, 0x0103},
                      TypeCase{"allocate_error", Method::Allocate, Class::Error, 0x0113},
                      TypeCase{"refresh_request", Method::Refresh, Class::Request, 0x0004},
                      TypeCase{"send_indication", Method::Send, Class::Indication, 0x0016},
                      TypeCase{"data_indication", Method::Data, Class::Indication, 0x0017},
                      TypeCase{"create_permission", Method::CreatePermission, Class::Request,
                               0x0008},
                      TypeCase{"channel_bind_error", Method::ChannelBind, Class::Error, 0x0119}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StunMessage, EveryAttributeRoundTrips) {
    auto m = Message::make(Method::Allocate, Class::Success);
    ASSERT_TRUE(m);
    const Address relayed = v4(203, 0, 113, 9, 50000);
    const Address peer = v6("20010db8000000000000000000000001", 1);
    m->addXorAddress(attr::XorRelayedAddress, relayed);
    m->addXorAddress(attr::XorPeerAddress, peer);
    m->addU32(attr::Lifetime, 600);
    m->addString(attr::Realm, "kw.test"); // 7 bytes: padded
    m->addBytes(attr::Data, Bytes{1, 2, 3, 4, 5});
    m->addErrorCode(438, "Stale Nonce");
    m->addBytes(0x8123, Bytes{9}); // unknown, comprehension-optional
    const Bytes wire = encode(*m);
    ASSERT_FALSE(wire.empty());
    // The values of 7, 5, 11 and 1 bytes, the reason phrase among them, do not end on a multiple
    // of four by themselves, so this holds only if each is padded.
    EXPECT_EQ(wire.size() % 4, 0u);
    const auto back = decode(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->xorAddress(attr::XorRelayedAddress), relayed);
    EXPECT_EQ(back->xorAddress(attr::XorPeerAddress), peer);
    EXPECT_EQ(back->u32(attr::Lifetime), 600u);
    EXPECT_EQ(back->string(attr::Realm), "kw.test");
    // The length field counts the value without its padding: five bytes come back, although eight
    // were sent.
    EXPECT_EQ(back->find(attr::Data)->value, (Bytes{1, 2, 3, 4, 5}));
    ASSERT_TRUE(back->errorCode());
    EXPECT_EQ(back->errorCode()->code, 438u);
    EXPECT_EQ(back->errorCode()->reason, "Stale Nonce");
    const std::uint16_t known[] = {
        attr::XorRelayedAddress, attr::XorPeerAddress, attr::Lifetime, attr::Realm, attr::Data,
        attr::ErrorCode};
    EXPECT_TRUE(back->unknownRequired(known).empty());
    // With only the first three types known, the other required ones are reported in the order in
    // which they were added, not sorted by number. 0x8123 stays out of both results because its
    // top bit marks it as optional.
    EXPECT_EQ(back->unknownRequired(std::span(known, 3)),
              (std::vector<std::uint16_t>{attr::Realm, attr::Data, attr::ErrorCode}));
}

TEST(StunMessage, AddressesAreXoredOnTheWire) {
    // XORed so that NATs that rewrite addresses inside payloads leave it alone (RFC 8489
    // section 14.2): port 4242 ^ 0x2112, 127.0.0.1 ^ the magic cookie.
    auto m = Message::make(Method::Send, Class::Indication);
    ASSERT_TRUE(m);
    m->addXorAddress(attr::XorPeerAddress, v4(127, 0, 0, 1, 4242));
    const Bytes wire = encode(*m);
    // Twelve bytes are 4 of attribute header and 8 of value: a zero byte, the family (1 for IPv4),
    // the port in two bytes and the address in four.
    ASSERT_EQ(wire.size(), kHeaderSize + 12);
    EXPECT_EQ(toHex(ByteView(wire).subspan(kHeaderSize)),
              "0012000800013180"
              "5e12a443");
}

TEST(StunMessage, AttributesAfterIntegrityAreIgnored) {
    auto m = Message::make(Method::Refresh, Class::Success);
    ASSERT_TRUE(m);
    m->addU32(attr::Lifetime, 300);
    const Bytes key = bytesOf("key");
    Bytes wire = encode(*m, ByteView(key));
    // Append LIFETIME 0 after MESSAGE-INTEGRITY and fix the length: an attacker's addition.
    const Bytes extra = fromHex("000d000400000000");
    wire.insert(wire.end(), extra.begin(), extra.end());
    // Writing the low byte alone is enough while the body stays under 256 bytes. Here it is 8 for
    // LIFETIME, 24 for the integrity attribute and 8 for the addition: 40, so the high byte
    // remains zero. Without this step decode would refuse the datagram for bytes past its stated
    // length.
    wire[3] = static_cast<std::uint8_t>(wire.size() - kHeaderSize);
    const auto back = decode(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->u32(attr::Lifetime), 300u);
    // The MAC still matches although the length in the header has changed, because it is computed
    // with a length that ends at the integrity attribute, whatever follows it.
    EXPECT_TRUE(verifyIntegrity(wire, *back, key));
}

TEST(StunMessage, IntegrityAndFingerprintTogether) {
    auto m = Message::make(Method::Binding, Class::Request);
    ASSERT_TRUE(m);
    m->addString(attr::Username, "user");
    const Bytes key = bytesOf("secret");
    // Any function serves the layout check; the decoder does not check the CRC.
    const Crc32 fakeCrc = [](ByteView data) { return static_cast<std::uint32_t>(data.size()); };
    const Bytes wire = encode(*m, ByteView(key), fakeCrc);
    // USERNAME takes 4 bytes of header and 4 of value, the integrity attribute 4 and a MAC of 20,
    // the fingerprint 4 and 4. With the header that makes 60 bytes.
    ASSERT_EQ(wire.size(), kHeaderSize + 8 + 24 + 8);
    EXPECT_EQ(wire[wire.size() - 8] << 8 | wire[wire.size() - 7], attr::Fingerprint);
    const std::uint32_t fp = static_cast<std::uint32_t>(
        wire[wire.size() - 4] << 24 | wire[wire.size() - 3] << 16 | wire[wire.size() - 2] << 8 |
        wire[wire.size() - 1]);
    // The fake CRC returns the number of bytes it was given, so this shows what encode passes to
    // it: all that precedes the fingerprint attribute, 60 - 8 = 52 bytes. The result is XORed with
    // the constant before it is written.
    EXPECT_EQ(fp, (wire.size() - 8) ^ kFingerprintXor);
    const auto back = decode(wire);
    ASSERT_TRUE(back);
    EXPECT_TRUE(verifyIntegrity(wire, *back, key));
}

TEST(StunMessage, TooLargeEncodesToNothing) {
    auto m = Message::make(Method::Send, Class::Indication);
    ASSERT_TRUE(m);
    // 0xFFF0 bytes and their header make 65524, which still fits the 16-bit length field. The
    // second attribute adds 36 and brings the body to 65560, past 65535. encode reports this by an
    // empty result, so callers have to check for it.
    m->addBytes(attr::Data, Bytes(0xFFF0, 0));
    m->addBytes(attr::Data, Bytes(0x20, 0));
    EXPECT_TRUE(encode(*m).empty());
}

// ---- malformed input -------------------------------------------------------------------------

struct MalformedCase {
    const char* name;
    const char* hex;
};

class MalformedStun : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedStun, IsRefused) { EXPECT_FALSE(decode(fromHex(GetParam().hex))); }

// A valid header with a 12-byte transaction id is 0001LLLL 2112a442 + 24 hex digits.
#define KW_ID "000102030405060708090a0b"
// The length field must equal the number of bytes after the header, so both a length of 8 and one
// of 0 fail when 4 bytes follow. The short header has 19 bytes where 20 are needed. In
// attribute_past_message the length of the datagram is right, but the attribute claims five bytes
// and four are left.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, MalformedStun,
    ::testing::Values(
        MalformedCase{"empty", ""},
        MalformedCase{"short_header", "000100002112a442000102030405060708090a"},
        MalformedCase{"top_bits_set", "400100002112a442" KW_ID},
        MalformedCase{"wrong_cookie", "000100002112a443" KW_ID},
        MalformedCase{"length_not_multiple_of_4", "000100022112a442" KW_ID "0000"},
        MalformedCase{"length_past_end", "000100082112a442" KW_ID "00060000"},
        MalformedCase{"length_short_of_end", "000100002112a442" KW_ID "00060000"},
        MalformedCase{"attribute_header_cut", "000100042112a442" KW_ID "0006"},
        MalformedCase{"attribute_past_message", "000100082112a442" KW_ID "0006000561626364"},
        MalformedCase{"padding_past_message", "000100082112a442" KW_ID "0006000261620000"
                                              "00060001"},
        MalformedCase{"integrity_wrong_size", "000100082112a442" KW_ID "0008000400000000"},
        MalformedCase{"fingerprint_wrong_size",
                      "0001000c2112a442" KW_ID "802800080000000000000000"},
        MalformedCase{"fingerprint_not_last", "000100102112a442" KW_ID "8028000400000000"
                                              "0006000061620000"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef KW_ID

struct BadAttributeCase {
    const char* name;
    std::uint16_t type;
    const char* value;
};

class BadAttribute : public ::testing::TestWithParam<BadAttributeCase> {};

TEST_P(BadAttribute, ReadsAsAbsent) {
    const auto& c = GetParam();
    Message m;
    m.addBytes(c.type, fromHex(c.value));
    // addBytes and encode take the value as it is, without checking it against the type. That lets
    // the test build a well-formed datagram around a bad value.
    const auto back = decode(encode(m));
    ASSERT_TRUE(back); // the message is well formed; only the attribute is not
    // All three readers are asked, whatever type the row has. A new row should therefore not use a
    // value of exactly four bytes, which u32 could read as a number.
    EXPECT_FALSE(back->xorAddress(c.type));
    EXPECT_FALSE(back->u32(c.type));
    EXPECT_FALSE(back->errorCode());
}

// An address value is 8 bytes for family 1 and 20 for family 2, so 9 bytes and 8 bytes fail
// respectively. In an error code the third byte is the class, which runs from 3 to 6, and the
// fourth the number, at most 99: 0x64 is 100. LIFETIME must have four bytes, neither three nor
// five.
INSTANTIATE_TEST_SUITE_P(
    Values, BadAttribute,
    ::testing::Values(BadAttributeCase{"address_family_3", attr::XorPeerAddress,
                                       "00030000aabbccdd"},
                      BadAttributeCase{"ipv4_too_long", attr::XorPeerAddress, "00010000aabbccdd00"},
                      BadAttributeCase{"ipv6_too_short", attr::XorPeerAddress, "00020000aabbccdd"},
                      BadAttributeCase{"address_cut", attr::XorMappedAddress, "0001"},
                      BadAttributeCase{"lifetime_short", attr::Lifetime, "000001"},
                      BadAttributeCase{"lifetime_long", attr::Lifetime, "0000000100"},
                      BadAttributeCase{"error_class_7", attr::ErrorCode, "0000070041"},
                      BadAttributeCase{"error_class_2", attr::ErrorCode, "0000020041"},
                      BadAttributeCase{"error_number_100", attr::ErrorCode, "0000046441"},
                      BadAttributeCase{"error_cut", attr::ErrorCode, "000004"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- ChannelData -----------------------------------------------------------------------------

TEST(ChannelData, FramesOverUdpAndTcp) {
    const Bytes data{1, 2, 3, 4, 5};
    // Channel, length and data make nine bytes. Over TCP three zeros bring them to twelve, while
    // the length field still says 5, so the receiver can tell the padding from data.
    EXPECT_EQ(toHex(encodeChannelData(0x4001, data)), "400100050102030405");
    EXPECT_EQ(toHex(encodeChannelData(0x4001, data, true)), "400100050102030405000000");
    for (bool padded : {false, true}) {
        // 0x4FFF is the highest channel that is accepted. The values next to the range, 0x3FFF
        // below and 0x5000 above, give an empty frame further down.
        const Bytes frame = encodeChannelData(0x4FFF, data, padded);
        const auto back = decodeChannelData(frame);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->channel, 0x4FFF);
        EXPECT_EQ(Bytes(back->data.begin(), back->data.end()), data);
    }
    EXPECT_TRUE(encodeChannelData(0x3FFF, data).empty());
    EXPECT_TRUE(encodeChannelData(0x5000, data).empty());
}

struct BadFrameCase {
    const char* name;
    const char* hex;
};

class BadChannelData : public ::testing::TestWithParam<BadFrameCase> {};

TEST_P(BadChannelData, IsRefused) { EXPECT_FALSE(decodeChannelData(fromHex(GetParam().hex))); }

// The two range rows are complete frames with one byte of data, so only the channel number can
// refuse them. A STUN message starts with two zero bits and thus falls below the channel range. In
// length_past_end five bytes are claimed and four follow.
INSTANTIATE_TEST_SUITE_P(Frames, BadChannelData,
                         ::testing::Values(BadFrameCase{"empty", ""},
                                           BadFrameCase{"header_cut", "400100"},
                                           BadFrameCase{"length_past_end", "4001000501020304"},
                                           BadFrameCase{"below_range", "3fff000101"},
                                           BadFrameCase{"reserved_range", "5000000101"},
                                           BadFrameCase{"stun_message", "0001000001"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kw::proto::stun
