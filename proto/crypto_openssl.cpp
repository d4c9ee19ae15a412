// The crypto backend on Linux: OpenSSL 3 libcrypto through its EVP and EC_POINT interfaces only
// (none of the EC_KEY / HMAC_CTX calls that 3.0 deprecates). Every object is local to one call,
// so the functions are thread-safe as long as OpenSSL is (it is, since 1.1.0).
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace kw::proto {
namespace {

constexpr char kCurveName[] = "prime256v1";
constexpr std::size_t kCoord = 32;

struct Free {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
template <class T> using Ptr = std::unique_ptr<T, Free>;

// OpenSSL takes int lengths in the cipher calls.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// An empty span may carry a null pointer, which some OpenSSL calls read as "no argument".
const unsigned char* ptr(ByteView v) {
    static const unsigned char kEmpty = 0;
    return v.empty() ? &kEmpty : v.data();
}

std::array<unsigned char, 12> gcmNonce(std::uint64_t counter) {
    // Noise section 12.3 (AESGCM): 32 zero bits, then the 64-bit counter big-endian.
    std::array<unsigned char, 12> n{};
    for (int i = 0; i < 8; ++i)
        n[4 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    return n;
}

Ptr<EVP_CIPHER_CTX> gcmContext(const AeadKey& key, std::uint64_t counter, bool encrypt) {
    Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return nullptr;
    const auto nonce = gcmNonce(counter);
    // The default GCM IV length is the 12 bytes used here.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                          encrypt ? 1 : 0) != 1)
        return nullptr;
    return ctx;
}

// A P-256 EVP_PKEY from the raw forms. The public point is required in uncompressed form;
// OpenSSL's import decodes it with EC_POINT_oct2point, which rejects points off the curve.
Ptr<EVP_PKEY> makeKey(const EcPrivate* priv, const EcPublic& pub) {
    if (pub[0] != 0x04) // compressed (02/03) and hybrid (06/07) encodings are not ours
        return nullptr;
    Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld)
        return nullptr;
    Ptr<BIGNUM> d;
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                         pub.size()) != 1)
        return nullptr;
    if (priv) {
        d.reset(BN_secure_new());
        if (!d || !BN_bin2bn(priv->data(), static_cast<int>(priv->size()), d.get()))
            return nullptr;
        if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)
            return nullptr;
    }
    Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return nullptr;
    EVP_PKEY* raw = nullptr;
    const int selection = priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1)
        return nullptr;
    return Ptr<EVP_PKEY>(raw);
}

} // namespace

bool randomBytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int count; large requests are split.
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = std::min<std::size_t>(out.size() - done, 1 << 20);
        if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1)
            return false;
        done += n;
    }
    return true;
}

Digest sha256(ByteView data) {
    Digest d{};
    unsigned int len = 0;
    if (EVP_Digest(ptr(data), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != d.size())
        d.fill(0);
    return d;
}

Digest hmacSha256(ByteView key, ByteView data) {
    Digest d{};
    unsigned int len = 0;
    if (!fitsInt(key.size()) ||
        !HMAC(EVP_sha256(), ptr(key), static_cast<int>(key.size()), ptr(data), data.size(),
              d.data(), &len) ||
        len != d.size())
        d.fill(0);
    return d;
}

bool pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                  std::span<std::uint8_t> out) {
    if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX) ||
        !fitsInt(password.size()) || !fitsInt(salt.size()) || !fitsInt(out.size()) ||
        out.empty())
        return false;
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ptr(password)),
                             static_cast<int>(password.size()), ptr(salt),
                             static_cast<int>(salt.size()), static_cast<int>(iterations),
                             EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1;
}

bool aesGcmSeal(const AeadKey& key, std::uint64_t counter, ByteView ad, ByteView plain, Bytes& out) {
    if (!fitsInt(ad.size()) || !fitsInt(plain.size()))
        return false;
    auto ctx = gcmContext(key, counter, true);
    if (!ctx)
        return false;
    int len = 0;
    if (!ad.empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    const std::size_t start = out.size();
    out.resize(start + plain.size() + kAeadTagSize);
    unsigned char* dst = out.data() + start;
    if (!plain.empty() &&
        EVP_EncryptUpdate(ctx.get(), dst, &len, plain.data(), static_cast<int>(plain.size())) != 1) {
        out.resize(start);
        return false;
    }
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), dst + plain.size(), &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagSize),
                            dst + plain.size()) != 1) {
        out.resize(start);
        return false;
    }
    return true;
}

