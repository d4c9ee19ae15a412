// The CNG backend's own P-256 arithmetic (proto/crypto_cng_p256.cpp), built natively and checked
// against OpenSSL: under wine it does every ECDH, so a carry slip there would break handshakes
// between Windows and Linux nodes in ways the Windows tests alone could not pin down.
#include "proto/crypto_cng_p256.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace kw::proto {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One key in two forms: the handle for OpenSSL's own derivation, the raw bytes for the p256
// functions. The unique_ptr makes the pair movable but not copyable.
struct OpenSslPair {
    Pkey key;
    EcPrivate priv{};
    EcPublic pub{};
};

// Checks here use EXPECT because gtest's ASSERT macros need a function returning void; a failed
// step is recorded and the pair is still returned.
OpenSslPair generate() {
    OpenSslPair out;
    out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    EXPECT_TRUE(out.key);
    // Must start null: OpenSSL then allocates the number itself and leaves it to the caller to
    // free.
    BIGNUM* d = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(out.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d));
    // Padding keeps the width fixed: a scalar with a zero top byte would otherwise come out as 31
    // bytes and sit one place too far left.
    EXPECT_EQ(32, BN_bn2binpad(d, out.priv.data(), 32));
    BN_clear_free(d);
    std::size_t len = 0;
    EXPECT_EQ(1, EVP_PKEY_get_octet_string_param(out.key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                 out.pub.data(), out.pub.size(), &len));
    EXPECT_EQ(65u, len); // uncompressed, OpenSSL's default for EC keys
    return out;
}

// Derives with own's private half and peer's public half. No KDF is set, so the result is the bare
// 32-byte X coordinate of the shared point.
Digest opensslEcdh(const OpenSslPair& own, const OpenSslPair& peer) {
    Digest shared{};
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(own.key.get(), nullptr), EVP_PKEY_CTX_free);
    // Goes in as the room in the buffer and comes back as the bytes written.
    std::size_t len = shared.size();
    EXPECT_EQ(1, EVP_PKEY_derive_init(ctx.get()));
    EXPECT_EQ(1, EVP_PKEY_derive_set_peer(ctx.get(), peer.key.get()));
    EXPECT_EQ(1, EVP_PKEY_derive(ctx.get(), shared.data(), &len));
    EXPECT_EQ(32u, len);
    return shared;
}

// Reads two digits per byte, so "046b" gives 0x04, 0x6b. The string needs at least 2 * N digits:
// stoul or substr throws on a shorter one, and further digits are ignored.
template <std::size_t N>
std::array<std::uint8_t, N> fromHex(const std::string& hex) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

TEST(P256Fallback, AgreesWithOpenSslOnRandomKeys) {
    for (int i = 0; i < 128; ++i) {
        OpenSslPair a = generate(), b = generate();
        EcPublic derived{};
        ASSERT_TRUE(p256::multiplyBase(a.priv, derived));
        ASSERT_EQ(a.pub, derived) << "d * G, round " << i;
        EcPublic product{};
        ASSERT_TRUE(p256::multiply(a.priv, b.pub, product));
        const Digest expected = opensslEcdh(a, b);
        // The product is tag, X, Y in 65 bytes; skipping the tag lines X up with OpenSSL's secret.
        // Y has no counterpart there, so the curve check below covers it.
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), product.begin() + 1))
            << "ECDH X coordinate, round " << i;
        ASSERT_TRUE(p256::isOnCurve(product));
    }
}

// Points are written uncompressed: 04, then 32 bytes of X and 32 of Y.
constexpr const char* kG =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
constexpr const char* kTwoG =
    "047cf27b188d034f7e8a52380304b51ac3c08969e277f21b35a60b48fc47669978"
    "07775510db8ed040293d9ac69f7430dbba7dade63ce982299e04b79d227873d1";
constexpr const char* kMinusG = // (n - 1) * G = (Gx, p - Gy)
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a";
// The order of G: valid scalars run from 1 to n - 1, so this value is the first one refused at the
// top.
constexpr const char* kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
constexpr const char* kNMinus1 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";

TEST(P256Fallback, ScalarEdges) {
    struct Case {
        const char* name;
        std::string scalar;
        const char* expected; // null: the scalar is refused
    };
    const Case cases[] = {
        {"zero", std::string(64, '0'), nullptr},
        {"one", std::string(63, '0') + "1", kG},
        {"two", std::string(63, '0') + "2", kTwoG},
        {"n - 1", kNMinus1, kMinusG},
        {"n", kN, nullptr},
        {"above n", std::string(64, 'f'), nullptr},
    };
    for (const Case& c : cases) {
        const EcPrivate d = fromHex<32>(c.scalar);
        EcPublic out{};
        EXPECT_EQ(c.expected != nullptr, p256::isValidScalar(d)) << c.name;
        ASSERT_EQ(c.expected != nullptr, p256::multiplyBase(d, out)) << c.name;
        if (c.expected) {
            EXPECT_EQ(fromHex<65>(c.expected), out) << c.name;
        }
        // G goes in as an ordinary peer point here, so the general routine must accept and refuse
        // the same scalars as the fixed-base one.
        EXPECT_EQ(c.expected != nullptr, p256::multiply(d, fromHex<65>(kG), out)) << c.name;
    }
}

TEST(P256Fallback, RejectsPointsOffTheCurve) {
    const EcPublic g = fromHex<65>(kG);
    struct Case {
        const char* name;
        EcPublic point;
    };
    EcPublic flippedY = g;
    // The last byte of Y goes from f5 to f4. The only other Y valid for this X is the one in
    // kMinusG, which ends in 0a.
    flippedY[64] ^= 0x01;
    EcPublic flippedX = g;
    // The top byte of X goes from 6b to eb, still below p, so the range check alone would not
    // refuse it.
    flippedX[1] ^= 0x80;
    EcPublic compressedTag = g;
    // Both coordinates stay those of G, so only the tag can give this one away.
    compressedTag[0] = 0x02;
    EcPublic zeros{};
    EcPublic origin{};
    origin[0] = 0x04; // (0, 0): not on the curve, since b != 0
    EcPublic xIsP = g;
    const auto p = fromHex<32>("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    // Overwrites bytes 1 to 32 and keeps the tag and G's Y. Coordinates must be below p, so p
    // itself is the smallest X out of range.
    std::copy(p.begin(), p.end(), xIsP.begin() + 1);
    const Case cases[] = {
        {"y changed", flippedY}, {"x changed", flippedX}, {"compressed tag", compressedTag},
        {"all zero", zeros},     {"origin", origin},      {"x = p", xIsP},
    };
    // A valid scalar, so that a refusal by multiply can only be due to the point.
    const EcPrivate one = fromHex<32>(std::string(63, '0') + "1");
    for (const Case& c : cases) {
        EXPECT_FALSE(p256::isOnCurve(c.point)) << c.name;
        EcPublic out{};
        EXPECT_FALSE(p256::multiply(one, c.point, out)) << c.name;
    }
    // Without accepted points, a check that refused everything would pass the loop above.
    EXPECT_TRUE(p256::isOnCurve(g));
    EXPECT_TRUE(p256::isOnCurve(fromHex<65>(kMinusG)));
}

} // namespace
} // namespace kw::proto
