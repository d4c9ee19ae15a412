// The crypto backend on Windows: CNG (bcrypt.dll), no third-party library.
//
// Algorithm providers are opened once and shared: CNG allows one BCRYPT_ALG_HANDLE to be used
// from many threads at once, as long as its properties (here the GCM chaining mode) are set
// before it is shared. Hash, key and secret objects are per call. The providers are never
// closed: closing them from a static destructor would call into bcrypt.dll during
// DLL_PROCESS_DETACH of kwDllNode.dll, which the loader lock makes unsafe.
//
// ECDH runs in CNG where CNG can: BCRYPT_KDF_RAW_SECRET, the only KDF that yields the bare
// shared X coordinate, exists since Windows 8.1, and wine 8 has BCryptSecretAgreement and
// BCryptDeriveKey only as stubs. Where CNG says it cannot, crypto_cng_p256.cpp computes it.
// Everything else is CNG proper, since Windows 7, and wine 8 implements it (through GnuTLS).
#include "crypto.h"
#include "crypto_cng_p256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace kw::proto {
namespace {

constexpr std::size_t kCoord = 32; // P-256 field element and scalar size

// BCRYPT_KDF_RAW_SECRET: the SDK declares it only for NTDDI_WINBLUE (8.1) targets, while the
// rest of the build targets Windows 7.
constexpr wchar_t kKdfRawSecret[] = L"TRUNCATE";

struct Providers {
    BCRYPT_ALG_HANDLE sha = nullptr;
    BCRYPT_ALG_HANDLE hmac = nullptr;
    BCRYPT_ALG_HANDLE aesGcm = nullptr;
    BCRYPT_ALG_HANDLE ecdh = nullptr;

    Providers() {
        open(sha, BCRYPT_SHA256_ALGORITHM, 0);
        open(hmac, BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
        if (open(aesGcm, BCRYPT_AES_ALGORITHM, 0)) {
            auto* mode = reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM));
            const ULONG modeSize = sizeof(BCRYPT_CHAIN_MODE_GCM);
            if (!BCRYPT_SUCCESS(BCryptSetProperty(aesGcm, BCRYPT_CHAINING_MODE, mode, modeSize, 0))) {
                BCryptCloseAlgorithmProvider(aesGcm, 0);
                aesGcm = nullptr;
            }
        }
        open(ecdh, BCRYPT_ECDH_P256_ALGORITHM, 0);
    }
    Providers(const Providers&) = delete;
    Providers& operator=(const Providers&) = delete;

private:
    static bool open(BCRYPT_ALG_HANDLE& handle, LPCWSTR algorithm, ULONG flags) {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags)))
            handle = nullptr;
        return handle != nullptr;
    }
};

const Providers& providers() {
    static const Providers instance; // thread-safe initialisation (C++11 magic statics)
    return instance;
}

// CNG takes non-const PUCHAR even for inputs. An empty input still gets a valid pointer: some
// CNG calls read a null buffer as "no buffer" rather than "no bytes".
PUCHAR inputPtr(ByteView data) {
    static UCHAR empty = 0;
    return data.empty() ? &empty : const_cast<PUCHAR>(data.data());
}

bool fitsUlong(std::size_t size) { return size <= std::numeric_limits<ULONG>::max(); }

class HashObject {
public:
    HashObject(BCRYPT_ALG_HANDLE alg, ByteView secret) {
        if (alg == nullptr || !fitsUlong(secret.size()))
            return;
        // Null object buffer: CNG allocates the hash object itself (Windows 7 and later).
        if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &m_handle, nullptr, 0,
                                             secret.empty() ? nullptr : inputPtr(secret),
                                             static_cast<ULONG>(secret.size()), 0)))
            m_handle = nullptr;
    }
    ~HashObject() {
        if (m_handle != nullptr)
            BCryptDestroyHash(m_handle);
    }
    HashObject(const HashObject&) = delete;
    HashObject& operator=(const HashObject&) = delete;

    bool update(ByteView data) {
        while (m_handle != nullptr && !data.empty()) {
            const std::size_t chunk = std::min<std::size_t>(data.size(), 1u << 30);
            if (!BCRYPT_SUCCESS(BCryptHashData(m_handle, inputPtr(data), static_cast<ULONG>(chunk), 0)))
                return false;
            data = data.subspan(chunk);
        }
        return m_handle != nullptr;
    }
    bool finish(Digest& out) {
        return m_handle != nullptr &&
               BCRYPT_SUCCESS(BCryptFinishHash(m_handle, out.data(), static_cast<ULONG>(out.size()), 0));
    }

