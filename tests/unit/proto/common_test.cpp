// The backend-independent helpers: encoding, comparison, wiping.
#include "proto/crypto.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>

namespace kw::proto {
namespace {

using test::bytesOf;

struct B64Case {
    const char* plain;
    const char* encoded;
};

class Base64Rfc4648 : public ::testing::TestWithParam<B64Case> {};

// RFC 4648 section 10.
TEST_P(Base64Rfc4648, EncodesAndDecodes) {
    const auto& c = GetParam();
    EXPECT_EQ(base64Encode(bytesOf(c.plain)), c.encoded);
    // The two stale bytes prove that decoding replaces the output instead of appending; for the
    // empty vector it must leave nothing behind.
    Bytes out{9, 9};
    ASSERT_TRUE(base64Decode(c.encoded, out));
    EXPECT_EQ(out, bytesOf(c.plain));
}

INSTANTIATE_TEST_SUITE_P(Vectors, Base64Rfc4648,
                         ::testing::Values(B64Case{"", ""}, B64Case{"f", "Zg=="},
                                           B64Case{"fo", "Zm8="}, B64Case{"foo", "Zm9v"},
                                           B64Case{"foob", "Zm9vYg=="},
                                           B64Case{"fooba", "Zm9vYmE="},
                                           B64Case{"foobar", "Zm9vYmFy"}));

class Base64Strict : public ::testing::TestWithParam<const char*> {};

TEST_P(Base64Strict, Rejects) {
    // Starts non-empty so that the check below shows a failed decode clears its output, leaving no
    // partial result for a caller to use.
    Bytes out{1};
    EXPECT_FALSE(base64Decode(GetParam(), out));
    EXPECT_TRUE(out.empty());
}

// In "Zh==", h is 33, binary 100001: its top two bits finish the byte and the low four, 0001, must
// be zero. Accepting it would give "f" a second encoding beside "Zg==".
INSTANTIATE_TEST_SUITE_P(Malformed, Base64Strict,
                         ::testing::Values("Zg", "Zg=", "Zm9", "Z===", "====", "Zm=v", "=m9v",
                                           "Zm9vYg==Zm9v", "Zm9v\n", " Zm9v", "Zm9-", "Zm9_",
                                           "Zm9v\xC3\xA4",
                                           "Zh==", // "f" with non-zero unused bits
                                           "Zm9=", // "fo" with non-zero unused bits
                                           std::string_view("Zm\0v", 4).data()));

TEST(Base64, AllByteValuesRoundTrip) {
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    // 37 leaves remainder 1 when divided by 3, so lengths 0, 37 and 74 end with no padding, two
    // signs and one, and the cycle repeats up to 222.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const ByteView part = ByteView(all).first(n);
        Bytes back;
        ASSERT_TRUE(base64Decode(base64Encode(part), back));
        EXPECT_EQ(back, Bytes(part.begin(), part.end()));
    }
}

TEST(Base64, EmbeddedNulIsRejected) {
    Bytes out;
    // The explicit length keeps the NUL inside the view; with four characters, the input can't be
    // refused for its length alone.
    EXPECT_FALSE(base64Decode(std::string_view("Zm\0v", 4), out));
}

struct EqCase {
    const char* name;
    Bytes a, b;
    bool equal;
};

class ConstantTimeEqualCases : public ::testing::TestWithParam<EqCase> {};

TEST_P(ConstantTimeEqualCases, Compares) {
    const auto& c = GetParam();
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal);
}

// The last pair would compare equal if a missing byte were read as zero, so length has to count.
// The lambda makes each name a test name suffix: keep them unique, using letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConstantTimeEqualCases,
                         ::testing::Values(EqCase{"both_empty", {}, {}, true},
                                           EqCase{"same", {1, 2, 3}, {1, 2, 3}, true},
                                           EqCase{"first_differs", {0, 2, 3}, {1, 2, 3}, false},
                                           EqCase{"last_differs", {1, 2, 3}, {1, 2, 4}, false},
                                           EqCase{"high_bit", {0x80}, {0x00}, false},
                                           EqCase{"prefix", {1, 2}, {1, 2, 3}, false},
                                           EqCase{"empty_vs_one", {}, {0}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Hex, LowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(toHex(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
    EXPECT_EQ(toHex({}), "");
}

TEST(Hex, ReadsBackOnlyWhatToHexWrites) {
    Bytes out;
    ASSERT_TRUE(fromHex("000fa0ff", out));
    EXPECT_EQ(out, (Bytes{0x00, 0x0f, 0xa0, 0xff}));
    // The output still holds four bytes here, so empty input must succeed and also clear it.
    ASSERT_TRUE(fromHex("", out));
    EXPECT_TRUE(out.empty());
    // Apart from "0", these have even length and must fail on their characters. A lenient number
    // parser would take "-1" or "0x00".
    for (const char* bad : {"0", "000FA0FF", "0g", "0 ", "-1", "0x00"})
        EXPECT_FALSE(fromHex(bad, out)) << bad;
}

TEST(Wipe, ZeroesTheBytesAndTheKeyPair) {
    std::array<std::uint8_t, 5> buf{1, 2, 3, 4, 5};
    // Wipes three of five bytes, so an overrun would show in the 4 and 5.
    secureWipe(buf.data(), 3);
    EXPECT_EQ(buf, (std::array<std::uint8_t, 5>{0, 0, 0, 4, 5}));

    // The destructor runs on storage we own, so its effect can be observed afterwards.
    alignas(EcKeyPair) std::uint8_t storage[sizeof(EcKeyPair)];
    auto* pair = new (storage) EcKeyPair;
    // A non-zero fill ensures that zeros found later come from the destructor.
    pair->priv.fill(0xab);
    pair->~EcKeyPair();
    const auto* priv = storage + offsetof(EcKeyPair, priv);
    for (std::size_t i = 0; i < sizeof(EcPrivate); ++i) EXPECT_EQ(priv[i], 0) << i;
}

} // namespace
} // namespace kw::proto
