// The two handshakes, both in the Noise manner (transcript hash h, chaining key ck, HKDF
// chaining, per-direction keys from the final split). See docs/protocol.md for the bytes.
//
// Node <-> server, pattern NX over P-256:   -> e        <- e, ee, s, es
//   The server's static key travels encrypted and is proved by es; the node may pin its
//   SHA-256 fingerprint. The final h is the channel binding for the SCRAM login.
// Node <-> node, pattern NNpsk0 over P-256: -> psk, e   <- e, ee
//   psk is the pair key the server issued for this introduction, so only the two introduced
//   users can complete it.
//
//   ServerInit     type(1) 0(3) sender(4) e(65) cookie(16)                            = 89
//   CookieReply    type(1) 0(3) receiver(4) cookie(16)                                = 24
//   ServerResponse type(1) 0(3) sender(4) receiver(4) e(65) enc_s(65+16) enc_empty(16) = 174
//   PeerInit       type(1) 0(3) sender(4) intro_id(8) e(65) enc_empty(16)             = 97
//   PeerResponse   type(1) 0(3) sender(4) receiver(4) e(65) enc_empty(16)             = 93
#pragma once

#include "crypto.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace kw::proto {

inline constexpr std::size_t kCookieSize = 16;
using Cookie = std::array<std::uint8_t, kCookieSize>;

struct HandshakeResult {
    AeadKey sendKey{};
    AeadKey recvKey{};
    Digest hash{};                 // final transcript hash: channel binding
    std::uint32_t remoteIndex = 0; // the other side's sender index
    ~HandshakeResult();            // wipes the keys
};

// For test vectors only, never for traffic: fixes the ephemeral key that a handshake step would
// draw from the system RNG, and reports the transcript hash h and the chaining key ck after each
// operation on the symmetric state (Noise section 5.2), so that the listing in docs/protocol.md
// can be checked against this code. Every call below takes it as an optional last argument.
struct HandshakeProbe {
    const EcKeyPair* ephemeral = nullptr; // null: a fresh key
    std::function<void(std::string_view operation, const Digest& h, const Digest& ck)> onStep;
};

// ---- node side of the server handshake ------------------------------------------------------
class ServerHandshakeInitiator {
public:
    // A fresh ephemeral key and a ServerInit datagram; call again with the cookie from a
    // CookieReply to rebuild the datagram with the same ephemeral key.
    bool start(std::uint32_t localIndex, Bytes& datagram, const HandshakeProbe* probe = nullptr);
    bool withCookie(const Cookie& cookie, Bytes& datagram);
    // Validates a CookieReply addressed to localIndex.
    static std::optional<Cookie> parseCookieReply(ByteView datagram, std::uint32_t localIndex);
    // Completes on a ServerResponse; fills serverStatic with the server's proved static key.
    std::optional<HandshakeResult> finish(ByteView datagram, EcPublic& serverStatic,
                                          const HandshakeProbe* probe = nullptr);

private:
    EcKeyPair m_e;
    std::uint32_t m_localIndex = 0;
    Digest m_h{}, m_ck{};
};

// ---- server side: stateless until it answers ------------------------------------------------
struct ServerInitInfo {
    std::uint32_t senderIndex = 0;
    EcPublic ephemeral{};
    Cookie cookie{}; // all zero when the node sent none
};
std::optional<ServerInitInfo> parseServerInit(ByteView datagram);
// Answers a valid ServerInit: builds the ServerResponse and the session's keys.
std::optional<HandshakeResult> respondServerInit(const EcKeyPair& serverStatic,
                                                 const ServerInitInfo& init,
                                                 std::uint32_t localIndex, Bytes& datagram,
                                                 const HandshakeProbe* probe = nullptr);
Bytes buildCookieReply(std::uint32_t receiverIndex, const Cookie& cookie);

// ---- peer handshake -------------------------------------------------------------------------
class PeerHandshakeInitiator {
public:
    bool start(const Digest& pairKey, std::uint64_t introId, std::uint32_t localIndex,
               Bytes& datagram, const HandshakeProbe* probe = nullptr);
    // Same datagram again (retransmission keeps the ephemeral key).
    const Bytes& datagram() const { return m_datagram; }
    std::optional<HandshakeResult> finish(ByteView datagram, const HandshakeProbe* probe = nullptr);

private:
    EcKeyPair m_e;
    Digest m_psk{}, m_h{}, m_ck{};
    std::uint32_t m_localIndex = 0;
    Bytes m_datagram;
};

struct PeerInitInfo {
    std::uint32_t senderIndex = 0;
    std::uint64_t introId = 0;
};
// Reads the clear fields so the receiver can find the introduction's pair key.
std::optional<PeerInitInfo> parsePeerInit(ByteView datagram);
// Verifies a PeerInit under the pair key and answers it. nullopt when it does not verify.
std::optional<HandshakeResult> respondPeerInit(const Digest& pairKey, ByteView datagram,
                                               std::uint32_t localIndex, Bytes& response,
                                               const HandshakeProbe* probe = nullptr);

// ---- stateless cookies ----------------------------------------------------------------------
// HMAC-SHA-256(secret, address text) cut to 16 bytes, under a secret that rotates every
// rotation period; a cookie of the previous secret is still accepted, so a cookie is good for
// one to two periods.
inline constexpr std::int64_t kCookieRotationSeconds = 120;
class CookieJar {
public:
    explicit CookieJar(std::int64_t rotationSeconds = kCookieRotationSeconds);
    Cookie make(std::string_view address, std::int64_t nowSeconds);
    bool check(std::string_view address, const Cookie& cookie, std::int64_t nowSeconds);

private:
    void rotate(std::int64_t nowSeconds);
    std::int64_t m_period;
    std::int64_t m_epoch = -1;
    Digest m_current{}, m_previous{};
};

} // namespace kw::proto