private:
    BCRYPT_HASH_HANDLE m_handle = nullptr;
};

Digest digestOf(BCRYPT_ALG_HANDLE alg, ByteView key, ByteView data) {
    Digest out{};
    HashObject hash(alg, key);
    if (!hash.update(data) || !hash.finish(out))
        out.fill(0); // the interface has no failure value; CNG only fails when out of memory
    return out;
}

class KeyHandle {
public:
    KeyHandle() = default;
    ~KeyHandle() {
        if (m_handle != nullptr)
            BCryptDestroyKey(m_handle);
    }
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    BCRYPT_KEY_HANDLE* put() { return &m_handle; }
    BCRYPT_KEY_HANDLE get() const { return m_handle; }

private:
    BCRYPT_KEY_HANDLE m_handle = nullptr;
};

// ---- AES-256-GCM ------------------------------------------------------------------------------

using Nonce = std::array<UCHAR, 12>;

Nonce gcmNonce(std::uint64_t counter) {
    Nonce nonce{};
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<UCHAR>(counter >> (56 - 8 * i));
    return nonce;
}

// The mode info for one GCM call; nonce, ad and tag must outlive the call.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcmInfo(Nonce& nonce, ByteView ad, PUCHAR tag) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = nonce.data();
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbAuthData = ad.empty() ? nullptr : inputPtr(ad);
    info.cbAuthData = static_cast<ULONG>(ad.size());
    info.pbTag = tag;
    info.cbTag = kAeadTagSize;
    return info;
}

bool gcmKey(const AeadKey& key, KeyHandle& handle) {
    const BCRYPT_ALG_HANDLE alg = providers().aesGcm;
    return alg != nullptr &&
           BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(alg, handle.put(), nullptr, 0,
                                                     const_cast<PUCHAR>(key.data()),
                                                     static_cast<ULONG>(key.size()), 0));
}

// ---- P-256 -------------------------------------------------------------------------------------

// BCRYPT_ECCKEY_BLOB header, then X, Y and (private blobs) d, each big-endian.
struct EccBlob {
    std::array<UCHAR, sizeof(BCRYPT_ECCKEY_BLOB) + 3 * kCoord> bytes{};
    ULONG size = 0;

    ~EccBlob() { secureWipe(bytes.data(), bytes.size()); }

    static constexpr std::size_t kX = sizeof(BCRYPT_ECCKEY_BLOB);
    static constexpr std::size_t kY = kX + kCoord;
    static constexpr std::size_t kD = kY + kCoord;

    void build(ULONG magic, const EcPublic& pub, const EcPrivate* priv) {
        BCRYPT_ECCKEY_BLOB header{};
        header.dwMagic = magic;
        header.cbKey = kCoord;
        std::memcpy(bytes.data(), &header, sizeof header);
        std::memcpy(bytes.data() + kX, pub.data() + 1, 2 * kCoord);
        if (priv != nullptr)
            std::memcpy(bytes.data() + kD, priv->data(), kCoord);
        size = static_cast<ULONG>(priv != nullptr ? kD + kCoord : kD);
    }
    bool import(LPCWSTR type, KeyHandle& key) {
        const BCRYPT_ALG_HANDLE alg = providers().ecdh;
        return alg != nullptr &&
               BCRYPT_SUCCESS(BCryptImportKeyPair(alg, nullptr, type, key.put(), bytes.data(), size, 0));
    }
};

bool importPrivate(const EcKeyPair& pair, KeyHandle& key) {
    EccBlob blob;
    blob.build(BCRYPT_ECDH_PRIVATE_P256_MAGIC, pair.pub, &pair.priv);
    return blob.import(BCRYPT_ECCPRIVATE_BLOB, key);
}

bool importPublic(const EcPublic& pub, KeyHandle& key) {
    EccBlob blob;
    blob.build(BCRYPT_ECDH_PUBLIC_P256_MAGIC, pub, nullptr);
    return blob.import(BCRYPT_ECCPUBLIC_BLOB, key);
}

bool exportPair(const KeyHandle& key, EcKeyPair& out) {
    EccBlob blob;
    ULONG written = 0;
    if (!BCRYPT_SUCCESS(BCryptExportKey(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.bytes.data(),
                                        static_cast<ULONG>(blob.bytes.size()), &written, 0)) ||
        written != blob.bytes.size())
        return false;
    BCRYPT_ECCKEY_BLOB header{};
    std::memcpy(&header, blob.bytes.data(), sizeof header);
    if (header.cbKey != kCoord)
        return false;
    out.pub[0] = 0x04;
    std::memcpy(out.pub.data() + 1, blob.bytes.data() + EccBlob::kX, 2 * kCoord);
    std::memcpy(out.priv.data(), blob.bytes.data() + EccBlob::kD, kCoord);
    return true;
}

