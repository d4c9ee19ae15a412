#include "server/turn.h"

#include "proto/crypto.h"
#include "proto/messages.h"

#include "server/secret_file.h"

namespace kw::server {
namespace {

// coturn's static-auth-secret is one line; anything this large is the wrong file.
constexpr std::size_t kMaxTurnSecretFile = 64 * 1024;

} // namespace

std::optional<TurnIssuer> TurnIssuer::fromFile(const std::string& path, std::string& error) {
    std::string text;
    if (!readSecretFile(path, "TURN secret", SecretAccess::Any, kMaxTurnSecretFile, text, error))
        return std::nullopt;
    std::string_view secret(text);
    secret = secret.substr(0, secret.find('\n'));
    if (!secret.empty() && secret.back() == '\r') secret.remove_suffix(1);
    if (secret.empty()) {
        proto::secureWipe(text.data(), text.size());
        error = "the TURN secret file " + path + " holds no secret on its first line";
        return std::nullopt;
    }
    TurnIssuer issuer(secret);
    proto::secureWipe(text.data(), text.size());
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
