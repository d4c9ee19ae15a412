// SCRAM-SHA-256 (RFC 5802, RFC 7677) with channel binding. The messages are the RFC's own
// text forms, so the RFC 7677 example is a test vector of this code. In the protocol the GS2
// header is "p=kw-nx,," and the channel-binding data is the handshake hash.
#pragma once

#include "crypto.h"

#include <optional>
#include <string>
#include <string_view>

namespace kw::proto {

inline constexpr std::string_view kScramGs2Header = "p=kw-nx,,";
inline constexpr std::uint32_t kScramMinIterations = 4096;
// A node refuses a challenge that asks for more: a hostile server could make it work for minutes.
inline constexpr std::uint32_t kScramMaxIterations = 10'000'000;

// What a server stores for an account: never the password.
struct ScramVerifier {
    Bytes salt;
    std::uint32_t iterations = 0;
    Digest storedKey{};
    Digest serverKey{};
};
std::optional<ScramVerifier> scramMakeVerifier(std::string_view password, ByteView salt,
                                               std::uint32_t iterations);

// What a node keeps after a login so that it can log in again without the password.
struct ScramClientKeys {
    Bytes salt;
    std::uint32_t iterations = 0;
    Digest clientKey{};
    Digest serverKey{};
    ~ScramClientKeys(); // wipes the keys
};

// RFC 5802 section 5.1 saslname: "=" -> "=3D", "," -> "=2C".
std::string scramEscapeName(std::string_view name);
std::optional<std::string> scramUnescapeName(std::string_view name);
std::string scramMakeNonce(); // 24 printable characters from the system RNG

class ScramClient {
public:
    ScramClient(std::string user, std::string nonce, std::string gs2Header, Bytes channelBinding);
    std::string clientFirst() const;
    // Answers server-first. The first form derives the keys from the password; the second uses
    // keys kept from an earlier login and fails when salt or iterations no longer match.
    bool serverFirst(std::string_view message, std::string_view password, std::string& clientFinal);
    bool serverFirst(std::string_view message, const ScramClientKeys& kept,
                     std::string& clientFinal);
    // Verifies server-final ("v=..."); an "e=..." or a wrong signature fails.
    bool serverFinal(std::string_view message) const;
    const ScramClientKeys& keys() const { return m_keys; }

private:
    bool finish(std::string_view message, std::string& clientFinal);
    bool parseServerFirst(std::string_view message);
    std::string m_user, m_nonce, m_gs2, m_serverFirst, m_fullNonce, m_authMessage;
    Bytes m_binding;
    ScramClientKeys m_keys;
};

struct ScramClientFirst {
    std::string gs2Header; // e.g. "p=kw-nx,,"
    std::string user;      // unescaped
    std::string nonce;
    std::string bare; // client-first-message-bare, as sent
};
std::optional<ScramClientFirst> scramParseClientFirst(std::string_view message);

class ScramServer {
public:
    // expectedBinding: the channel-binding data this server saw (its handshake hash).
    ScramServer(ScramClientFirst first, ScramVerifier verifier, std::string serverNonce,
                Bytes expectedBinding);
    std::string serverFirst() const;
    // Checks the channel binding, the nonce and the proof; on success fills serverFinal.
    bool clientFinal(std::string_view message, std::string& serverFinal);

private:
    ScramClientFirst m_first;
    ScramVerifier m_verifier;
    std::string m_fullNonce, m_serverFirst;
    Bytes m_binding;
};

} // namespace kw::proto