class SecretHandle {
public:
    ~SecretHandle() {
        if (m_handle != nullptr)
            BCryptDestroySecret(m_handle);
    }
    BCRYPT_SECRET_HANDLE* put() { return &m_handle; }
    BCRYPT_SECRET_HANDLE get() const { return m_handle; }

private:
    BCRYPT_SECRET_HANDLE m_handle = nullptr;
};

enum class Agreement { Done, Failed, Unsupported };

// X coordinate of d * peer through CNG, big-endian. Unsupported when CNG has the keys but cannot
// agree: Windows 7 does not know BCRYPT_KDF_RAW_SECRET, and wine 8's BCryptSecretAgreement is
// a stub that succeeds with a dummy handle which its BCryptDeriveKey stub then refuses
// (STATUS_INTERNAL_ERROR).
Agreement agree(const EcKeyPair& own, const EcPublic& peer, Digest& shared) {
    KeyHandle ownKey, peerKey;
    SecretHandle secret;
    if (!importPrivate(own, ownKey) || !importPublic(peer, peerKey))
        return Agreement::Failed;
    ULONG written = 0;
    if (!BCRYPT_SUCCESS(BCryptSecretAgreement(ownKey.get(), peerKey.get(), secret.put(), 0)) ||
        !BCRYPT_SUCCESS(BCryptDeriveKey(secret.get(), kKdfRawSecret, nullptr, shared.data(),
                                        static_cast<ULONG>(shared.size()), &written, 0)) ||
        written != shared.size()) {
        secureWipe(shared.data(), shared.size());
        return Agreement::Unsupported;
    }
    // CNG hands the raw secret out little-endian (a documented quirk of BCRYPT_KDF_RAW_SECRET).
    std::reverse(shared.begin(), shared.end());
    return Agreement::Done;
}

// Set once CNG has said it cannot agree (wine); from then on the fallback runs at once.
std::atomic<bool> g_cngAgreementMissing{false};

bool agreeFallback(const EcKeyPair& own, const EcPublic& peer, Digest& shared) {
    EcPublic product{};
    if (!p256::multiply(own.priv, peer, product))
        return false;
    std::copy(product.begin() + 1, product.begin() + 1 + kCoord, shared.begin());
    secureWipe(product.data(), product.size());
    return true;
}

} // namespace

// ---- backend interface -------------------------------------------------------------------------

bool randomBytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const std::size_t chunk = std::min<std::size_t>(out.size(), 1u << 30);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(chunk),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        out = out.subspan(chunk);
    }
    return true;
}

Digest sha256(ByteView data) { return digestOf(providers().sha, {}, data); }

Digest hmacSha256(ByteView key, ByteView data) { return digestOf(providers().hmac, key, data); }

bool pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                  std::span<std::uint8_t> out) {
    const BCRYPT_ALG_HANDLE alg = providers().hmac;
    if (alg == nullptr || iterations == 0 || out.empty() || !fitsUlong(password.size()) ||
        !fitsUlong(salt.size()) || !fitsUlong(out.size()))
        return false;
    return BCRYPT_SUCCESS(BCryptDeriveKeyPBKDF2(alg, inputPtr(password), static_cast<ULONG>(password.size()),
                                                inputPtr(salt), static_cast<ULONG>(salt.size()),
                                                iterations, out.data(), static_cast<ULONG>(out.size()), 0));
}

