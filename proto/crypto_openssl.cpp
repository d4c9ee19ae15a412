// The crypto backend on Linux: OpenSSL 3 libcrypto through its EVP and EC_POINT interfaces only
// (none of the EC_KEY / HMAC_CTX calls that 3.0 deprecates). Objects are local to one call, except
// the P-256 group, made once and then only read, and the AeadCipher contexts, which belong to
// their owner's thread; so the functions are thread-safe as long as OpenSSL is (it is, since
// 1.1.0).
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace kw::proto {
namespace {

constexpr std::size_t kCoord = 32;

struct Free {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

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
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    return n;
}

Ptr<EVP_CIPHER_CTX> gcmContext(const AeadKey& key, std::uint64_t counter, bool encrypt) {
    Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    const auto nonce = gcmNonce(counter);
    // The default GCM IV length is the 12 bytes used here.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                          encrypt ? 1 : 0) != 1)
        return nullptr;
    return ctx;
}

// The curve's group, built once: building it costs more than a scalar multiplication's share
// of an ECDH. EC_POINT calls only read it, so threads share it; it is never freed, since it
// may be in use until the process ends.
const EC_GROUP* p256() {
    static const EC_GROUP* group = EC_GROUP_new_by_curve_name_ex(nullptr, nullptr,
                                                                 NID_X9_62_prime256v1);
    return group;
}

// A private scalar as a constant-time BIGNUM; null unless 1 <= d < n (SEC 1 section 3.2.1).
Ptr<BIGNUM> scalar(const EC_GROUP* group, const EcPrivate& priv) {
    Ptr<BIGNUM> d(BN_secure_new());
    if (!d || !BN_bin2bn(priv.data(), static_cast<int>(priv.size()), d.get())) return nullptr;
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) return nullptr;
    return d;
}

} // namespace

bool randomBytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int count; large requests are split.
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = std::min<std::size_t>(out.size() - done, 1 << 20);
        if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) return false;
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

namespace {

// OpenSSL 3's one-shot HMAC() fetches the MAC and the digest from the provider on every call,
// under a lock, which costs more than hashing a handshake's few bytes. A context with the
// digest chosen is made once per thread and copied for each call; only the key is new.
EVP_MAC_CTX* hmacSha256Template() {
    struct Template {
        EVP_MAC_CTX* ctx = nullptr;
        Template() {
            EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
            ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
            EVP_MAC_free(mac); // the context holds its own reference
            char digest[] = "SHA256";
            const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                                          digest, 0),
                                         OSSL_PARAM_construct_end()};
            if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
                EVP_MAC_CTX_free(ctx);
                ctx = nullptr;
            }
        }
        ~Template() { EVP_MAC_CTX_free(ctx); }
    };
    thread_local Template t;
    return t.ctx;
}

} // namespace

Digest hmacSha256(ByteView key, ByteView data) {
    Digest d{};
    EVP_MAC_CTX* base = hmacSha256Template();
    EVP_MAC_CTX* ctx = base ? EVP_MAC_CTX_dup(base) : nullptr;
    std::size_t len = 0;
    // A null key pointer reads as "keep the old key"; an empty key is a valid HMAC key.
    if (!ctx || EVP_MAC_init(ctx, ptr(key), key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx, ptr(data), data.size()) != 1 ||
        EVP_MAC_final(ctx, d.data(), &len, d.size()) != 1 || len != d.size())
        d.fill(0);
    EVP_MAC_CTX_free(ctx);
    return d;
}

bool pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                  std::span<std::uint8_t> out) {
    if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX) ||
        !fitsInt(password.size()) || !fitsInt(salt.size()) || !fitsInt(out.size()) || out.empty())
        return false;
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ptr(password)),
                             static_cast<int>(password.size()), ptr(salt),
                             static_cast<int>(salt.size()), static_cast<int>(iterations),
                             EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1;
}

