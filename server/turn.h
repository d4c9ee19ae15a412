// Short-lived TURN credentials in the "TURN REST API" scheme that coturn's use-auth-secret
// implements (draft-uberti-behave-turn-rest-00 section 2.2): username "<expiry>:<user>",
// password base64(HMAC-SHA1(shared secret, username)).
#pragma once

#include "proto/crypto.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kw::server {

// Long enough for an introduction's checks and the allocation they start; an allocation keeps
// working past it (server/relay_grants.h), so hoarded credentials are worth little for long.
inline constexpr std::int64_t kTurnCredentialLifetime = 20 * 60; // seconds

struct TurnCredentials {
    std::string user;
    std::string password;
};

class TurnIssuer {
public:
    // The secret is the file's first line; nullopt (with a reason) when it is missing or empty.
    static std::optional<TurnIssuer> fromFile(const std::string& path, std::string& error);
    explicit TurnIssuer(std::string_view secret) : m_secret(secret.begin(), secret.end()) {}
    ~TurnIssuer();
    TurnIssuer(TurnIssuer&& other) noexcept;
    TurnIssuer& operator=(TurnIssuer&& other) noexcept;
    TurnIssuer(const TurnIssuer&) = delete;
    TurnIssuer& operator=(const TurnIssuer&) = delete;

    TurnCredentials issue(std::string_view user, std::int64_t nowUnix) const;

private:
    proto::Bytes m_secret; // a vector, so a move takes the buffer and leaves no copy behind
};

// base64(HMAC-SHA1(secret, text)), exposed for the RFC 2202 test vectors.
std::string hmacSha1Base64(std::string_view secret, std::string_view text);

} // namespace kw::server
