/*
 * Checks the byte layout that ByteWriter produces and that ByteReader takes the same bytes apart
 * again. Numbers are big-endian, strings and blobs carry a two-byte length, and raw bytes have
 * none. The reader's error handling is covered as well: one failed read ends all further reading,
 * so a decoder can chain its reads and test the outcome once.
 */
#include "proto/wire.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

namespace kw::proto {
namespace {

using test::fromHex;

TEST(ByteWriter, BigEndianLayout) {
    ByteWriter w;
    w.u8(0x01);
    w.u16(0x0203);
    w.u32(0x04050607);
    w.u64(0x08090a0b0c0d0e0full);
    w.str("hi");
    w.blob(Bytes{0xff});
    w.raw(Bytes{0xaa, 0xbb});
    // clang-format off
    EXPECT_EQ(toHex(w.bytes()), "01" "0203" "04050607" "08090a0b0c0d0e0f" "00026869" "0001ff" "aabb");
    // clang-format on
}

// The length field has 16 bits, so of 70000 bytes 65535 are kept and the prefix becomes ffff.
// Prefix and body must agree, or a reader would lose its place in whatever follows.
TEST(ByteWriter, CutsBlobsAtTheLengthFieldLimit) {
    ByteWriter w;
    w.blob(Bytes(70000, 1));
    const Bytes out = w.take();
    ASSERT_EQ(out.size(), 2u + 0xffff);
    EXPECT_EQ(out[0], 0xff);
    EXPECT_EQ(out[1], 0xff);
}

TEST(ByteReader, ReadsWhatTheWriterWrote) {
    const Bytes data = fromHex("01 0203 04050607 08090a0b0c0d0e0f 00026869 0001ff aabb");
    ByteReader r(data);
    std::uint8_t a = 0;
    std::uint16_t b = 0;
    std::uint32_t c = 0;
    std::uint64_t d = 0;
    std::string s;
    Bytes blob;
    std::array<std::uint8_t, 2> raw{};
    ASSERT_TRUE(r.u8(a) && r.u16(b) && r.u32(c) && r.u64(d) && r.str(s, 2) && r.blob(blob, 1) &&
                r.raw(raw));
    EXPECT_EQ(a, 0x01);
    EXPECT_EQ(b, 0x0203);
    EXPECT_EQ(c, 0x04050607u);
    EXPECT_EQ(d, 0x08090a0b0c0d0e0full);
    EXPECT_EQ(s, "hi");
    EXPECT_EQ(blob, Bytes{0xff});
    EXPECT_EQ(raw, (std::array<std::uint8_t, 2>{0xaa, 0xbb}));
    EXPECT_TRUE(r.atEnd());
}

// Two bytes are too few for a u32 but enough for a u8, so the second read would succeed if the
// failed one had merely left the position alone. A failed reader has nothing remaining and still
// is not atEnd, which keeps a decoder that checks only atEnd from accepting broken input.
TEST(ByteReader, FailureIsSticky) {
    const Bytes data = fromHex("0102");
    ByteReader r(data);
    std::uint32_t big = 0;
    std::uint8_t small = 0;
    EXPECT_FALSE(r.u32(big));
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.u8(small)) << "a failed reader must not resume at the old position";
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_FALSE(r.atEnd());
    EXPECT_TRUE(r.rest().empty());
}

struct StrCase {
    const char* name;
    const char* hex;
    // The longest body the caller accepts, in bytes and without the prefix. The limit itself is
    // still allowed.
    std::size_t max;
    bool ok;
};

class ByteReaderStrings : public ::testing::TestWithParam<StrCase> {};

// Strings and blobs share the same prefix rules, so each case runs through both, with a fresh
// reader because a failure would stick. In huge_length the limit of 70000 lets the announced 65535
// pass, and the read must fail on the missing body instead.
TEST_P(ByteReaderStrings, LengthPrefixChecks) {
    const auto& c = GetParam();
    const Bytes data = fromHex(c.hex);
    ByteReader r(data);
    std::string s;
    EXPECT_EQ(r.str(s, c.max), c.ok);
    EXPECT_EQ(r.ok(), c.ok);
    ByteReader r2(data);
    Bytes b;
    EXPECT_EQ(r2.blob(b, c.max), c.ok);
}

INSTANTIATE_TEST_SUITE_P(Cases, ByteReaderStrings,
                         ::testing::Values(StrCase{"empty_string", "0000", 0, true},
                                           StrCase{"at_limit", "0003616263", 3, true},
                                           StrCase{"over_limit", "0003616263", 2, false},
                                           StrCase{"short_body", "00036162", 3, false},
                                           StrCase{"short_length", "00", 3, false},
                                           StrCase{"no_length", "", 3, false},
                                           StrCase{"huge_length", "ffff", 70000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// rest consumes what it returns: the second call is empty, yet the reader is at its end and not
// failed.
TEST(ByteReader, RestTakesEverythingLeft) {
    const Bytes data = fromHex("01020304");
    ByteReader r(data);
    std::uint8_t a = 0;
    ASSERT_TRUE(r.u8(a));
    EXPECT_EQ(r.remaining(), 3u);
    EXPECT_EQ(toHex(r.rest()), "020304");
    EXPECT_TRUE(r.atEnd());
    EXPECT_TRUE(r.rest().empty());
}

} // namespace
} // namespace kw::proto
