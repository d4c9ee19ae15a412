// Windows-only checks of the Windows backend (CNG, with libgcrypt for the curve), run under wine
// by the Linux tree: generated keys, agreement from the scalar alone and from many threads, the
// curve check on the public interface, and a quiet libgcrypt. The known-answer vectors shared with the OpenSSL backend are in
// tests/unit/proto.
#include "proto/crypto.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kw::proto {
namespace {

TEST(CngBackend, GeneratedKeysDeriveAgainAndAgree) {
    // Many draws, so that the rejection of scalars out of range and the padding of short
    // coordinates get their chances.
    for (int i = 0; i < 20; ++i) {
        EcKeyPair a, b;
        ASSERT_TRUE(ecGenerate(a));
        ASSERT_TRUE(ecGenerate(b));
        ASSERT_NE(a.pub, b.pub);
        EcKeyPair derived;
        derived.priv = a.priv;
        ASSERT_TRUE(ecDerivePublic(derived));
        EXPECT_EQ(a.pub, derived.pub);

        Digest ab{}, ba{};
        ASSERT_TRUE(ecdh(a, b.pub, ab));
        ASSERT_TRUE(ecdh(b, a.pub, ba));
        EXPECT_EQ(ab, ba);
    }
}

TEST(CngBackend, AgreementsFromManyThreadsAtOnce) {
    // Nodes of one process handshake on their own I/O threads; libgcrypt's contexts and its
    // secure memory must serve them all at once.
    constexpr int kThreads = 8, kRounds = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&failures] {
            for (int i = 0; i < kRounds; ++i) {
                EcKeyPair a, b;
                Digest ab{}, ba{};
                if (!ecGenerate(a) || !ecGenerate(b) || !ecdh(a, b.pub, ab) ||
                    !ecdh(b, a.pub, ba) || ab != ba)
                    ++failures;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(CngBackend, LibgcryptPrintsNothingOnTheConsole) {
    // libgcrypt's Windows entropy gatherer prints "NOTE: you should run 'diskperf -y'" under
    // wine unless our log handler was set first; the console client's output must stay exact.
    // Its RNG is not what the backend uses, so it is started here on purpose, after the
    // backend has initialised the library. The ctest entry fails on that text in the output.
    EcKeyPair a;
    ASSERT_TRUE(ecGenerate(a));
    unsigned char buf[16];
    gcry_randomize(buf, sizeof buf, GCRY_STRONG_RANDOM);
    secureWipe(buf, sizeof buf);
}

TEST(CngBackend, EcdhFromTheScalarAlone) {
    // A pair whose public half was never filled in still agrees: only the scalar counts.
    EcKeyPair a, b;
    ASSERT_TRUE(ecGenerate(a));
    ASSERT_TRUE(ecGenerate(b));
    EcKeyPair bare;
    bare.priv = a.priv;
    Digest fromPair{}, fromScalar{};
    ASSERT_TRUE(ecdh(a, b.pub, fromPair));
    ASSERT_TRUE(ecdh(bare, b.pub, fromScalar));
    EXPECT_EQ(fromPair, fromScalar);
}

TEST(CngBackend, EcdhRefusesPointsOffTheCurve) {
    // Changed bits in the tag and in either coordinate of a real key.
    EcKeyPair a, b;
    ASSERT_TRUE(ecGenerate(a));
    ASSERT_TRUE(ecGenerate(b));
    struct Case {
        const char* name;
        std::size_t index;
        std::uint8_t mask;
    };
    const Case cases[] = {{"tag", 0, 0x06}, {"x", 5, 0x10}, {"y", 64, 0x01}};
    for (const Case& c : cases) {
        EcPublic bad = b.pub;
        bad[c.index] ^= c.mask;
        Digest shared{};
        shared.fill(0xAA);
        EXPECT_FALSE(ecdh(a, bad, shared)) << c.name;
    }
    EcPublic zero{};
    Digest shared{};
    EXPECT_FALSE(ecdh(a, zero, shared));
}

TEST(CngBackend, RandomBytesAreFreshAndLarge) {
    Bytes one(4096), two(4096);
    ASSERT_TRUE(randomBytes(one));
    ASSERT_TRUE(randomBytes(two));
    EXPECT_NE(one, two);
    EXPECT_NE(Bytes(4096, 0), one);
}

TEST(CngBackend, GcmOpenLeavesNothingOnFailure) {
    AeadKey key{};
    ASSERT_TRUE(randomBytes(key));
    const Bytes plain = {'h', 'e', 'l', 'l', 'o'};
    const Bytes ad = {1, 2, 3};
    Bytes sealed;
    ASSERT_TRUE(aesGcmSeal(key, 7, ad, plain, sealed));
    struct Case {
        const char* name;
        std::uint64_t counter;
        Bytes ad;
        std::size_t flip; // byte of the sealed text to change, or SIZE_MAX
    };
    const Case cases[] = {
        {"intact", 7, ad, SIZE_MAX},
        {"other counter", 8, ad, SIZE_MAX},
        {"other ad", 7, {1, 2}, SIZE_MAX},
        {"text changed", 7, ad, 0},
        {"tag changed", 7, ad, sealed.size() - 1},
    };
    for (const Case& c : cases) {
        Bytes input = sealed;
        if (c.flip != SIZE_MAX) input[c.flip] ^= 0x01;
        Bytes out = {9, 9, 9};
        const bool ok = aesGcmOpen(key, c.counter, c.ad, input, out);
        EXPECT_EQ(c.flip == SIZE_MAX && c.counter == 7 && c.ad == ad, ok) << c.name;
        if (ok) {
            EXPECT_EQ(plain, out) << c.name;
        } else {
            EXPECT_TRUE(out.empty()) << c.name;
        }
    }
}

} // namespace
} // namespace kw::proto
