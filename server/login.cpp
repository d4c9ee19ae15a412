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
    if (!m_store && !m_finder) return Lookup::Missing;
    switch (m_finder ? m_finder(user, v) : m_store->find(user, v)) {
    case AccountStore::Result::Done: return Lookup::Found;
    case AccountStore::Result::Missing: return Lookup::Missing;
    default:
        logLine("error: account lookup for " + printable(user) + " failed" +
                (m_finder ? std::string() : ": " + m_store->lastError()));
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
        return {LoginStep::Kind::Answer, login.loginStartAnswer};
    }
    if (session.state != SessionState::AwaitLogin) return {};
    proto::LoginStart request;
    if (!proto::decode(payload, request)) return {LoginStep::Kind::Malformed, {}};
    // The handshake is confirmed: its retransmissions are no longer answered.
    login.serverResponse = {};
    login.loginStartHash = hash;
    session.user = request.user;
    session.anonymous = request.anonymous;
    session.nodeId = request.nodeId;
    LoginStep step = decideStart(session, request);
    login.loginStartAnswer = step.answer;
    return step;
}

LoginStep Authenticator::redirect(Session& session, const std::string& object,
                                  const std::string& address, const std::string& key,
                                  const std::string& why) {
    proto::LoginResult answer;
    answer.code = static_cast<std::uint8_t>(proto::kSuccess);
    answer.redirectName = object;
    answer.redirectAddr = address;
    answer.redirectKey = key;
    answer.observedEndpoint = endpointText(session.address);
    session.state = SessionState::Finished;
    logLine("redirect " + describe(session) + " to " + printable(object) + "@" + address + why);
    return {LoginStep::Kind::Redirected, proto::encode(answer)};
}

// The front holds no session beyond this answer: the node logs in again at the member, under
// the same object name, and the member checks the account.
LoginStep Authenticator::redirectToMember(Session& session, const proto::LoginStart& request) {
    if (!serves(request.object)) return result(session, proto::kBadObject);
    const auto member = m_picker();
    if (!member) {
        logLine("login " + describe(session) +
                " refused: no live member of the cluster has room; the node may try again");
        return result(session, proto::kBadStatus, {}, false);
    }
    return redirect(session, request.object, member->address, member->key,
                    " (member " + member->member + ", the least loaded)");
}

LoginStep Authenticator::decideStart(Session& session, const proto::LoginStart& request) {
    if (m_picker) return redirectToMember(session, request);
    if (m_config.redirect)
        return redirect(session, m_config.redirect->name, m_config.redirect->address, "", "");
    if (!serves(request.object)) return result(session, proto::kBadObject);
    if (request.user.empty()) return result(session, proto::kBadUser);
    if (request.anonymous != request.scramClientFirst.empty())
        return result(session, proto::kBadParam);

    // Only IP literals are passed on to peers as candidates: a name would make the peer resolve
    // what the requester chose, and the length bound keeps every Intro inside one datagram.
    for (const auto& candidate : request.localEndpoints) {
        if (isIpCandidate(candidate)) session.localEndpoints.push_back(candidate);
    }

    if (request.anonymous) return decideAnonymous(session, request);
    if (!m_throttle.allows(request.user, session.source(), m_context.now()))
        return result(session, proto::kBadStatus, {}, false);
    return startScram(session, request);
}

LoginStep Authenticator::decideAnonymous(Session& session, const proto::LoginStart& request) {
    proto::ScramVerifier unused;
    const Lookup found = lookup(request.user, unused);
    if (found == Lookup::Failed) return result(session, proto::kSystemError);
    // Refused anonymous users get 8 whether or not the name has an account.
    if (!m_config.anonymous) return result(session, proto::kBadUser);
    if (found == Lookup::Found) return result(session, proto::kBadPass);
    // Without a password nothing proves that this is the user who is online: only the same
    // node (same nodeId) may take the name over, by resuming its session.
    const Session* other = m_context.onlineSession(request.user);
    const bool resumes = other && request.nodeId != 0 && other->nodeId == request.nodeId;
    if ((other && other != &session && !resumes) ||
        (!other && m_context.onlineOnAnotherMember(request.user, request.nodeId))) {
        logLine("anonymous login as " + printable(request.user) + " from " +
                endpointText(session.address) + " refused: that name is online from another node");
        return result(session, proto::kBadUser);
    }
    if (!resumes && !m_context.roomForAnonymous()) {
        logLine("anonymous login as " + printable(request.user) + " from " +
                endpointText(session.address) +
                " refused: anonymous users fill their share of the session table");
        return result(session, proto::kBadStatus);
    }
    return result(session, proto::kSuccess);
}

LoginStep Authenticator::startScram(Session& session, const proto::LoginStart& request) {
    auto first = proto::scramParseClientFirst(request.scramClientFirst);
    if (!first || first->gs2Header != proto::kScramGs2Header || first->user != request.user)
        return result(session, proto::kBadParam);
    proto::ScramVerifier verifier;
    switch (lookup(request.user, verifier)) {
    case Lookup::Found: session.login->mockVerifier = false; break;
    case Lookup::Missing:
        verifier = mockVerifier(request.user);
        session.login->mockVerifier = true;
        break;
    case Lookup::Failed: return result(session, proto::kSystemError);
    }
    LoginState& login = *session.login;
    const proto::Digest& hash = login.handshakeHash;
    login.scram = std::make_unique<proto::ScramServer>(std::move(*first), std::move(verifier),
                                                       proto::scramMakeNonce(),
                                                       proto::Bytes(hash.begin(), hash.end()));
    session.state = SessionState::Challenged;
    return {LoginStep::Kind::Answer,
            proto::encode(proto::LoginChallenge{login.scram->serverFirst()})};
}

LoginStep Authenticator::onLoginProof(Session& session, proto::ByteView payload) {
    if (!session.login) return {};
    LoginState& login = *session.login;
    const proto::Digest hash = hashOf(payload);
    if (login.loginProofHash) {
        if (*login.loginProofHash != hash) return {};
        return {LoginStep::Kind::Answer, login.loginProofAnswer};
    }
    if (session.state != SessionState::Challenged || !login.scram) return {};
    proto::LoginProof request;
    if (!proto::decode(payload, request)) return {LoginStep::Kind::Malformed, {}};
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
        step = result(session, proto::kBadPass, {}, first);
    }
    login.loginProofAnswer = step.answer;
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
    return {success ? LoginStep::Kind::Succeeded : LoginStep::Kind::Refused, proto::encode(answer)};
}

} // namespace kw::server