namespace {

bool sealWith(BCRYPT_KEY_HANDLE key, std::uint64_t counter, ByteView ad, ByteView plain, Bytes& out) {
    if (!fitsUlong(plain.size()) || !fitsUlong(ad.size()))
        return false;
    Nonce nonce = gcmNonce(counter);
    // Sealed into a buffer of its own: ad or plain may be views into out.
    Bytes sealed(plain.size() + kAeadTagSize);
    UCHAR none = 0;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = gcmInfo(nonce, ad, sealed.data() + plain.size());
    ULONG written = 0;
    // Never a null output, even for an empty text: a null pbOutput makes the call a size query,
    // which computes no tag (handshakes seal empty payloads, whose tag is everything).
    if (!BCRYPT_SUCCESS(BCryptEncrypt(key, inputPtr(plain),
                                      static_cast<ULONG>(plain.size()), &info, nullptr, 0,
                                      plain.empty() ? &none : sealed.data(),
                                      static_cast<ULONG>(plain.size()), &written, 0)) ||
        written != plain.size())
        return false;
    out.insert(out.end(), sealed.begin(), sealed.end());
    return true;
}

bool openWith(BCRYPT_KEY_HANDLE key, std::uint64_t counter, ByteView ad, ByteView sealed, Bytes& out) {
    if (sealed.size() < kAeadTagSize || !fitsUlong(sealed.size()) || !fitsUlong(ad.size())) {
        out.clear();
        return false;
    }
    const std::size_t textSize = sealed.size() - kAeadTagSize;
    Nonce nonce = gcmNonce(counter);
    std::array<UCHAR, kAeadTagSize> tag{};
    std::copy(sealed.end() - kAeadTagSize, sealed.end(), tag.begin());
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = gcmInfo(nonce, ad, tag.data());
    Bytes plain(textSize);
    UCHAR none = 0;
    ULONG written = 0;
    // STATUS_AUTH_TAG_MISMATCH on a forged or damaged packet. As in seal, a null output would
    // turn the call into a size query that checks no tag: a bare tag would then always pass.
    const NTSTATUS status =
        BCryptDecrypt(key, textSize == 0 ? &none : const_cast<PUCHAR>(sealed.data()),
                      static_cast<ULONG>(textSize), &info, nullptr, 0,
                      textSize == 0 ? &none : plain.data(), static_cast<ULONG>(textSize), &written, 0);
    if (!BCRYPT_SUCCESS(status) || written != textSize) {
        secureWipe(plain.data(), plain.size());
        out.clear();
        return false;
    }
    out.swap(plain);
    return true;
}

} // namespace

bool aesGcmSeal(const AeadKey& key, std::uint64_t counter, ByteView ad, ByteView plain, Bytes& out) {
    KeyHandle handle;
    return gcmKey(key, handle) && sealWith(handle.get(), counter, ad, plain, out);
}

bool aesGcmOpen(const AeadKey& key, std::uint64_t counter, ByteView ad, ByteView sealed, Bytes& out) {
    KeyHandle handle;
    if (!gcmKey(key, handle)) {
        out.clear();
        return false;
    }
    return openWith(handle.get(), counter, ad, sealed, out);
}

// The key object is made once; BCryptEncrypt and BCryptDecrypt without the chaining flag keep
// no state in it between calls, so each packet only brings its nonce.
struct AeadCipher::State {
    KeyHandle key;
};

AeadCipher::AeadCipher(const AeadKey& key) : m_state(std::make_unique<State>()) {
    if (!gcmKey(key, m_state->key))
        m_state.reset();
}

AeadCipher::~AeadCipher() = default;

bool AeadCipher::seal(std::uint64_t counter, ByteView ad, ByteView plain, Bytes& out) {
    return m_state && sealWith(m_state->key.get(), counter, ad, plain, out);
}

bool AeadCipher::open(std::uint64_t counter, ByteView ad, ByteView sealed, Bytes& out) {
    if (!m_state) {
        out.clear();
        return false;
    }
    return openWith(m_state->key.get(), counter, ad, sealed, out);
}

bool ecGenerate(EcKeyPair& out) {
    const BCRYPT_ALG_HANDLE alg = providers().ecdh;
    KeyHandle key;
    return alg != nullptr && BCRYPT_SUCCESS(BCryptGenerateKeyPair(alg, key.put(), 256, 0)) &&
           BCRYPT_SUCCESS(BCryptFinalizeKeyPair(key.get(), 0)) && exportPair(key, out);
}

// No CNG call computes Q = d * G from d alone (an ECCPRIVATE_BLOB must carry X and Y, which
// Windows checks against d and wine refuses as zero), so the scalar multiplication is ours.
bool ecDerivePublic(EcKeyPair& pair) { return p256::multiplyBase(pair.priv, pair.pub); }

bool ecdh(const EcKeyPair& own, const EcPublic& peer, Digest& shared) {
    // Checked here, not left to CNG: wine imports any point (invalid-curve attacks recover the
    // private key from agreements on points of small order).
    if (!p256::isOnCurve(peer))
        return false;
    // CNG wants X and Y next to d; a pair that carries only d goes to the fallback as well.
    if (!g_cngAgreementMissing.load(std::memory_order_relaxed) && p256::isOnCurve(own.pub)) {
        switch (agree(own, peer, shared)) {
        case Agreement::Done: return true;
        case Agreement::Failed: return false; // CNG refused own's key: d does not match X, Y
        case Agreement::Unsupported: g_cngAgreementMissing.store(true, std::memory_order_relaxed); break;
        }
    }
    return agreeFallback(own, peer, shared);
}

} // namespace kw::proto
