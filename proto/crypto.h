// Cryptographic primitives used by the protocol. One backend implements the first block
// (crypto_openssl.cpp on Linux; crypto_cng.cpp with crypto_gcrypt.cpp for the curve on Windows);
// crypto_common.cpp builds the rest on top of it. Every function is thread-safe and returns false
// instead of throwing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw::proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;    // SHA-256 output, HMAC-SHA-256 output
using AeadKey = std::array<std::uint8_t, 32>;   // AES-256-GCM key
using EcPublic = std::array<std::uint8_t, 65>;  // P-256 point, uncompressed SEC1: 0x04 || X || Y
using EcPrivate = std::array<std::uint8_t, 32>; // P-256 scalar, big-endian

inline constexpr std::size_t kAeadTagSize = 16;

struct EcKeyPair {
    EcPrivate priv{};
    EcPublic pub{};
    ~EcKeyPair(); // wipes priv
};

// ---- backend -------------------------------------------------------------------------------
bool randomBytes(std::span<std::uint8_t> out);
Digest sha256(ByteView data);
Digest hmacSha256(ByteView key, ByteView data);
bool pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                  std::span<std::uint8_t> out);
// AES-256-GCM with the 96-bit nonce 0x00000000 || counter (big-endian), as Noise does it.
// seal appends ciphertext || tag to out; open replaces out with the plaintext and fails on any
// authentication error or a sealed text shorter than the tag.
bool aesGcmSeal(const AeadKey& key, std::uint64_t counter, ByteView ad, ByteView plain, Bytes& out);
bool aesGcmOpen(const AeadKey& key, std::uint64_t counter, ByteView ad, ByteView sealed,
                Bytes& out);
// The same cipher under one key whose key schedule is set up once: the per-packet path, where
// building a cipher context per packet would cost more than the encryption itself. Seal and
// open behave as aesGcmSeal and aesGcmOpen. Not thread-safe: one object per direction of a
// session, used on the thread that owns the session.
class AeadCipher {
public:
    explicit AeadCipher(const AeadKey& key);
    ~AeadCipher();
    AeadCipher(const AeadCipher&) = delete;
    AeadCipher& operator=(const AeadCipher&) = delete;

    bool seal(std::uint64_t counter, ByteView ad, ByteView plain, Bytes& out);
    bool open(std::uint64_t counter, ByteView ad, ByteView sealed, Bytes& out);
    // Frees the expanded key schedule and keeps the key: the next seal or open builds it again.
    // For the server's mostly idle sessions, where it would cost more memory than time.
    void release();

private:
    struct State;                   // the backend's key object
    std::unique_ptr<State> m_state; // null when the backend could not take the key
};

bool ecGenerate(EcKeyPair& out);
// Fills pub from priv; false when priv is not a valid scalar.
bool ecDerivePublic(EcKeyPair& pair);
// X coordinate of own.priv * peer. False when peer is not a point on the curve (checked).
bool ecdh(const EcKeyPair& own, const EcPublic& peer, Digest& shared);
// HMAC-SHA1 and MD5 serve only TURN, whose long-term credentials and MESSAGE-INTEGRITY fix them
// (RFC 8489 sections 9.2 and 14.5). Both return all zeros in the (out of memory) failure case.
std::array<std::uint8_t, 20> hmacSha1(ByteView key, ByteView data);
std::array<std::uint8_t, 16> md5(ByteView data);

// ---- common --------------------------------------------------------------------------------
void secureWipe(void* data, std::size_t size);
bool constantTimeEqual(ByteView a, ByteView b);
Digest sha256(ByteView a, ByteView b); // SHA-256(a || b)
// Noise HKDF (RFC 5869 with HMAC-SHA-256, salt ck, empty info): fills out with the first
// out.size() 32-byte blocks of the output, at most three (Noise section 4.3).
bool hkdf(const Digest& ck, ByteView ikm, std::span<Digest> out);
// The two-output form: the chaining key and cipher key of MixKey, or the keys of Split.
std::pair<Digest, Digest> hkdf2(const Digest& ck, ByteView ikm);
std::string toHex(ByteView data);
// The reverse of toHex, lower case only, so that a value has one spelling; false for anything
// else (out is then unspecified).
bool fromHex(std::string_view text, Bytes& out);
std::string base64Encode(ByteView data);
bool base64Decode(std::string_view text, Bytes& out);

inline ByteView view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline ByteView view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

} // namespace kw::proto
