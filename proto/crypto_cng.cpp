// The crypto backend on Windows: CNG (bcrypt.dll) for hashing, HMAC, PBKDF2, AES-GCM and the
// system RNG. The curve is libgcrypt's (crypto_gcrypt.cpp).
//
// Algorithm providers are opened once and shared: CNG allows one BCRYPT_ALG_HANDLE to be used
// from many threads at once, as long as its properties (here the GCM chaining mode) are set
// before it is shared. Hash and key objects are per call. The providers are never
// closed: closing them from a static destructor would call into bcrypt.dll during
// DLL_PROCESS_DETACH of kwDllNode.dll, which the loader lock makes unsafe.
//
// Everything here is CNG proper, since Windows 7, and wine 8 implements it (through GnuTLS).
#include "crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>

namespace kw::proto {
namespace {

struct Providers {
    BCRYPT_ALG_HANDLE sha = nullptr;
    BCRYPT_ALG_HANDLE hmac = nullptr;
    BCRYPT_ALG_HANDLE aesGcm = nullptr;

    Providers() {
        open(sha, BCRYPT_SHA256_ALGORITHM, 0);
        open(hmac, BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
        if (open(aesGcm, BCRYPT_AES_ALGORITHM, 0)) {
            auto* mode = reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM));
            const ULONG modeSize = sizeof(BCRYPT_CHAIN_MODE_GCM);
            if (!BCRYPT_SUCCESS(
                    BCryptSetProperty(aesGcm, BCRYPT_CHAINING_MODE, mode, modeSize, 0))) {
                BCryptCloseAlgorithmProvider(aesGcm, 0);
                aesGcm = nullptr;
            }
        }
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
        if (alg == nullptr || !fitsUlong(secret.size())) return;
        // Null object buffer: CNG allocates the hash object itself (Windows 7 and later).
        if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &m_handle, nullptr, 0,
                                             secret.empty() ? nullptr : inputPtr(secret),
                                             static_cast<ULONG>(secret.size()), 0)))
            m_handle = nullptr;
    }
    ~HashObject() {
        if (m_handle != nullptr) BCryptDestroyHash(m_handle);
    }
    HashObject(const HashObject&) = delete;
    HashObject& operator=(const HashObject&) = delete;

    bool update(ByteView data) {
        while (m_handle != nullptr && !data.empty()) {
            const std::size_t chunk = std::min<std::size_t>(data.size(), 1u << 30);
            if (!BCRYPT_SUCCESS(
                    BCryptHashData(m_handle, inputPtr(data), static_cast<ULONG>(chunk), 0)))
                return false;
            data = data.subspan(chunk);
        }
        return m_handle != nullptr;
    }
    bool finish(Digest& out) {
        return m_handle != nullptr &&
               BCRYPT_SUCCESS(
                   BCryptFinishHash(m_handle, out.data(), static_cast<ULONG>(out.size()), 0));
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
        if (m_handle != nullptr) BCryptDestroyKey(m_handle);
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
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<UCHAR>(counter >> (56 - 8 * i));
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
    return BCRYPT_SUCCESS(BCryptDeriveKeyPBKDF2(alg, inputPtr(password),
                                                static_cast<ULONG>(password.size()), inputPtr(salt),
                                                static_cast<ULONG>(salt.size()), iterations,
                                                out.data(), static_cast<ULONG>(out.size()), 0));
}