bool aesGcmOpen(const AeadKey& key, std::uint64_t counter, ByteView ad, ByteView sealed,
                Bytes& out) {
    out.clear();
    if (sealed.size() < kAeadTagSize || !fitsInt(ad.size()) || !fitsInt(sealed.size()))
        return false;
    auto ctx = gcmContext(key, counter, false);
    if (!ctx)
        return false;
    const std::size_t textSize = sealed.size() - kAeadTagSize;
    // The tag buffer argument is not const in the ctrl interface; give it a copy.
    std::array<unsigned char, kAeadTagSize> tag{};
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(textSize), sealed.end(), tag.begin());
    int len = 0;
    if (!ad.empty() &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    Bytes plain(textSize);
    if (textSize > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(),
                                          static_cast<int>(textSize)) != 1)
        return false;
    int fin = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagSize),
                            tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + textSize, &fin) != 1) {
        // Unauthenticated plaintext never leaves this function.
        secureWipe(plain.data(), plain.size());
        return false;
    }
    out = std::move(plain);
    return true;
}

bool ecGenerate(EcKeyPair& out) {
    // A random scalar, retried in the (negligible) case that it is 0 or >= n.
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!randomBytes(out.priv))
            return false;
        if (ecDerivePublic(out))
            return true;
    }
    secureWipe(out.priv.data(), out.priv.size());
    return false;
}

bool ecDerivePublic(EcKeyPair& pair) {
    Ptr<EC_GROUP> group(EC_GROUP_new_by_curve_name_ex(nullptr, nullptr, NID_X9_62_prime256v1));
    Ptr<BN_CTX> bnCtx(BN_CTX_secure_new());
    Ptr<BIGNUM> d(BN_secure_new());
    if (!group || !bnCtx || !d ||
        !BN_bin2bn(pair.priv.data(), static_cast<int>(pair.priv.size()), d.get()))
        return false;
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    // A scalar is valid when 1 <= d < n (SEC 1 section 3.2.1).
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return false;
    Ptr<EC_POINT> q(EC_POINT_new(group.get()));
    if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, bnCtx.get()) != 1)
        return false;
    EcPublic pub{};
    if (EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(),
                           pub.size(), bnCtx.get()) != pub.size())
        return false;
    pair.pub = pub;
    return true;
}

bool ecdh(const EcKeyPair& own, const EcPublic& peer, Digest& shared) {
    shared.fill(0);
    auto ownKey = makeKey(&own.priv, own.pub);
    auto peerKey = makeKey(nullptr, peer);
    if (!ownKey || !peerKey)
        return false;
    Ptr<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, peerKey.get(), nullptr));
    // The import already refuses points off the curve; the explicit check says so in code and
    // also covers a provider that imports lazily.
    if (!check || EVP_PKEY_public_check(check.get()) != 1)
        return false;
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ownKey.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peerKey.get(), 1) != 1)
        return false;
    std::size_t len = shared.size();
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != kCoord) {
        shared.fill(0);
        return false;
    }
    return true;
}

// ---- TURN's legacy digests ----------------------------------------------------------------------

std::array<std::uint8_t, 20> hmacSha1(ByteView key, ByteView data) {
    std::array<std::uint8_t, 20> out{};
    unsigned int size = 0;
    if (!fitsInt(key.size()) ||
        !HMAC(EVP_sha1(), ptr(key), static_cast<int>(key.size()), ptr(data), data.size(),
              out.data(), &size) ||
        size != out.size())
        out.fill(0);
    return out;
}

std::array<std::uint8_t, 16> md5(ByteView data) {
    std::array<std::uint8_t, 16> out{};
    unsigned int size = 0;
    if (EVP_Digest(ptr(data), data.size(), out.data(), &size, EVP_md5(), nullptr) != 1 ||
        size != out.size())
        out.fill(0);
    return out;
}

} // namespace kw::proto
