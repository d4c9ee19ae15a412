// The login exchange inside an established session: redirect, object name, anonymous rules,
// then SCRAM-SHA-256 with channel binding to the handshake hash (RFC 5802 section 6,
// RFC 7677). Users without an account get a mock exchange, so names cannot be probed. Failed
// proofs are throttled (LoginThrottle); an anonymous login never takes a name that is online
// from another node.
#pragma once

#include "server/accounts.h"
#include "server/config.h"
#include "server/rate.h"
#include "server/sessions.h"

#include "proto/messages.h"
#include "proto/result_codes.h"

namespace kw::server {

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

// What the login needs to know of the rest of the server.
class LoginContext {
public:
    virtual const Session* onlineSession(const std::string& user) = 0;
    virtual bool roomForAnonymous() = 0;
    virtual Clock::time_point now() = 0;

protected:
    ~LoginContext() = default;
};

class Authenticator {
public:
    // store may be null (no database: every user is unknown).
    Authenticator(const ServerConfig& config, AccountStore* store, const proto::Digest& mockSecret,
                  LoginContext& context)
        : m_config(config), m_store(store), m_mockSecret(mockSecret), m_context(context) {}

    LoginStep onLoginStart(Session& session, proto::ByteView payload);
    LoginStep onLoginProof(Session& session, proto::ByteView payload);
    // Summary lines of failed logins since the last call (see LoginThrottle::report).
    std::vector<std::string> throttleReport(Clock::time_point now) { return m_throttle.report(now); }

private:
    LoginStep decideStart(Session& session, const proto::LoginStart& request);
    LoginStep startScram(Session& session, const proto::LoginStart& request);
    LoginStep decideAnonymous(Session& session, const proto::LoginStart& request);
    LoginStep result(Session& session, proto::ResultCode code, std::string serverFinal = {},
                     bool logged = true);
    bool serves(const std::string& object) const;
    proto::ScramVerifier mockVerifier(const std::string& user) const;
    enum class Lookup { Found, Missing, Failed };
    Lookup lookup(const std::string& user, proto::ScramVerifier& verifier);

    const ServerConfig& m_config;
    AccountStore* m_store;
    proto::Digest m_mockSecret;
    LoginContext& m_context;
    LoginThrottle m_throttle;
};

} // namespace kw::server