namespace {

// Seal and open on a context whose key and nonce are set. The associated data goes in before
// out grows, so ad may be a view into out.
bool sealWith(EVP_CIPHER_CTX* ctx, ByteView ad, ByteView plain, Bytes& out) {
    int len = 0;
    if (!ad.empty() &&
        EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    const std::size_t start = out.size();
    out.resize(start + plain.size() + kAeadTagSize);
    unsigned char* dst = out.data() + start;
    if (!plain.empty() &&
        EVP_EncryptUpdate(ctx, dst, &len, plain.data(), static_cast<int>(plain.size())) != 1) {
        out.resize(start);
        return false;
    }
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx, dst + plain.size(), &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagSize),
                            dst + plain.size()) != 1) {
        out.resize(start);
        return false;
    }
    return true;
}

bool openWith(EVP_CIPHER_CTX* ctx, ByteView ad, ByteView sealed, Bytes& out) {
    const std::size_t textSize = sealed.size() - kAeadTagSize;
    // The tag buffer argument is not const in the ctrl interface; give it a copy.
    std::array<unsigned char, kAeadTagSize> tag{};
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(textSize), sealed.end(), tag.begin());
    int len = 0;
    if (!ad.empty() &&
        EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    Bytes plain(textSize);
    if (textSize > 0 &&
        EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data(), static_cast<int>(textSize)) != 1)
        return false;
    int fin = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagSize),
                            tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx, plain.data() + textSize, &fin) != 1) {
        // Unauthenticated plaintext never leaves this function.
        secureWipe(plain.data(), plain.size());
        return false;
    }
    out = std::move(plain);
    return true;
}

} // namespace

namespace {

// The one-shot calls set their key on one context per thread: a new context costs an
// allocation and the provider's set-up on every call (about three times the work of setting a
// key on a kept one). The context holds the last key's schedule until the thread's next call
// or its end, when OpenSSL clears it.
EVP_CIPHER_CTX* threadContext(const AeadKey& key, std::uint64_t counter, bool encrypt) {
    thread_local Ptr<EVP_CIPHER_CTX> ctx;
    if (!ctx) {
        ctx.reset(EVP_CIPHER_CTX_new());
        if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                                      encrypt ? 1 : 0) != 1) {
            ctx.reset();
            return nullptr;
        }
    }
    const auto nonce = gcmNonce(counter);
    if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) !=
        1)
        return nullptr;
    return ctx.get();
}

} // namespace

bool aesGcmSeal(const AeadKey& key, std::uint64_t counter, ByteView ad, ByteView plain,
                Bytes& out) {
    if (!fitsInt(ad.size()) || !fitsInt(plain.size())) return false;
    EVP_CIPHER_CTX* ctx = threadContext(key, counter, true);
    return ctx && sealWith(ctx, ad, plain, out);
}

bool aesGcmOpen(const AeadKey& key, std::uint64_t counter, ByteView ad, ByteView sealed,
                Bytes& out) {
    out.clear();
    if (sealed.size() < kAeadTagSize || !fitsInt(ad.size()) || !fitsInt(sealed.size()))
        return false;
    EVP_CIPHER_CTX* ctx = threadContext(key, counter, false);
    return ctx && openWith(ctx, ad, sealed, out);
}

// One context per direction, made on first use; later calls set only the nonce, and OpenSSL
// keeps the expanded key when EVP_CipherInit_ex gets no key.
struct AeadCipher::State {
    AeadKey key{};
    Ptr<EVP_CIPHER_CTX> open, seal;

    ~State() { secureWipe(key.data(), key.size()); }

    EVP_CIPHER_CTX* ready(bool encrypt, std::uint64_t counter) {
        Ptr<EVP_CIPHER_CTX>& ctx = encrypt ? seal : open;
        if (!ctx) {
            ctx = gcmContext(key, counter, encrypt);
            return ctx.get();
        }
        const auto nonce = gcmNonce(counter);
        if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data(),
                              encrypt ? 1 : 0) != 1)
            return nullptr;
        return ctx.get();
    }
};

