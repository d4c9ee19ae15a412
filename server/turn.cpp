#include "server/turn.h"

#include "proto/crypto.h"
#include "proto/messages.h"

#include <fstream>

namespace kw::server {

std::optional<TurnIssuer> TurnIssuer::fromFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the TURN secret file " + path;
        return std::nullopt;
    }
    std::string secret;
    std::getline(in, secret);
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    if (secret.empty()) {
        error = "the TURN secret file " + path + " holds no secret on its first line";
        return std::nullopt;
    }
    TurnIssuer issuer(secret);
    proto::secureWipe(secret.data(), secret.size());
    return issuer;
}

TurnIssuer::~TurnIssuer() { proto::secureWipe(m_secret.data(), m_secret.size()); }

TurnIssuer::TurnIssuer(TurnIssuer&& other) noexcept : m_secret(std::move(other.m_secret)) {
    other.m_secret.clear();
}

TurnIssuer& TurnIssuer::operator=(TurnIssuer&& other) noexcept {
    if (this != &other) {
        proto::secureWipe(m_secret.data(), m_secret.size());
        m_secret = std::move(other.m_secret);
        other.m_secret.clear();
    }
    return *this;
}

TurnCredentials TurnIssuer::issue(std::string_view user, std::int64_t nowUnix) const {
    TurnCredentials out;
    out.user = std::to_string(nowUnix + kTurnCredentialLifetime) + ":";
    // The username travels in an Intro field of at most kMaxName bytes: a name too long to
    // follow the expiry is replaced by its SHA-256 (coturn only checks the HMAC over the text).
    if (out.user.size() + user.size() <= proto::kMaxName)
        out.user += user;
    else
        out.user += "sha256-" + proto::toHex(proto::sha256(proto::view(user)));
    out.password = hmacSha1Base64(std::string_view(reinterpret_cast<const char*>(m_secret.data()),
                                                   m_secret.size()),
                                  out.user);
    return out;
}

std::string hmacSha1Base64(std::string_view secret, std::string_view text) {
    return proto::base64Encode(proto::hmacSha1(proto::view(secret), proto::view(text)));
}

} // namespace kw::server
