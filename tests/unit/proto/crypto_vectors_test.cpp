// Known-answer tests of the crypto backend, and the failure behaviour every backend must have.
// Only proto/crypto.h is used here: the Windows build runs this file against CNG.
#include "proto/crypto.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

namespace kw::proto {
namespace {

using test::arrayFromHex;
using test::bytesOf;
using test::fromHex;

// ---- SHA-256 (FIPS 180-2 appendix B) -------------------------------------------------------

struct HashCase {
    const char* name;
    std::string message;
    const char* digest;
};

class Sha256Kat : public ::testing::TestWithParam<HashCase> {};

TEST_P(Sha256Kat, MatchesPublishedDigest) {
    const auto& c = GetParam();
    EXPECT_EQ(toHex(sha256(view(c.message))), c.digest);
}

INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256Kat,
    ::testing::Values(
        HashCase{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        HashCase{"bits448", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        HashCase{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        HashCase{"million_a", std::string(1000000, 'a'),
                 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256, TwoPartFormEqualsConcatenation) {
    const Bytes a = bytesOf("abcdbcdecdefdefgefgh"), b = bytesOf("fghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(toHex(sha256(a, b)),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256(ByteView{}, view(std::string("abc"))), sha256(view(std::string("abc"))));
}

// ---- HMAC-SHA-256 (RFC 4231) ---------------------------------------------------------------

struct HmacCase {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac;
};

class HmacKat : public ::testing::TestWithParam<HmacCase> {};

TEST_P(HmacKat, MatchesRfc4231) {
    const auto& c = GetParam();
    EXPECT_EQ(toHex(hmacSha256(c.key, c.data)), c.mac);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4231, HmacKat,
    ::testing::Values(
        HmacCase{"case1", Bytes(20, 0x0b), bytesOf("Hi There"),
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacCase{"case2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block is hashed first (RFC 2104 section 2).
        HmacCase{"case6", Bytes(131, 0xaa),
                 bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- PBKDF2-HMAC-SHA-256 (RFC 7914 section 11 and the RFC 6070 inputs) --------------------

struct Pbkdf2Case {
    const char* name;
    std::string password;
    std::string salt;
    std::uint32_t iterations;
    const char* key;
};

class Pbkdf2Kat : public ::testing::TestWithParam<Pbkdf2Case> {};

TEST_P(Pbkdf2Kat, MatchesPublishedKey) {
    const auto& c = GetParam();
    const Bytes expected = fromHex(c.key);
    Bytes out(expected.size());
    ASSERT_TRUE(pbkdf2Sha256(view(c.password), view(c.salt), c.iterations, out));
    EXPECT_EQ(toHex(out), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Published, Pbkdf2Kat,
    ::testing::Values(
        Pbkdf2Case{"c1", "password", "salt", 1,
                   "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        Pbkdf2Case{"c2", "password", "salt", 2,
                   "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        Pbkdf2Case{"c4096", "password", "salt", 4096,
                   "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        // RFC 7914 section 11: a 64-byte output spans two blocks.
        Pbkdf2Case{"rfc7914", "passwd", "salt", 1,
                   "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                   "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pbkdf2, RefusesZeroIterationsAndEmptyOutput) {
    std::array<std::uint8_t, 32> out{};
    EXPECT_FALSE(pbkdf2Sha256(view(std::string("p")), view(std::string("s")), 0, out));
    EXPECT_FALSE(pbkdf2Sha256(view(std::string("p")), view(std::string("s")), 1, {}));
}

// ---- HKDF (RFC 5869) ----------------------------------------------------------------------

TEST(Hkdf, ExtractMatchesRfc5869Case1) {
    // PRK = HMAC-Hash(salt, IKM): the first step of every hkdf2 call.
    const Bytes salt = fromHex("000102030405060708090a0b0c");
    const Bytes ikm(22, 0x0b);
    EXPECT_EQ(toHex(hmacSha256(salt, ikm)),
              "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
}

TEST(Hkdf, NoiseFormMatchesRfc5869Case3) {
    // Case 3 has an empty salt (= HashLen zero bytes) and empty info, which is exactly
    // Noise's HKDF with ck = 0^32: out1 || out2 are the first 64 bytes of the OKM.
    const Digest zero{};
    const auto [out1, out2] = hkdf2(zero, Bytes(22, 0x0b));
    EXPECT_EQ(toHex(out1), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
    // The RFC lists 42 bytes; the 10 it gives of the second block must match.
    EXPECT_EQ(toHex(out2).substr(0, 20), "9d201395faa4b61a96c8");
}

// ---- AES-256-GCM ---------------------------------------------------------------------------

struct GcmCase {
    const char* name;
    const char* key;
    std::uint64_t counter;
    const char* ad;
    const char* plain;
    const char* sealed; // ciphertext || tag
};

class GcmKat : public ::testing::TestWithParam<GcmCase> {};

TEST_P(GcmKat, SealsAndOpens) {
    const auto& c = GetParam();
    const auto key = arrayFromHex<32>(c.key);
    const Bytes ad = fromHex(c.ad), plain = fromHex(c.plain);
    Bytes sealed;
    ASSERT_TRUE(aesGcmSeal(key, c.counter, ad, plain, sealed));
    EXPECT_EQ(toHex(sealed), c.sealed);
    Bytes opened{0xee}; // open replaces, never appends
    ASSERT_TRUE(aesGcmOpen(key, c.counter, ad, fromHex(c.sealed), opened));
    EXPECT_EQ(opened, plain);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, GcmKat,
    ::testing::Values(
        // McGrew & Viega, "The Galois/Counter Mode of Operation", test cases 13 and 14
        // (256-bit zero key, zero IV = counter 0).
        GcmCase{"gcm_tc13", "0000000000000000000000000000000000000000000000000000000000000000", 0,
                "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        GcmCase{"gcm_tc14", "0000000000000000000000000000000000000000000000000000000000000000", 0,
                "", "00000000000000000000000000000000",
                "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        // Computed with an independent AES-GCM (Python cryptography) for the nonce
        // 00000000 0102030405060708: checks that the counter lands big-endian in bytes 4..11.
        GcmCase{"noise_nonce",
                "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                0x0102030405060708ull, "686561646572" /* "header" */,
                "6b77207472616e73706f72742074657374" /* "kw transport test" */,
                "6f26457aaf8067ed73f08f9b3e135c830ef8421ad74551bedc50c0fa3a43b404d1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(GcmKat, KeyedCipherGivesTheSameBytesOnReuse) {
    // One key schedule serves many packets: each call must start from its own nonce, never
    // from what the previous call left in the context.
    const auto& c = GetParam();
    const auto key = arrayFromHex<32>(c.key);
    const Bytes ad = fromHex(c.ad), plain = fromHex(c.plain);
    AeadCipher sealer(key), opener(key);
    for (std::uint64_t counter : {c.counter, c.counter + 1, c.counter}) {
        Bytes keyed, oneShot;
        ASSERT_TRUE(sealer.seal(counter, ad, plain, keyed));
        ASSERT_TRUE(aesGcmSeal(key, counter, ad, plain, oneShot));
        EXPECT_EQ(keyed, oneShot) << "counter " << counter;
        if (counter == c.counter) {
            EXPECT_EQ(toHex(keyed), c.sealed);
        }
        Bytes opened{0xee};
        ASSERT_TRUE(opener.open(counter, ad, keyed, opened));
        EXPECT_EQ(opened, plain);
        EXPECT_FALSE(opener.open(counter + 2, ad, keyed, opened)) << "other counter";
    }
}

// Every region of a sealed text, and the associated data and counter, is authenticated.
struct TamperCase {
    const char* name;
    enum Where { Ciphertext, Tag, Ad, Counter, Key } where;
    std::size_t index;
};

class GcmTamper : public ::testing::TestWithParam<TamperCase> {};

TEST_P(GcmTamper, OpenFails) {
    const auto& c = GetParam();
    AeadKey key{};
    key[0] = 0x42;
    Bytes ad = bytesOf("associated data"), plain = bytesOf("sixteen byte msg");
    Bytes sealed;
    ASSERT_TRUE(aesGcmSeal(key, 7, ad, plain, sealed));
    std::uint64_t counter = 7;
    switch (c.where) {
    case TamperCase::Ciphertext: sealed[c.index] ^= 0x01; break;
    case TamperCase::Tag: sealed[plain.size() + c.index] ^= 0x80; break;
    case TamperCase::Ad: ad[c.index] ^= 0x01; break;
    case TamperCase::Counter: counter ^= std::uint64_t{1} << c.index; break;
    case TamperCase::Key: key[c.index] ^= 0x01; break;
    }
    Bytes out = bytesOf("stale");
    EXPECT_FALSE(aesGcmOpen(key, counter, ad, sealed, out));
    EXPECT_TRUE(out.empty()) << "no unauthenticated plaintext may be returned";
}

INSTANTIATE_TEST_SUITE_P(
    Regions, GcmTamper,
    ::testing::Values(TamperCase{"ct_first", TamperCase::Ciphertext, 0},
                      TamperCase{"ct_last", TamperCase::Ciphertext, 15},
                      TamperCase{"tag_first", TamperCase::Tag, 0},
                      TamperCase{"tag_last", TamperCase::Tag, 15},
                      TamperCase{"ad_first", TamperCase::Ad, 0},
                      TamperCase{"ad_last", TamperCase::Ad, 14},
                      TamperCase{"counter_low", TamperCase::Counter, 0},
                      TamperCase{"counter_high", TamperCase::Counter, 63},
                      TamperCase{"key", TamperCase::Key, 31}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(GcmTamper, KeyedCipherRefusesAndStaysUsable) {
    // A forged packet leaves the context mid-operation; the next genuine one must still open,
    // and one object may seal and open in turn.
    const auto& c = GetParam();
    AeadKey key{};
    key[0] = 0x42;
    Bytes ad = bytesOf("associated data"), plain = bytesOf("sixteen byte msg");
    AeadCipher cipher(key);
    Bytes sealed;
    ASSERT_TRUE(cipher.seal(7, ad, plain, sealed));
    Bytes bad = sealed, badAd = ad;
    std::uint64_t counter = 7;
    AeadKey badKey = key;
    switch (c.where) {
    case TamperCase::Ciphertext: bad[c.index] ^= 0x01; break;
    case TamperCase::Tag: bad[plain.size() + c.index] ^= 0x80; break;
    case TamperCase::Ad: badAd[c.index] ^= 0x01; break;
    case TamperCase::Counter: counter ^= std::uint64_t{1} << c.index; break;
    case TamperCase::Key: badKey[c.index] ^= 0x01; break;
    }
    AeadCipher other(badKey);
    AeadCipher& opener = c.where == TamperCase::Key ? other : cipher;
    Bytes out = bytesOf("stale");
    EXPECT_FALSE(opener.open(counter, badAd, bad, out));
    EXPECT_TRUE(out.empty()) << "no unauthenticated plaintext may be returned";
    ASSERT_TRUE(cipher.open(7, ad, sealed, out));
    EXPECT_EQ(out, plain);
    Bytes again;
    ASSERT_TRUE(cipher.seal(7, ad, plain, again));
    EXPECT_EQ(again, sealed);
}

TEST(Gcm, OpenRejectsEveryTruncation) {
    AeadKey key{};
    Bytes sealed;
    ASSERT_TRUE(aesGcmSeal(key, 1, {}, bytesOf("payload"), sealed));
    for (std::size_t n = 0; n < sealed.size(); ++n) {
        Bytes out;
        EXPECT_FALSE(aesGcmOpen(key, 1, {}, ByteView(sealed).first(n), out)) << "length " << n;
    }
    Bytes longer = sealed;
    longer.push_back(0);
    Bytes out;
    EXPECT_FALSE(aesGcmOpen(key, 1, {}, longer, out));
}

TEST(Gcm, TagAloneIsStillVerified) {
    // Handshakes seal empty payloads: their whole authentication is the bare tag, so a backend
    // must not skip the tag check when there is no ciphertext to decrypt.
    AeadKey key{};
    const Bytes ad = test::bytesOf("transcript hash");
    Bytes sealed;
    ASSERT_TRUE(aesGcmSeal(key, 3, ad, {}, sealed));
    ASSERT_EQ(sealed.size(), kAeadTagSize);
    Bytes out;
    EXPECT_TRUE(aesGcmOpen(key, 3, ad, sealed, out));
    EXPECT_TRUE(out.empty());
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes bad = sealed;
        bad[i] ^= 0x01;
        EXPECT_FALSE(aesGcmOpen(key, 3, ad, bad, out)) << "tag byte " << i;
    }
    EXPECT_FALSE(aesGcmOpen(key, 4, ad, sealed, out)) << "other counter";
    EXPECT_FALSE(aesGcmOpen(key, 3, {}, sealed, out)) << "other associated data";
    AeadKey other{};
    other[0] = 1;
    EXPECT_FALSE(aesGcmOpen(other, 3, ad, sealed, out)) << "other key";
}

TEST(Gcm, SealAppendsToExistingBytes) {
    AeadKey key{};
    Bytes out{1, 2, 3};
    ASSERT_TRUE(aesGcmSeal(key, 0, {}, {}, out));
    ASSERT_EQ(out.size(), 3 + kAeadTagSize);
    EXPECT_EQ(toHex(ByteView(out).first(3)), "010203");
    EXPECT_EQ(toHex(ByteView(out).subspan(3)), "530f8afbc74536b9a963b4f1c4cb738b");
}

// ---- ECDH P-256 (RFC 5903 section 8.1) -----------------------------------------------------

constexpr const char* kRfc5903I = "C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433";
constexpr const char* kRfc5903GI =
    "04DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C3772581180"
    "5271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F58389E0577B8990BB3";
constexpr const char* kRfc5903R = "C6EF9C5D78AE012A011164ACB397CE2088685D8F06BF9BE0B283AB46476BEE53";
constexpr const char* kRfc5903GR =
    "04D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63"
    "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB";
constexpr const char* kRfc5903Shared =
    "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";

TEST(Ecdh, Rfc5903PublicKeysAndSharedSecret) {
    EcKeyPair i, r;
    i.priv = arrayFromHex<32>(kRfc5903I);
    r.priv = arrayFromHex<32>(kRfc5903R);
    ASSERT_TRUE(ecDerivePublic(i));
    ASSERT_TRUE(ecDerivePublic(r));
    EXPECT_EQ(toHex(i.pub), toHex(fromHex(kRfc5903GI)));
    EXPECT_EQ(toHex(r.pub), toHex(fromHex(kRfc5903GR)));
    Digest a{}, b{};
    ASSERT_TRUE(ecdh(i, r.pub, a));
    ASSERT_TRUE(ecdh(r, i.pub, b));
    EXPECT_EQ(toHex(a), kRfc5903Shared);
    EXPECT_EQ(toHex(b), kRfc5903Shared);
}

TEST(Ecdh, GeneratedKeysAgree) {
    EcKeyPair a, b;
    ASSERT_TRUE(ecGenerate(a));
    ASSERT_TRUE(ecGenerate(b));
    EXPECT_NE(a.priv, b.priv);
    EcKeyPair again;
    again.priv = a.priv;
    ASSERT_TRUE(ecDerivePublic(again));
    EXPECT_EQ(again.pub, a.pub);
    Digest x{}, y{};
    ASSERT_TRUE(ecdh(a, b.pub, x));
    ASSERT_TRUE(ecdh(b, a.pub, y));
    EXPECT_EQ(x, y);
}

struct BadScalarCase {
    const char* name;
    const char* scalar;
};

class EcdhBadScalar : public ::testing::TestWithParam<BadScalarCase> {};

TEST_P(EcdhBadScalar, DerivePublicFails) {
    EcKeyPair p;
    p.priv = arrayFromHex<32>(GetParam().scalar);
    EXPECT_FALSE(ecDerivePublic(p));
}

TEST_P(EcdhBadScalar, EcdhFails) {
    // The agreement takes only the scalar from its own pair, so it must check the range itself.
    EcKeyPair own;
    own.priv = arrayFromHex<32>(GetParam().scalar);
    Digest shared{};
    EXPECT_FALSE(ecdh(own, arrayFromHex<65>(kRfc5903GR), shared));
}

INSTANTIATE_TEST_SUITE_P(
    Range, EcdhBadScalar,
    ::testing::Values(
        BadScalarCase{"zero", "0000000000000000000000000000000000000000000000000000000000000000"},
        BadScalarCase{"order", "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"},
        BadScalarCase{"all_ones", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Invalid-curve attacks (e.g. Jager, Schwenk, Somorovsky 2015) feed points off the curve; each
// must be refused before any multiplication result is used.
struct BadPointCase {
    const char* name;
    EcPublic point;
};

EcPublic validPoint() { return arrayFromHex<65>(kRfc5903GR); }

EcPublic withLastByte(std::uint8_t delta) {
    EcPublic p = validPoint();
    p[64] = static_cast<std::uint8_t>(p[64] + delta);
    return p;
}

EcPublic withPrefix(std::uint8_t prefix) {
    EcPublic p = validPoint();
    p[0] = prefix;
    return p;
}

EcPublic filled(std::uint8_t prefix, std::uint8_t fill) {
    EcPublic p{};
    p.fill(fill);
    p[0] = prefix;
    return p;
}

class EcdhBadPoint : public ::testing::TestWithParam<BadPointCase> {};

TEST_P(EcdhBadPoint, Refused) {
    EcKeyPair own;
    own.priv = arrayFromHex<32>(kRfc5903I);
    ASSERT_TRUE(ecDerivePublic(own));
    Digest shared{};
    shared.fill(0x55);
    EXPECT_FALSE(ecdh(own, GetParam().point, shared));
}

INSTANTIATE_TEST_SUITE_P(
    Points, EcdhBadPoint,
    ::testing::Values(BadPointCase{"y_plus_1", withLastByte(1)},
                      BadPointCase{"y_minus_1", withLastByte(0xff)},
                      BadPointCase{"origin", filled(0x04, 0x00)},      // also "infinity" as zeros
                      BadPointCase{"coords_over_p", filled(0x04, 0xff)},
                      BadPointCase{"compressed_prefix", withPrefix(0x02)},
                      BadPointCase{"hybrid_prefix", withPrefix(0x06)},
                      BadPointCase{"zero_prefix", withPrefix(0x00)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Random, FillsAndDiffers) {
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_TRUE(randomBytes(a));
    ASSERT_TRUE(randomBytes(b));
    EXPECT_NE(a, b);
    EXPECT_TRUE(randomBytes({}));
}

} // namespace
} // namespace kw::proto
