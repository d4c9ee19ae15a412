#include "server/login.h"

#include "server/log.h"

#include <asio/ip/address.hpp>

#include <algorithm>

namespace kw::server {
namespace {

proto::Digest hashOf(proto::ByteView payload) { return proto::sha256(payload); }

bool isIpCandidate(const std::string& candidate) {
    return candidate.size() <= kMaxCandidateText && proto::parseEndpoint(candidate).has_value();
}

std::string describe(const Session& s) {
    return printable(s.user) + (s.anonymous ? " (anonymous)" : " (account)") + " from " +
           endpointText(s.address);
}

// What a node is told. A wrong password and a name without an account get the same words, as
// they get the same exchange (the mock verifier): only the server's log tells them apart.
constexpr const char* kNoSuchObject = "this server does not serve that object name";
constexpr const char* kMalformed = "the login message is malformed";
constexpr const char* kStoreFailed = "the server's account store failed; try again later";
constexpr const char* kNoAnonymous =
    "anonymous logins are not allowed here; log in with an account and its password";
constexpr const char* kHasAccount = "that name has an account; log in with its password";
constexpr const char* kOnlineElsewhere = "that name is online from another node";
constexpr const char* kAnonymousFull =
    "the server is full: no room for another anonymous session; try again later";
constexpr const char* kHeldBack = "too many failed logins lately; try again later";
constexpr const char* kWrongPassword = "wrong password, or no such account";

} // namespace

bool Authenticator::serves(const std::string& object) const {
    return std::find(m_config.names.begin(), m_config.names.end(), object) != m_config.names.end();
}

proto::ScramVerifier Authenticator::mockVerifier(const std::string& user) const {
    // The salt must be the same on every attempt for the same name, as a real account's is;
    // the keys only have to make the proof fail, so random ones do (and cost no PBKDF2).
    proto::ScramVerifier v;
    const proto::Digest mac = proto::hmacSha256(m_mockSecret, proto::view(user));
    v.salt.assign(mac.begin(), mac.begin() + kSaltSize);
    v.iterations = kDefaultIterations;
    proto::randomBytes(v.storedKey);
    proto::randomBytes(v.serverKey);
    return v;
}

Authenticator::Lookup Authenticator::lookup(const std::string& user, proto::ScramVerifier& v) {
    if (!m_accounts && !m_finder) return Lookup::Missing;
    switch (m_finder ? m_finder(user, v) : m_accounts->find(user, v)) {
    case AccountStore::Result::Done: return Lookup::Found;
    case AccountStore::Result::Missing: return Lookup::Missing;
    default:
        logLine("error: account lookup for " + printable(user) + " failed");
        return Lookup::Failed;
    }
}

LoginStep Authenticator::onLoginStart(Session& session, proto::ByteView payload) {
    // Without login state the login is over and the node has moved on: nothing to repeat.
    if (!session.login) return {};
    LoginState& login = *session.login;
    const proto::Digest hash = hashOf(payload);
    if (login.loginStartHash) {
        // A retransmission gets the answer it got before; anything else is out of order.
        if (*login.loginStartHash != hash) return {};
        if (login.awaitingLiveness) return {LoginStep::Kind::Pending, {}, {}};
        if (login.awaitingMember) {
            // The plaintext is the one decided before: only the front's table has changed.
            proto::LoginStart request;
            if (!proto::decode(payload, request)) return {};
            LoginStep step = redirectToMember(session, request);
            login.loginStartAnswer = step.answer;
            login.loginStartPreface = step.preface;
            return step;
        }
        return {LoginStep::Kind::Answer, login.loginStartAnswer, login.loginStartPreface};
    }
    if (session.state != SessionState::AwaitLogin) return {};
    proto::LoginStart request;
    if (!proto::decode(payload, request)) return {LoginStep::Kind::Malformed, {}, {}};
    // The handshake is confirmed: its retransmissions are no longer answered.
    login.serverResponse = {};
    login.loginStartHash = hash;
    session.user = request.user;
    session.anonymous = request.anonymous;
    session.nodeId = request.nodeId;
    LoginStep step = decideStart(session, request);
    login.loginStartAnswer = step.answer;
    login.loginStartPreface = step.preface;
    return step;
}

LoginStep Authenticator::afterLivenessCheck(Session& session, std::uint32_t holderIndex,
                                            bool answered) {
    if (!session.login || !session.login->awaitingLiveness) return {};
    LoginState& login = *session.login;
    login.awaitingLiveness = false;
    LoginStep step;
    if (answered) {
        step = refuse(session, proto::kBadUser, kOnlineElsewhere, true,
                      std::string(kOnlineElsewhere) + " (and its node answered)");
    } else {
        step = decideAnonymous(session, holderIndex);
    }
    login.loginStartAnswer = step.answer;
    login.loginStartPreface = step.preface;
    return step;
}

LoginStep Authenticator::redirect(Session& session, const std::string& object,
                                  const std::string& address, const std::string& key,
                                  const std::string& why) {
    proto::LoginResult answer;
    answer.code = static_cast<std::uint8_t>(proto::kSuccess);
    answer.redirectName = object;
    answer.redirectAddr = address;
    answer.observedEndpoint = endpointText(session.address);
    session.state = SessionState::Finished;
    logLine("redirect " + describe(session) + " to " + printable(object) + "@" + address + why);
    return {LoginStep::Kind::Redirected, proto::encode(answer),
            key.empty() ? proto::Bytes{} : proto::encode(proto::RedirectKey{key})};
}

// The front holds no session beyond this answer: the node logs in again at the member, under
// the same object name, and the member checks the account.
LoginStep Authenticator::redirectToMember(Session& session, const proto::LoginStart& request) {
    if (!serves(request.object)) return refuse(session, proto::kBadObject, kNoSuchObject);
    const auto member = m_picker();
    const bool wasHeld = session.login->awaitingMember;
    session.login->awaitingMember = member && member->hold;
    if (session.login->awaitingMember) {
        if (!wasHeld)
            logLine("login " + describe(session) +
                    " held: the front has just started and has not heard the members yet");
        return {LoginStep::Kind::Pending, {}, {}};
    }
    if (!member) {
        logLine("login " + describe(session) +
                " refused: no live member of the cluster has room; the node may try again");
        return refuse(session, proto::kBadStatus,
                      "no member of the cluster has room; try again later", false);
    }
    session.login->memberList = member->list; // sent ahead of the redirect, also to repeats
    return redirect(session, request.object, member->address, member->key,
                    " (member " + member->member + ", the least loaded)");
}

LoginStep Authenticator::decideStart(Session& session, const proto::LoginStart& request) {
    if (m_picker) return redirectToMember(session, request);
    if (m_config.redirect)
        return redirect(session, m_config.redirect->name, m_config.redirect->address, "", "");
    if (!serves(request.object)) return refuse(session, proto::kBadObject, kNoSuchObject);
    if (request.user.empty()) return refuse(session, proto::kBadUser, "the user name is empty");
    if (request.anonymous != request.scramClientFirst.empty())
        return refuse(session, proto::kBadParam, kMalformed);

    // Only IP literals are passed on to peers as candidates: a name would make the peer resolve
    // what the requester chose, and the length bound keeps every Intro inside one datagram.
    for (const auto& candidate : request.localEndpoints) {
        if (isIpCandidate(candidate)) session.localEndpoints.push_back(candidate);
    }

    if (request.anonymous) return decideAnonymous(session);
    if (!m_throttle.allows(request.user, session.source(), m_context.now()))
        return refuse(session, proto::kBadStatus, kHeldBack, false);
    return startScram(session, request);
}

LoginStep Authenticator::decideAnonymous(Session& session, std::uint32_t silentHolder) {
    const std::string& user = session.user;
    proto::ScramVerifier unused;
    const Lookup found = lookup(user, unused);
    if (found == Lookup::Failed) return refuse(session, proto::kSystemError, kStoreFailed);
    // Refused anonymous users get 8 whether or not the name has an account.
    if (!m_config.anonymous) return refuse(session, proto::kBadUser, kNoAnonymous);
    if (found == Lookup::Found) return refuse(session, proto::kBadPass, kHasAccount);
    // Without a password nothing proves that this is the user who is online: only the same
    // node (same nodeId) may take the name over, by resuming its session, or anyone once the
    // online session's node is shown to be gone (it crashed and came back with a new nodeId):
    // that session is asked at once instead of being waited out for 30 s of silence.
    const Session* other = m_context.onlineSession(user);
    const bool resumes = other && session.nodeId != 0 && other->nodeId == session.nodeId;
    if (other && other != &session && !resumes) {
        if (other->index == silentHolder) {
            logLine("anonymous login as " + printable(user) + " from " +
                    endpointText(session.address) + ": the session at " +
                    endpointText(other->address) + " did not answer a liveness check; the new " +
                    "login takes the name");
        } else if (m_context.checkLiveness(session, *other)) {
            session.login->awaitingLiveness = true;
            return {LoginStep::Kind::Pending, {}, {}};
        } else {
            return refuse(session, proto::kBadUser, kOnlineElsewhere);
        }
    } else if (!other && m_context.onlineOnAnotherMember(user, session.nodeId)) {
        return refuse(session, proto::kBadUser, kOnlineElsewhere, true,
                      std::string(kOnlineElsewhere) + " (on another member)");
    }
    if (!resumes && !m_context.roomForAnonymous())
        return refuse(session, proto::kBadStatus, kAnonymousFull, true,
                      "anonymous users fill their share of the session table");
    return result(session, proto::kSuccess);
}

LoginStep Authenticator::startScram(Session& session, const proto::LoginStart& request) {
    auto first = proto::scramParseClientFirst(request.scramClientFirst);
    if (!first || first->gs2Header != proto::kScramGs2Header || first->user != request.user)
        return refuse(session, proto::kBadParam, kMalformed);
    proto::ScramVerifier verifier;
    switch (lookup(request.user, verifier)) {
    case Lookup::Found: session.login->mockVerifier = false; break;
    case Lookup::Missing:
        verifier = mockVerifier(request.user);
        session.login->mockVerifier = true;
        break;
    case Lookup::Failed: return refuse(session, proto::kSystemError, kStoreFailed);
    }
    LoginState& login = *session.login;
    const proto::Digest& hash = login.handshakeHash;
    login.scram = std::make_unique<proto::ScramServer>(std::move(*first), std::move(verifier),
                                                       proto::scramMakeNonce(),
                                                       proto::Bytes(hash.begin(), hash.end()));
    session.state = SessionState::Challenged;
    return {LoginStep::Kind::Answer,
            proto::encode(proto::LoginChallenge{login.scram->serverFirst()}),
            {}};
}

LoginStep Authenticator::onLoginProof(Session& session, proto::ByteView payload) {
    if (!session.login) return {};
    LoginState& login = *session.login;
    const proto::Digest hash = hashOf(payload);
    if (login.loginProofHash) {
        if (*login.loginProofHash != hash) return {};
        return {LoginStep::Kind::Answer, login.loginProofAnswer, login.loginProofPreface};
    }
    if (session.state != SessionState::Challenged || !login.scram) return {};
    proto::LoginProof request;
    if (!proto::decode(payload, request)) return {LoginStep::Kind::Malformed, {}, {}};
    login.loginProofHash = hash;
    std::string serverFinal;
    const bool proved = login.scram->clientFinal(request.scramClientFinal, serverFinal);
    login.scram.reset();
    const auto now = m_context.now();
    LoginStep step;
    if (proved && !login.mockVerifier) {
        m_throttle.succeeded(session.user, session.source(), now);
        step = result(session, proto::kSuccess, std::move(serverFinal));
    } else {
        // The first failure of a pair is logged in full; repeats go into one summary line
        // per report interval.
        const bool first = m_throttle.failed(session.user, session.source(), now);
        // Like sshd's "Invalid user": the log says which of the two it was.
        step = refuse(session, proto::kBadPass, kWrongPassword, first,
                      login.mockVerifier ? "unknown account" : "wrong password");
    }
    login.loginProofAnswer = step.answer;
    login.loginProofPreface = step.preface;
    return step;
}

LoginStep Authenticator::result(Session& session, proto::ResultCode code, std::string serverFinal,
                                bool logged) {
    proto::LoginResult answer;
    answer.code = static_cast<std::uint8_t>(code);
    answer.scramServerFinal = std::move(serverFinal);
    answer.observedEndpoint = endpointText(session.address);
    const bool success = code == proto::kSuccess;
    session.state = success ? SessionState::Online : SessionState::Finished;
    if (logged)
        logLine("login " + describe(session) + ": " + codeText(static_cast<unsigned>(code)));
    return {success ? LoginStep::Kind::Succeeded : LoginStep::Kind::Refused,
            proto::encode(answer),
            {}};
}

LoginStep Authenticator::refuse(Session& session, proto::ResultCode code, const std::string& reason,
                                bool logged, const std::string& logReason) {
    LoginStep step = result(session, code, {}, false);
    step.preface = proto::encode(proto::LoginRefused{static_cast<std::uint8_t>(code), reason});
    if (logged)
        logLine("login " + describe(session) + ": " + codeText(static_cast<unsigned>(code)) + ": " +
                (logReason.empty() ? reason : logReason));
    return step;
}

} // namespace kw::server
