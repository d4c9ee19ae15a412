// The login exchange inside an established session: redirect, object name, anonymous rules,
// then SCRAM-SHA-256 with channel binding to the handshake hash (RFC 5802 section 6,
// RFC 7677). Users without an account get a mock exchange, so names cannot be probed. Failed
// proofs are throttled (LoginThrottle); an anonymous login never takes a name that is online
// from another node.
#pragma once

#include "server/account_table.h"
#include "server/accounts.h"
#include "server/cluster_hooks.h"
#include "server/config.h"
#include "server/rate.h"
#include "server/sessions.h"

#include "proto/messages.h"
#include "proto/result_codes.h"

#include <functional>
#include <optional>
#include <string>

namespace kw::server {

struct LoginStep {
    enum class Kind {
        Drop,       // not an acceptable message in this state: nothing is sent
        Malformed,  // does not decode: nothing is sent
        Answer,     // send answer; the login goes on (challenge) or was answered before (repeat)
        Succeeded,  // send answer; the session has just logged in
        Refused,    // send answer; the session is finished (refused)
        Redirected, // send answer; the session is finished, the node logs in elsewhere
        Pending,    // nothing yet: the session online under that name is being asked if it lives
    };
    Kind kind = Kind::Drop;
    proto::Bytes answer;
    // Sent just before answer: a refusal's LoginRefused, a redirect's RedirectKey; else empty.
    proto::Bytes preface;
};

// What the login needs to know of the rest of the server.
class LoginContext {
public:
    virtual const Session* onlineSession(const std::string& user) = 0;
    virtual bool roomForAnonymous() = 0;
    // Starts asking the online session `holder` whether its node still lives, on behalf of
    // the anonymous login in `session`; false when no check can start (one already runs for
    // holder, or too many do).
    virtual bool checkLiveness(const Session& /*session*/, const Session& /*holder*/) {
        return false;
    }
    virtual Clock::time_point now() = 0;
    // Cluster mode: the user is online on another member from a node other than nodeId.
    virtual bool onlineOnAnotherMember(const std::string& /*user*/, std::uint64_t /*nodeId*/) {
        return false;
    }

protected:
    ~LoginContext() = default;
};

// A front's choice for one login: the member to send it to. nullopt: no live member has room.
// `hold`: none is known yet because the front has only just started listening; the login gets
// no answer (its repeats, every 0.3 s, are decided again) until a member is known or the
// front has listened for a full heartbeat interval, instead of a BadStatus that a node would
// report to its application as a failed login.
struct MemberChoice {
    std::string member;  // its name, for the log
    std::string address; // HOST:PORT that nodes log in to
    std::string key;     // its static key's SHA-256 fingerprint in hex, or empty
    proto::Bytes list{}; // a MemberList of the live members (cluster/member_list.h), or empty
    bool hold = false;   // no member yet: ask again at the login's next repeat
};
using MemberPicker = std::function<std::optional<MemberChoice>()>;

class Authenticator {
public:
    // accounts may be null (no database: every user is unknown). Lookups read it in memory,
    // never the database.
    Authenticator(const ServerConfig& config, const AccountTable* accounts,
                  const proto::Digest& mockSecret, LoginContext& context)
        : m_config(config), m_mockSecret(mockSecret), m_context(context) {
        if (accounts) m_accounts.emplace(*accounts);
    }

    // A front: every login for an object this server serves is redirected to the member that
    // the picker names, and refused with BadStatus while it names none.
    void setMemberPicker(MemberPicker picker) { m_picker = std::move(picker); }

    LoginStep onLoginStart(Session& session, proto::ByteView payload);
    LoginStep onLoginProof(Session& session, proto::ByteView payload);
    // The end of a liveness check that onLoginStart asked for: the session at holderIndex
    // answered (the name stays its) or did not (this login takes the name).
    LoginStep afterLivenessCheck(Session& session, std::uint32_t holderIndex, bool answered);
    // Lookups go here instead of the store from now on (cluster mode: the member's copy).
    void setFinder(AccountFinder finder) { m_finder = std::move(finder); }
    // Summary lines of failed logins since the last call (see LoginThrottle::report).
    std::vector<std::string> throttleReport(Clock::time_point now) {
        return m_throttle.report(now);
    }

private:
    LoginStep decideStart(Session& session, const proto::LoginStart& request);
    LoginStep startScram(Session& session, const proto::LoginStart& request);
    LoginStep decideAnonymous(Session& session, std::uint32_t silentHolder = 0);
    LoginStep redirect(Session& session, const std::string& object, const std::string& address,
                       const std::string& key, const std::string& why);
    LoginStep redirectToMember(Session& session, const proto::LoginStart& request);
    LoginStep result(Session& session, proto::ResultCode code, std::string serverFinal = {},
                     bool logged = true);
    // A refusal with its reason for the node; the server's log gets logReason (the node's
    // reason when empty), which may say more than the node may learn.
    LoginStep refuse(Session& session, proto::ResultCode code, const std::string& reason,
                     bool logged = true, const std::string& logReason = {});
    bool serves(const std::string& object) const;
    proto::ScramVerifier mockVerifier(const std::string& user) const;
    enum class Lookup { Found, Missing, Failed };
    Lookup lookup(const std::string& user, proto::ScramVerifier& verifier);

    const ServerConfig& m_config;
    std::optional<AccountTable::Reader> m_accounts;
    AccountFinder m_finder;
    proto::Digest m_mockSecret;
    LoginContext& m_context;
    LoginThrottle m_throttle;
    MemberPicker m_picker;
};

} // namespace kw::server
