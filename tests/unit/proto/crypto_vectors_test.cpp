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
    // Becomes the test's name suffix through the lambda in INSTANTIATE_TEST_SUITE_P. GoogleTest
    // accepts only letters, digits and underscores there, and the name must be unique within its
    // list.
    const char* name;
    std::string message;
    // Compared as text with what toHex returns, so it must be written in lower-case hex.
    const char* digest;
};

// The fixture adds nothing of its own; it only binds HashCase as the parameter type. Md5Kat uses
// the same struct with 32-digit digests, while the ones here have 64 digits.
class Sha256Kat : public ::testing::TestWithParam<HashCase> {};

TEST_P(Sha256Kat, MatchesPublishedDigest) {
    const auto& c = GetParam();
    EXPECT_EQ(toHex(sha256(view(c.message))), c.digest);
}

// The lengths exercise SHA-256's padding, which adds one marker byte and an 8-byte length to
// 64-byte blocks. bits448 is 56 bytes, and 56 + 1 + 8 = 65, so the padding spills into a second
// block. The million bytes fill exactly 15625 blocks, so the padding needs a block of its own. The
// empty message is padding alone.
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

// The two parts hold 20 and 36 bytes, together the 56-byte bits448 message, so the expected digest
// is the one in the table above. The cut falls inside the first block, so the second part has to
// continue the same hash state.
TEST(Sha256, TwoPartFormEqualsConcatenation) {
    const Bytes a = bytesOf("abcdbcdecdefdefgefgh"),
                b = bytesOf("fghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(toHex(sha256(a, b)),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // An empty first part must add nothing to the hash, not even a separator or a length.
    EXPECT_EQ(sha256(ByteView{}, view(std::string("abc"))), sha256(view(std::string("abc"))));
}

// ---- HMAC-SHA-256 (RFC 4231) ---------------------------------------------------------------

struct HmacCase {
    const char* name;
    // Raw bytes and not a string, because several keys are runs of one byte value, such as twenty
    // times 0x0b.
    Bytes key;
    Bytes data;
    // Lower-case hex of the whole MAC. Its length depends on the suite that uses the struct: 64
    // digits for HmacKat and 40 for HmacSha1Kat.
    const char* mac;
};

class HmacKat : public ::testing::TestWithParam<HmacCase> {};

TEST_P(HmacKat, MatchesRfc4231) {
    const auto& c = GetParam();
    EXPECT_EQ(toHex(hmacSha256(c.key, c.data)), c.mac);
}

// The key lengths cover both ways HMAC brings a key to the 64-byte block. Keys of 20 and 4 bytes
// are padded with zeros, and the 131-byte one takes the hashing path.
INSTANTIATE_TEST_SUITE_P(
    Rfc4231, HmacKat,
    ::testing::Values(HmacCase{"case1", Bytes(20, 0x0b), bytesOf("Hi There"),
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
    // Also sets how much output is asked for: 64 hex digits request 32 bytes and 128 digits
    // request 64.
    const char* key;
};

class Pbkdf2Kat : public ::testing::TestWithParam<Pbkdf2Case> {};

// pbkdf2Sha256 is given no separate length; it fills the buffer it gets. The buffer is therefore
// sized from the decoded expected key before the call, and a new vector of another length needs no
// change here.
TEST_P(Pbkdf2Kat, MatchesPublishedKey) {
    const auto& c = GetParam();
    const Bytes expected = fromHex(c.key);
    Bytes out(expected.size());
    ASSERT_TRUE(pbkdf2Sha256(view(c.password), view(c.salt), c.iterations, out));
    EXPECT_EQ(toHex(out), c.key);
}

// The iteration counts separate the parts of the algorithm. With 1 the block is the first HMAC
// result alone, with 2 a second result is XORed into it, and 4096 runs the loop at length. A loop
// that runs one round too many or too few already fails at c1 or c2.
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

// Each call has one bad argument and otherwise usable ones, so a refusal can only come from that
// argument: first an iteration count of 0 with a 32-byte buffer, then an empty output with a count
// of 1.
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
    // The salt is the HMAC key and the input key material is the data. Swapping the two would give
    // a different PRK.
    EXPECT_EQ(toHex(hmacSha256(salt, ikm)),
              "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
}

TEST(Hkdf, NoiseFormMatchesRfc5869Case3) {
    // Case 3 has an empty salt (= HashLen zero bytes) and empty info, which is exactly
    // Noise's HKDF with ck = 0^32: out1 || out2 are the first 64 bytes of the OKM.
    const Digest zero{};
    // hkdf2 returns two 32-byte outputs, the HKDF blocks T(1) and T(2). T(2) is computed over
    // T(1), so a wrong first output spoils the second as well. Of the RFC's 42 bytes, 32 check
    // out1, and the other 10, which are 20 hex digits, check the start of out2.
    const auto [out1, out2] = hkdf2(zero, Bytes(22, 0x0b));
    EXPECT_EQ(toHex(out1), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
    // The RFC lists 42 bytes; the 10 it gives of the second block must match.
    EXPECT_EQ(toHex(out2).substr(0, 20), "9d201395faa4b61a96c8");
}

// ---- AES-256-GCM ---------------------------------------------------------------------------

struct GcmCase {
    const char* name;
    const char* key;
    // Stands for the whole nonce: four zero bytes followed by this value as eight big-endian
    // bytes.
    std::uint64_t counter;
    const char* ad;
    const char* plain;
    // Holds 16 bytes more than the plaintext. In noise_nonce, 17 bytes of plaintext give 33 bytes,
    // or 66 hex digits.
    const char* sealed; // ciphertext || tag
};

class GcmKat : public ::testing::TestWithParam<GcmCase> {};

// Opening starts from the published bytes and not from what was just sealed. A backend whose seal
// and open share the same mistake would pass a plain round trip, but not this.
TEST_P(GcmKat, SealsAndOpens) {
    const auto& c = GetParam();
    const auto key = arrayFromHex<32>(c.key);
    const Bytes ad = fromHex(c.ad), plain = fromHex(c.plain);
    // Must start empty, because aesGcmSeal appends to its output.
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
        GcmCase{"noise_nonce", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                0x0102030405060708ull, "686561646572" /* "header" */,
                "6b77207472616e73706f72742074657374" /* "kw transport test" */,
                "6f26457aaf8067ed73f08f9b3e135c830ef8421ad74551bedc50c0fa3a43b404d1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs over the same vectors as SealsAndOpens, with one sealer and one opener kept for the whole
// counter sequence.
TEST_P(GcmKat, KeyedCipherGivesTheSameBytesOnReuse) {
    // One key schedule serves many packets: each call must start from its own nonce, never
    // from what the previous call left in the context.
    const auto& c = GetParam();
    const auto key = arrayFromHex<32>(c.key);
    const Bytes ad = fromHex(c.ad), plain = fromHex(c.plain);
    AeadCipher sealer(key), opener(key);
    // The first counter comes back at the end. For gcm_tc14 the sequence is 0, 1, 0, and the third
    // call must repeat the bytes of the first, which it could not do if the cipher counted on by
    // itself or kept state from counter 1.
    for (std::uint64_t counter : {c.counter, c.counter + 1, c.counter}) {
        // Declared inside the loop because both seal forms append; buffers kept from the previous
        // pass would still hold its bytes.
        Bytes keyed, oneShot;
        ASSERT_TRUE(sealer.seal(counter, ad, plain, keyed));
        ASSERT_TRUE(aesGcmSeal(key, counter, ad, plain, oneShot));
        EXPECT_EQ(keyed, oneShot) << "counter " << counter;
        // Published bytes exist only for the vector's own counter. The result at the next one is
        // checked against the one-shot function alone.
        if (counter == c.counter) {
            EXPECT_EQ(toHex(keyed), c.sealed);
        }
        Bytes opened{0xee};
        ASSERT_TRUE(opener.open(counter, ad, keyed, opened));
        EXPECT_EQ(opened, plain);
        // Two above the sealing counter is a wrong nonce, so the tag cannot match. The refusal
        // also leaves the opener to be used again in the next pass, where a genuine open must
        // succeed.
        EXPECT_FALSE(opener.open(counter + 2, ad, keyed, opened)) << "other counter";
    }
}

// Calls release() at different moments: after a successful operation, twice in a row, and after a
// refused open. Each time the next call must work without any set-up by the caller.
TEST_P(GcmKat, ReleasedCipherBuildsTheSameKeyAgain) {
    // An idle session's server gives the key schedules up between packets: the next packet
    // must be sealed and opened with the same key, at the counter asked for.
    const auto& c = GetParam();
    const auto key = arrayFromHex<32>(c.key);
    const Bytes ad = fromHex(c.ad), plain = fromHex(c.plain);
    AeadCipher sealer(key), opener(key);
    // opened is reused for the whole test, which works because open replaces its contents. The
    // buffer for sealed bytes is made anew in each round because seal appends.
    Bytes warm, opened;
    ASSERT_TRUE(sealer.seal(c.counter + 1, ad, plain, warm)); // a schedule to give up
    ASSERT_TRUE(opener.open(c.counter + 1, ad, warm, opened));
    // The second round releases schedules that were themselves rebuilt after a release, so
    // rebuilding has to work more than once.
    for (int round = 0; round < 2; ++round) {
        sealer.release();
        opener.release();
        Bytes sealed;
        ASSERT_TRUE(sealer.seal(c.counter, ad, plain, sealed));
        EXPECT_EQ(toHex(sealed), c.sealed) << "round " << round;
        // The opener has not been used since its release at the top of the round, so this releases
        // an already released cipher, which must do no harm.
        opener.release();
        ASSERT_TRUE(opener.open(c.counter, ad, sealed, opened));
        EXPECT_EQ(opened, plain);
        opener.release();
        // The first call after a release must still check the tag: a freshly rebuilt schedule has
        // to refuse a wrong counter just as a warm one does.
        EXPECT_FALSE(opener.open(c.counter + 1, ad, sealed, opened)) << "other counter";
    }
}

// Every region of a sealed text, and the associated data and counter, is authenticated.
struct TamperCase {
    const char* name;
    // Selects the one input that the tests' switch statements alter; the others stay as they were
    // when sealing.
    enum Where { Ciphertext, Tag, Ad, Counter, Key } where;
    // A byte position within the chosen region, except for Counter, where it is a bit number. It
    // must stay in range: 0 to 15 for ciphertext and tag, 0 to 14 for the associated data, 0 to 63
    // for the counter and 0 to 31 for the key. A shift by 64 would be undefined behaviour.
    std::size_t index;
};

class GcmTamper : public ::testing::TestWithParam<TamperCase> {};

// Seals a genuine message first and then changes a single bit of one input, so that nothing but
// the tag check can tell the difference.
TEST_P(GcmTamper, OpenFails) {
    const auto& c = GetParam();
    AeadKey key{};
    key[0] = 0x42;
    Bytes ad = bytesOf("associated data"), plain = bytesOf("sixteen byte msg");
    Bytes sealed;
    ASSERT_TRUE(aesGcmSeal(key, 7, ad, plain, sealed));
    std::uint64_t counter = 7;
    // The sealed text is 16 bytes of ciphertext followed by the 16-byte tag, so tag_first changes
    // sealed[16] and tag_last sealed[31]. counter_low turns 7 into 6, and counter_high sets bit
    // 63. The key may be changed in place because sealing is already done.
    switch (c.where) {
    case TamperCase::Ciphertext: sealed[c.index] ^= 0x01; break;
    case TamperCase::Tag: sealed[plain.size() + c.index] ^= 0x80; break;
    case TamperCase::Ad: ad[c.index] ^= 0x01; break;
    case TamperCase::Counter: counter ^= std::uint64_t{1} << c.index; break;
    case TamperCase::Key: key[c.index] ^= 0x01; break;
    }
    // Starts with old contents so that the check below proves that a refused open empties the
    // buffer, and not merely that it wrote nothing.
    Bytes out = bytesOf("stale");
    EXPECT_FALSE(aesGcmOpen(key, counter, ad, sealed, out));
    EXPECT_TRUE(out.empty()) << "no unauthenticated plaintext may be returned";
}

// Both GcmTamper tests run over this list. It takes the first and last position of the ciphertext,
// the tag, the associated data and the counter, so a check that stops one byte short or starts one
// late is noticed. An entry's index must fit the message and associated data written in the two
// tests.
INSTANTIATE_TEST_SUITE_P(Regions, GcmTamper,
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

// Differs from OpenFails in what follows the refusal: the same object must then open the genuine
// packet and seal again at the same counter.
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
    // The forgeries are made on copies, because the genuine sealed text and associated data are
    // needed again after the refusal.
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
    // An AeadCipher gets its key in the constructor, so the Key case needs a second object. In the
    // other cases the forged packet goes to the very cipher that must stay usable.
    AeadCipher& opener = c.where == TamperCase::Key ? other : cipher;
    Bytes out = bytesOf("stale");
    EXPECT_FALSE(opener.open(counter, badAd, bad, out));
    EXPECT_TRUE(out.empty()) << "no unauthenticated plaintext may be returned";
    ASSERT_TRUE(cipher.open(7, ad, sealed, out));
    EXPECT_EQ(out, plain);
    Bytes again;
    // Sealing the same input at counter 7 again must give identical bytes; anything left over from
    // the refused or the successful open would show up here.
    ASSERT_TRUE(cipher.seal(7, ad, plain, again));
    EXPECT_EQ(again, sealed);
}

// The sealed text is 7 + 16 = 23 bytes, so the loop tries lengths 0 to 22. Below 16 there is not
// even a whole tag, and the length must be checked before the tag size is subtracted from it. From
// 16 on, the last 16 bytes are no longer the real tag.
TEST(Gcm, OpenRejectsEveryTruncation) {
    AeadKey key{};
    Bytes sealed;
    ASSERT_TRUE(aesGcmSeal(key, 1, {}, bytesOf("payload"), sealed));
    for (std::size_t n = 0; n < sealed.size(); ++n) {
        Bytes out;
        EXPECT_FALSE(aesGcmOpen(key, 1, {}, ByteView(sealed).first(n), out)) << "length " << n;
    }
    // The opposite case: one extra byte shifts the place where the tag is looked for, so trailing
    // data must not be ignored.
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
    // The output is empty after this success and after a refusal alike, so only the return value
    // tells a caller whether the tag was right.
    EXPECT_TRUE(out.empty());
    // Each pass damages a fresh copy at one position, so a comparison that covers only part of the
    // tag fails for the positions it leaves out.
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

// The caller may have put a header in the buffer already. Its three bytes must stay in front
// unchanged and enter neither the ciphertext nor the tag: the 16 bytes after them are the tag
// expected for gcm_tc13.
TEST(Gcm, SealAppendsToExistingBytes) {
    AeadKey key{};
    Bytes out{1, 2, 3};
    ASSERT_TRUE(aesGcmSeal(key, 0, {}, {}, out));
    ASSERT_EQ(out.size(), 3 + kAeadTagSize);
    EXPECT_EQ(toHex(ByteView(out).first(3)), "010203");
    EXPECT_EQ(toHex(ByteView(out).subspan(3)), "530f8afbc74536b9a963b4f1c4cb738b");
}

// ---- ECDH P-256 (RFC 5903 section 8.1) -----------------------------------------------------

constexpr const char* kRfc5903I =
    "C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433";
// An uncompressed point: the byte 04, then 32 bytes of X and 32 of Y, 65 in all. The first string
// piece holds the prefix and X, the second Y.
constexpr const char* kRfc5903GI =
    "04DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C3772581180"
    "5271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F58389E0577B8990BB3";
constexpr const char* kRfc5903R =
    "C6EF9C5D78AE012A011164ACB397CE2088685D8F06BF9BE0B283AB46476BEE53";
// Also the known good peer key of the tests further down: the bad-scalar test uses it as it is,
// and the bad-point tests start from copies of it.
constexpr const char* kRfc5903GR =
    "04D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63"
    "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB";
// The X coordinate alone, 32 bytes. It is in lower case because it is compared directly with toHex
// output.
constexpr const char* kRfc5903Shared =
    "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";

// Only the private scalars are set; ecDerivePublic fills in the public halves, which the two ecdh
// calls then exchange. Both directions must give the published secret.
TEST(Ecdh, Rfc5903PublicKeysAndSharedSecret) {
    EcKeyPair i, r;
    i.priv = arrayFromHex<32>(kRfc5903I);
    r.priv = arrayFromHex<32>(kRfc5903R);
    ASSERT_TRUE(ecDerivePublic(i));
    ASSERT_TRUE(ecDerivePublic(r));
    // The RFC constants are in upper case, so they are decoded and printed again to compare in the
    // same case as toHex.
    EXPECT_EQ(toHex(i.pub), toHex(fromHex(kRfc5903GI)));
    EXPECT_EQ(toHex(r.pub), toHex(fromHex(kRfc5903GR)));
    Digest a{}, b{};
    ASSERT_TRUE(ecdh(i, r.pub, a));
    ASSERT_TRUE(ecdh(r, i.pub, b));
    EXPECT_EQ(toHex(a), kRfc5903Shared);
    EXPECT_EQ(toHex(b), kRfc5903Shared);
}

// There are no fixed answers for random keys, so the checks are relations between results. Two
// equal scalars would be a chance of about 1 in 2^256, which makes the inequality a dependable
// check.
TEST(Ecdh, GeneratedKeysAgree) {
    EcKeyPair a, b;
    ASSERT_TRUE(ecGenerate(a));
    ASSERT_TRUE(ecGenerate(b));
    EXPECT_NE(a.priv, b.priv);
    EcKeyPair again;
    // Only the scalar is copied, so the comparison proves that the public key from ecGenerate
    // really belongs to its private one.
    again.priv = a.priv;
    ASSERT_TRUE(ecDerivePublic(again));
    EXPECT_EQ(again.pub, a.pub);
    Digest x{}, y{};
    ASSERT_TRUE(ecdh(a, b.pub, x));
    ASSERT_TRUE(ecdh(b, a.pub, y));
    EXPECT_EQ(x, y);
}

// Scalars at the ends of the range and the points they must give (the base point G, 2G, and
// (n - 1) * G = (Gx, p - Gy)).
struct KnownScalarCase {
    const char* name;
    // A full 32 bytes in big-endian order, leading zeros included. Read the other way round, the
    // scalar 1 would become 2^248 and give another point.
    const char* scalar;
    const char* point;
};

class EcdhKnownScalar : public ::testing::TestWithParam<KnownScalarCase> {};

TEST_P(EcdhKnownScalar, DerivesThePublishedPoint) {
    EcKeyPair p;
    p.priv = arrayFromHex<32>(GetParam().scalar);
    ASSERT_TRUE(ecDerivePublic(p));
    EXPECT_EQ(toHex(p.pub), toHex(fromHex(GetParam().point)));
}

// "one" and "order_minus_1" share their X coordinate, and their Y coordinates add up to p; the
// last two bytes show it: 51f5 + ae0a = ffff. The largest valid scalar is one below the "order"
// entry that EcdhBadScalar expects to be refused.
INSTANTIATE_TEST_SUITE_P(
    Edges, EcdhKnownScalar,
    ::testing::Values(
        KnownScalarCase{"one", "0000000000000000000000000000000000000000000000000000000000000001",
                        "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                        "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"},
        KnownScalarCase{"two", "0000000000000000000000000000000000000000000000000000000000000002",
                        "047cf27b188d034f7e8a52380304b51ac3c08969e277f21b35a60b48fc47669978"
                        "07775510db8ed040293d9ac69f7430dbba7dade63ce982299e04b79d227873d1"},
        KnownScalarCase{"order_minus_1",
                        "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550",
                        "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                        "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a"}),
    [](const auto& info) { return std::string(info.param.name); });

// Agreements that OpenSSL computed on random keys: each backend must derive the same public key
// from the scalar and the same shared X coordinate, so a Windows node and a Linux node agree.
struct AgreementCase {
    const char* name;
    const char* priv;
    const char* pub;
    // The peer's private scalar is not in the table, so the agreement is checked from one side
    // only, against the stored secret.
    const char* peer;
    const char* shared;
};

class EcdhAgreesWithOpenSsl : public ::testing::TestWithParam<AgreementCase> {};

// Derivation and agreement are checked separately, so a failure shows which of the two differs.
// The table is in lower case and is compared as text without decoding.
TEST_P(EcdhAgreesWithOpenSsl, SamePublicKeyAndSecret) {
    const auto& c = GetParam();
    EcKeyPair own;
    own.priv = arrayFromHex<32>(c.priv);
    ASSERT_TRUE(ecDerivePublic(own));
    EXPECT_EQ(toHex(own.pub), c.pub);
    Digest shared{};
    ASSERT_TRUE(ecdh(own, arrayFromHex<65>(c.peer), shared));
    EXPECT_EQ(toHex(shared), c.shared);
}

INSTANTIATE_TEST_SUITE_P(
    Random, EcdhAgreesWithOpenSsl,
    ::testing::Values(
        AgreementCase{"a", "4db4fbbabccc5bb0a92f3ab145c25d6dfbc62741d5056dac77922677b59139c2",
                      "041b13d90fd9536243232fd4be944515f4a3bc8d0eacb28c8ebde30fcf2cd809e3"
                      "190df597f03ccf1088c2144caa22e5b68c8f771c890747715dcfe86b79d06e09",
                      "040cc15f2504fc56da85095fe76e3449e330f54c14df5ecb8f319a1778316013bc"
                      "2049bc15808b905032245e3b56cc9eb17482dd1e60388075a8943bc3dafb5f54",
                      "333764129bd236701033fca07bc22bac8cb3789ddd87e8acbf0769884a9cf6f7"},
        AgreementCase{"b", "2640ea1ff5d8c0bc521a691378dc75437917248ceef4aeb66b5fed0e987694a7",
                      "0464cfdc31bc9c5a1cddd53017d75ca6cf910c4fac635265a4a64fae8f1a72f85d"
                      "a5ef0057cde825d65bca63e8359959fe77c86e2af4183f0b49530cb7bd898f3b",
                      "04dabc903546401c11a7263f47a50e80fa96ac62fae1ecf1a46312d5aedd406260"
                      "e21f5651befde5f6409fabb77d9abe1378c896c7e6a17be8c23406bc13f5ce2d",
                      "a1457047d8ef5ccac5a3b32a428d838e4c77f6f01373b2e8428b243e182de15e"},
        AgreementCase{"c", "d97279af067f8ace24cf03f4b7a7f42ef845348f8975905c4ddc8a322ce69431",
                      "04a86a84e75ed618bebf3da379ad9df1b5b2ca704511096dbd8d52943f66c9b3e0"
                      "345ca8ed73f556e2b75ab7a6dc604950c1f7523dcb049915317536b7e9c476c4",
                      "047c848000c57a0620c3e69c3bef05adb49a156c42a3bbf0199897e978af4e7827"
                      "3d1696aaa8f581e5a8f6e24117e978c5a290b908647b4c25dbcac04bb75e5393",
                      "fd491790c741ab7724e61000ecab3e4ad472282a057e40602b2ebb972045522a"},
        AgreementCase{"d", "b8f5a21f38a274849267ca9ec3c772c87a6f648a7c63b959fbed6aaf3ae7f407",
                      "04247bd4e27c76d59106d66a83203cfb7e9a71b99dd359b7ad851066dae673b84b"
                      "a834f8ddf895c4e7900f7dc3ce57d0f764d6e0c80bba6495b6fc70daf3eef086",
                      "049ab7fb07964f9961bcff67a399f95f4bbf58ac8df6be5ae45ac832c70cc644cd"
                      "dc023db70c1e4320421688396020d4b10c483bcf7ffbb13a0ffb403dd7ab69af",
                      "320ba6d5ee2eb9ed81760b78bb9539cefdf713e49c213093bf350f780072ea48"},
        AgreementCase{"e", "551363b38308ffa230b0e828f8241576e67699ce61a6f4b6df4dfeeb2c320aab",
                      "04c34e86db287daf0b81004d673ae7f7086bfb0a2238a07156a6d58e4418881fd8"
                      "10a15cedb83a731153df0587ca2e1088d1d5c49dd4b27de5c9bd5002e093feee",
                      "0498126a15fe8c5e36e741aa9c38536ef52722ccc8c36e4685b1027610446f0f1a"
                      "e1540385cb27c92daa0b3fdd9258a7094f128fabc745cd2dc74bd14e37ae57a1",
                      "0350c63e73852045c97fcd93e13146deee21cac263dcc6617d25c1c87ab00842"},
        AgreementCase{"f", "7bd9dc79145123120515c43d015bb4b7ee6b1937508411a20eb3810513976e8f",
                      "04059096f32202aa693d45d335448adbbb9f47636a01bba4e739f7bc8dbdc36ced"
                      "24b2dbd8f4820d9355fdf544cd80536d18ae692f7278626cfd866654a52b8260",
                      "04073acea9f5a826dd0a3d0a04380164c3cdddd96109a1e7a22081a844a0dcbb95"
                      "4f678a9c518deb43f1f35f0afd71cd71425ad67cd5c5096b31bc4153fc09984f",
                      "ccc0511d40a050b9824f7d0a4f0134ec92239b23df67f4abcbe0befb384a5655"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadScalarCase {
    const char* name;
    const char* scalar;
};

class EcdhBadScalar : public ::testing::TestWithParam<BadScalarCase> {};

// Both tests of this suite use the same scalars, because ecDerivePublic and ecdh are separate
// entry points that must each refuse them.
TEST_P(EcdhBadScalar, DerivePublicFails) {
    EcKeyPair p;
    p.priv = arrayFromHex<32>(GetParam().scalar);
    EXPECT_FALSE(ecDerivePublic(p));
}

TEST_P(EcdhBadScalar, EcdhFails) {
    // The agreement takes only the scalar from its own pair, so it must check the range itself.
    EcKeyPair own;
    // The public half is left unset and the peer point is a valid one, so the scalar is the only
    // reason to refuse.
    own.priv = arrayFromHex<32>(GetParam().scalar);
    Digest shared{};
    EXPECT_FALSE(ecdh(own, arrayFromHex<65>(kRfc5903GR), shared));
}

// Valid scalars run from 1 to n - 1. The list takes the values just outside both ends, 0 and n
// itself, and the largest that 32 bytes can hold.
INSTANTIATE_TEST_SUITE_P(
    Range, EcdhBadScalar,
    ::testing::Values(
        BadScalarCase{"zero", "0000000000000000000000000000000000000000000000000000000000000000"},
        BadScalarCase{"order", "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"},
        BadScalarCase{"all_ones",
                      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Invalid-curve attacks (e.g. Jager, Schwenk, Somorovsky 2015) feed points off the curve; each
// must be refused before any multiplication result is used.
struct BadPointCase {
    const char* name;
    // Stored as bytes and not as hex because most entries are computed from a valid point by the
    // helpers below.
    EcPublic point;
};

// Returns a new array on each call, so the helpers below can change their copy without affecting
// one another.
EcPublic validPoint() { return arrayFromHex<65>(kRfc5903GR); }

// The addition wraps modulo 256, so 0xff subtracts one. The valid point ends in 0xab: a delta of 1
// gives 0xac and 0xff gives 0xaa. For one X only Y and p - Y lie on the curve, so neither
// neighbour does.
EcPublic withLastByte(std::uint8_t delta) {
    EcPublic p = validPoint();
    p[64] = static_cast<std::uint8_t>(p[64] + delta);
    return p;
}

// X and Y stay those of a valid point, so a refusal can come only from the first byte. This
// catches a backend that skips the prefix and reads the coordinates regardless.
EcPublic withPrefix(std::uint8_t prefix) {
    EcPublic p = validPoint();
    p[0] = prefix;
    return p;
}

// Byte 1 is the top byte of X, after the prefix. It goes from 0xd1 to 0x51, which is still below
// p, so a range check lets it through and only the curve equation can refuse the point.
EcPublic withFirstXBitFlipped() {
    EcPublic p = validPoint();
    p[1] ^= 0x80;
    return p;
}

// (5, y) lies on the curve; x + p < 2^256 encodes the same residue, which only a range check
// refuses (a library that reduces coordinates mod p first would accept it).
constexpr const char* kSmallXPoint =
    "040000000000000000000000000000000000000000000000000000000000000005"
    "459243b9aa581806fe913bce99817ade11ca503c64d9a3c533415c083248fbcc";
// The same Y with 5 + p as X. The low 96 bits of p are all ones, so adding 5 leaves 4 there and
// carries 1 into the next word, which is the 00000001 in the middle.
constexpr const char* kSmallXPlusP =
    "04ffffffff00000001000000000000000000000001000000000000000000000004"
    "459243b9aa581806fe913bce99817ade11ca503c64d9a3c533415c083248fbcc";

// The prefix must be written after the fill, which covers byte 0 as well. With 0xff both
// coordinates become 2^256 - 1, which is above p.
EcPublic filled(std::uint8_t prefix, std::uint8_t fill) {
    EcPublic p{};
    p.fill(fill);
    p[0] = prefix;
    return p;
}

class EcdhBadPoint : public ::testing::TestWithParam<BadPointCase> {};

// Our own pair is valid and its derivation is asserted first, so the refusal can be put down to
// the peer's point.
TEST_P(EcdhBadPoint, Refused) {
    EcKeyPair own;
    own.priv = arrayFromHex<32>(kRfc5903I);
    ASSERT_TRUE(ecDerivePublic(own));
    Digest shared{};
    shared.fill(0x55);
    EXPECT_FALSE(ecdh(own, GetParam().point, shared));
}

// Three kinds of fault are mixed here: a wrong first byte, a coordinate not below p, and
// coordinates in range that do not satisfy the curve equation. A backend needs a check for each
// kind, as one of them does not cover the others.
INSTANTIATE_TEST_SUITE_P(
    Points, EcdhBadPoint,
    ::testing::Values(BadPointCase{"y_plus_1", withLastByte(1)},
                      BadPointCase{"y_minus_1", withLastByte(0xff)},
                      BadPointCase{"origin", filled(0x04, 0x00)}, // also "infinity" as zeros
                      BadPointCase{"coords_over_p", filled(0x04, 0xff)},
                      BadPointCase{"compressed_prefix", withPrefix(0x02)},
                      BadPointCase{"hybrid_prefix", withPrefix(0x06)},
                      BadPointCase{"zero_prefix", withPrefix(0x00)},
                      BadPointCase{"x_changed", withFirstXBitFlipped()},
                      BadPointCase{"infinity", filled(0x00, 0x00)}, // SEC1's 0x00, zero-padded
                      BadPointCase{"x_at_or_over_p", arrayFromHex<65>(kSmallXPlusP)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EcdhPoint, TheSmallXPointItselfIsAccepted) {
    // The counterpart of x_at_or_over_p: the same point in range is a good peer key.
    EcKeyPair own;
    own.priv = arrayFromHex<32>(kRfc5903I);
    ASSERT_TRUE(ecDerivePublic(own));
    Digest shared{};
    // Without this, x_at_or_over_p would prove little: a backend that refused the small-X point
    // for any other reason would pass it too.
    EXPECT_TRUE(ecdh(own, arrayFromHex<65>(kSmallXPoint), shared));
}

// Equal 32-byte results would be a chance of about 1 in 2^256, so a failure means that the buffers
// were not filled with fresh random bytes.
TEST(Random, FillsAndDiffers) {
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_TRUE(randomBytes(a));
    ASSERT_TRUE(randomBytes(b));
    EXPECT_NE(a, b);
    // Asking for no bytes counts as success, unlike the empty output that pbkdf2Sha256 refuses.
    EXPECT_TRUE(randomBytes({}));
}

// ---- HMAC-SHA1 (RFC 2202 section 3) and MD5 (RFC 1321 appendix A.5), for TURN -------------

Bytes sequenceKey(std::uint8_t first, std::uint8_t last) {
    Bytes key;
    // Both ends are included, so 0x01 to 0x19 gives 25 bytes. The counter is wider than a byte on
    // purpose: with last at 0xff, an 8-bit counter would wrap to 0 and the loop would never end.
    for (unsigned v = first; v <= last; ++v) key.push_back(static_cast<std::uint8_t>(v));
    return key;
}

// Shares HmacCase with HmacKat but needs its own fixture type, since instantiating one fixture
// with both lists would run SHA-1 vectors through the SHA-256 test.
class HmacSha1Kat : public ::testing::TestWithParam<HmacCase> {};

TEST_P(HmacSha1Kat, MatchesRfc2202) {
    const auto& c = GetParam();
    EXPECT_EQ(toHex(hmacSha1(c.key, c.data)), c.mac);
}

// case7 joins two long inputs: its 80-byte key is hashed first and its 73 bytes of data go past
// one 64-byte block. case5 expects the whole 20-byte MAC in spite of its text.
INSTANTIATE_TEST_SUITE_P(
    Rfc2202, HmacSha1Kat,
    ::testing::Values(
        HmacCase{"case1", Bytes(20, 0x0b), bytesOf("Hi There"),
                 "b617318655057264e28bc0b6fb378c8ef146be00"},
        HmacCase{"case2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
                 "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        HmacCase{"case3", Bytes(20, 0xaa), Bytes(50, 0xdd),
                 "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        HmacCase{"case4", sequenceKey(0x01, 0x19), Bytes(50, 0xcd),
                 "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        HmacCase{"case5", Bytes(20, 0x0c), bytesOf("Test With Truncation"),
                 "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        // Keys longer than SHA-1's 64-byte block are hashed first (RFC 2104 section 2).
        HmacCase{"case6", Bytes(80, 0xaa),
                 bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
                 "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        HmacCase{
            "case7", Bytes(80, 0xaa),
            bytesOf("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
            "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"}),
    [](const auto& info) { return std::string(info.param.name); });

// A separate fixture for the same reason as HmacSha1Kat: the HashCase entries of Sha256Kat must
// not reach md5.
class Md5Kat : public ::testing::TestWithParam<HashCase> {};

TEST_P(Md5Kat, MatchesRfc1321) {
    const auto& c = GetParam();
    EXPECT_EQ(toHex(md5(view(c.message))), c.digest);
}

// MD5 uses 64-byte blocks too. The 62-byte alphanumeric message has no room left for the marker
// byte and 8-byte length (62 + 1 + 8 = 71), and the 80 digits go past one block by themselves.
// That message starts from a std::string because two string literals cannot be joined with +.
INSTANTIATE_TEST_SUITE_P(
    Rfc1321, Md5Kat,
    ::testing::Values(
        HashCase{"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        HashCase{"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
        HashCase{"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        HashCase{"message_digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        HashCase{"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        HashCase{"alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                 "d174ab98d277d9f5a5611c2c9f419d9f"},
        HashCase{"digits80",
                 std::string("1234567890") + "1234567890" + "1234567890" + "1234567890" +
                     "1234567890" + "1234567890" + "1234567890" + "1234567890",
                 "57edf4a22be3c955ac49da2e2107b67a"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kw::proto
