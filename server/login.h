// The login exchange inside an established session: redirect, object name, anonymous rules,
// then SCRAM-SHA-256 with channel binding to the handshake hash (RFC 5802 section 6,
// RFC 7677). Users without an account get a mock exchange, so names cannot be probed.
#pragma once

#include "server/accounts.h"
#include "server/config.h"
#include "server/sessions.h"

#include "proto/messages.h"

namespace kw::server {

// Login result codes, as the node reports them.
enum class LoginCode : std::uint8_t {
    Success = 0,
    SystemError = 1,
    BadParam = 2,
    BadObject = 5,
    BadUser = 8,
    BadPass = 9,
};

struct LoginStep {
    enum class Kind {
        Drop,       // not an acceptable message in this state: nothing is sent
        Malformed,  // does not decode: nothing is sent
        Answer,     // send answer; the login goes on (challenge) or was answered before (repeat)
        Succeeded,  // send answer; the session has just logged in
        Refused,    // send answer; the session is finished (refusal or redirect)
    };
    Kind kind = Kind::Drop;
    proto::Bytes answer;
};

class Authenticator {
public:
    // store may be null (no database: every user is unknown).
    Authenticator(const ServerConfig& config, AccountStore* store, const proto::Digest& mockSecret)
        : m_config(config), m_store(store), m_mockSecret(mockSecret) {}

    LoginStep onLoginStart(Session& session, proto::ByteView payload);
    LoginStep onLoginProof(Session& session, proto::ByteView payload);

private:
    LoginStep decideStart(Session& session, const proto::LoginStart& request);
    LoginStep startScram(Session& session, const proto::LoginStart& request);
    LoginStep result(Session& session, LoginCode code, std::string serverFinal = {});
    bool serves(const std::string& object) const;
    proto::ScramVerifier mockVerifier(const std::string& user) const;
    enum class Lookup { Found, Missing, Failed };
    Lookup lookup(const std::string& user, proto::ScramVerifier& verifier);

    const ServerConfig& m_config;
    AccountStore* m_store;
    proto::Digest m_mockSecret;
};

} // namespace kw::server