AeadCipher::AeadCipher(const AeadKey& key) : m_state(std::make_unique<State>()) {
    m_state->key = key;
}

AeadCipher::~AeadCipher() = default;

bool AeadCipher::seal(std::uint64_t counter, ByteView ad, ByteView plain, Bytes& out) {
    if (!m_state || !fitsInt(ad.size()) || !fitsInt(plain.size())) return false;
    EVP_CIPHER_CTX* ctx = m_state->ready(true, counter);
    return ctx && sealWith(ctx, ad, plain, out);
}

bool AeadCipher::open(std::uint64_t counter, ByteView ad, ByteView sealed, Bytes& out) {
    out.clear();
    if (!m_state || sealed.size() < kAeadTagSize || !fitsInt(ad.size()) || !fitsInt(sealed.size()))
        return false;
    EVP_CIPHER_CTX* ctx = m_state->ready(false, counter);
    return ctx && openWith(ctx, ad, sealed, out);
}

void AeadCipher::release() {
    if (!m_state) return;
    m_state->open.reset();
    m_state->seal.reset();
}

bool ecGenerate(EcKeyPair& out) {
    // A random scalar, retried in the (negligible) case that it is 0 or >= n.
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!randomBytes(out.priv)) return false;
        if (ecDerivePublic(out)) return true;
    }
    secureWipe(out.priv.data(), out.priv.size());
    return false;
}

bool ecDerivePublic(EcKeyPair& pair) {
    const EC_GROUP* group = p256();
    Ptr<BN_CTX> bnCtx(BN_CTX_secure_new());
    if (!group || !bnCtx) return false;
    Ptr<BIGNUM> d = scalar(group, pair.priv);
    if (!d) return false;
    Ptr<EC_POINT> q(EC_POINT_new(group));
    if (!q || EC_POINT_mul(group, q.get(), d.get(), nullptr, nullptr, bnCtx.get()) != 1)
        return false;
    EcPublic pub{};
    if (EC_POINT_point2oct(group, q.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(),
                           bnCtx.get()) != pub.size())
        return false;
    pair.pub = pub;
    return true;
}

// One decode of the peer's point and one multiplication on the cached group. The decode is the
// point check: EC_POINT_oct2point refuses coordinates off the curve (and P-256 has cofactor 1,
// so every point on it lies in the prime-order group). The EVP_PKEY route does the same
// arithmetic but imports both keys and checks the point again: about four times the cost.
bool ecdh(const EcKeyPair& own, const EcPublic& peer, Digest& shared) {
    shared.fill(0);
    if (peer[0] != 0x04) // compressed (02/03) and hybrid (06/07) encodings are not ours
        return false;
    const EC_GROUP* group = p256();
    Ptr<BN_CTX> bnCtx(BN_CTX_secure_new());
    if (!group || !bnCtx) return false;
    Ptr<EC_POINT> point(EC_POINT_new(group));
    if (!point ||
        EC_POINT_oct2point(group, point.get(), peer.data(), peer.size(), bnCtx.get()) != 1)
        return false;
    Ptr<BIGNUM> d = scalar(group, own.priv);
    Ptr<EC_POINT> product(EC_POINT_new(group));
    Ptr<BIGNUM> x(BN_new());
    if (!d || !product || !x ||
        EC_POINT_mul(group, product.get(), nullptr, point.get(), d.get(), bnCtx.get()) != 1 ||
        EC_POINT_is_at_infinity(group, product.get()) ||
        EC_POINT_get_affine_coordinates(group, product.get(), x.get(), nullptr, bnCtx.get()) != 1 ||
        BN_bn2binpad(x.get(), shared.data(), static_cast<int>(shared.size())) !=
            static_cast<int>(kCoord)) {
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