namespace {

bool sealWith(BCRYPT_KEY_HANDLE key, std::uint64_t counter, ByteView ad, ByteView plain,
              Bytes& out) {
    if (!fitsUlong(plain.size()) || !fitsUlong(ad.size())) return false;
    Nonce nonce = gcmNonce(counter);
    // Sealed into a buffer of its own: ad or plain may be views into out.
    Bytes sealed(plain.size() + kAeadTagSize);
    UCHAR none = 0;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = gcmInfo(nonce, ad, sealed.data() + plain.size());
    ULONG written = 0;
    // Never a null output, even for an empty text: a null pbOutput makes the call a size query,
    // which computes no tag (handshakes seal empty payloads, whose tag is everything).
    if (!BCRYPT_SUCCESS(BCryptEncrypt(key, inputPtr(plain), static_cast<ULONG>(plain.size()), &info,
                                      nullptr, 0, plain.empty() ? &none : sealed.data(),
                                      static_cast<ULONG>(plain.size()), &written, 0)) ||
        written != plain.size())
        return false;
    out.insert(out.end(), sealed.begin(), sealed.end());
    return true;
}

bool openWith(BCRYPT_KEY_HANDLE key, std::uint64_t counter, ByteView ad, ByteView sealed,
              Bytes& out) {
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
    const NTSTATUS status = BCryptDecrypt(key,
                                          textSize == 0 ? &none : const_cast<PUCHAR>(sealed.data()),
                                          static_cast<ULONG>(textSize), &info, nullptr, 0,
                                          textSize == 0 ? &none : plain.data(),
                                          static_cast<ULONG>(textSize), &written, 0);
    if (!BCRYPT_SUCCESS(status) || written != textSize) {
        secureWipe(plain.data(), plain.size());
        out.clear();
        return false;
    }
    out.swap(plain);
    return true;
}

} // namespace

bool aesGcmSeal(const AeadKey& key, std::uint64_t counter, ByteView ad, ByteView plain,
                Bytes& out) {
    KeyHandle handle;
    return gcmKey(key, handle) && sealWith(handle.get(), counter, ad, plain, out);
}

bool aesGcmOpen(const AeadKey& key, std::uint64_t counter, ByteView ad, ByteView sealed,
                Bytes& out) {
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
    if (!gcmKey(key, m_state->key)) m_state.reset();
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

// A CNG key handle holds its schedule in the provider; only the OpenSSL build frees anything.
void AeadCipher::release() {}

// ---- TURN's legacy digests ----------------------------------------------------------------------
// Providers of their own, apart from the protocol's: these two serve TURN alone.

namespace {

struct LegacyProviders {
    BCRYPT_ALG_HANDLE hmacSha1 = nullptr;
    BCRYPT_ALG_HANDLE md5 = nullptr;
    LegacyProviders() {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&hmacSha1, BCRYPT_SHA1_ALGORITHM, nullptr,
                                                        BCRYPT_ALG_HANDLE_HMAC_FLAG)))
            hmacSha1 = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&md5, BCRYPT_MD5_ALGORITHM, nullptr, 0)))
            md5 = nullptr;
    }
};

const LegacyProviders& legacyProviders() {
    static const LegacyProviders instance;
    return instance;
}

// One keyed (HMAC) or plain hash of data into out, whose size is the algorithm's output size.
bool legacyDigest(BCRYPT_ALG_HANDLE alg, ByteView key, ByteView data, std::span<std::uint8_t> out) {
    if (alg == nullptr || !fitsUlong(key.size()) || !fitsUlong(data.size())) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0,
                                         key.empty() ? nullptr : inputPtr(key),
                                         static_cast<ULONG>(key.size()), 0)))
        return false;
    const bool done =
        BCRYPT_SUCCESS(BCryptHashData(hash, inputPtr(data), static_cast<ULONG>(data.size()), 0)) &&
        BCRYPT_SUCCESS(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
    BCryptDestroyHash(hash);
    return done;
}

} // namespace

std::array<std::uint8_t, 20> hmacSha1(ByteView key, ByteView data) {
    std::array<std::uint8_t, 20> out{};
    if (!legacyDigest(legacyProviders().hmacSha1, key, data, out)) out.fill(0);
    return out;
}

std::array<std::uint8_t, 16> md5(ByteView data) {
    std::array<std::uint8_t, 16> out{};
    if (!legacyDigest(legacyProviders().md5, {}, data, out)) out.fill(0);
    return out;
}

} // namespace kw::proto
