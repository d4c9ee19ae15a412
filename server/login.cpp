#include "server/login.h"

#include "server/log.h"

#include <algorithm>

namespace kw::server {
namespace {

proto::Digest hashOf(proto::ByteView payload) { return proto::sha256(payload); }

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
    if (!m_store) return Lookup::Missing;
    switch (m_store->find(user, v)) {
    case AccountStore::Result::Done: return Lookup::Found;
    case AccountStore::Result::Missing: return Lookup::Missing;
    default:
        logLine("error: account lookup for " + printable(user) + " failed: " + m_store->lastError());
        return Lookup::Failed;
    }
}

LoginStep Authenticator::onLoginStart(Session& session, proto::ByteView payload) {
    const proto::Digest hash = hashOf(payload);
    if (session.loginStartHash) {
        // A retransmission gets the answer it got before; anything else is out of order.
        if (*session.loginStartHash != hash) return {};
        return {LoginStep::Kind::Answer, session.loginStartAnswer};
    }
    if (session.state != SessionState::AwaitLogin) return {};
    proto::LoginStart request;
    if (!proto::decode(payload, request)) return {LoginStep::Kind::Malformed, {}};
    session.loginStartHash = hash;
    session.user = request.user;
    session.anonymous = request.anonymous;
    session.nodeId = request.nodeId;
    LoginStep step = decideStart(session, request);
    session.loginStartAnswer = step.answer;
    return step;
}

LoginStep Authenticator::decideStart(Session& session, const proto::LoginStart& request) {
    if (m_config.redirect) {
        proto::LoginResult redirect;
        redirect.code = static_cast<std::uint8_t>(LoginCode::Success);
        redirect.redirectName = m_config.redirect->name;
        redirect.redirectAddr = m_config.redirect->address;
        redirect.observedEndpoint = endpointText(session.address);
        session.state = SessionState::Finished;
        logLine("redirect " + describe(session) + " to " + printable(m_config.redirect->name) + "@" +
                m_config.redirect->address);
        return {LoginStep::Kind::Refused, proto::encode(redirect)};
    }
    if (!serves(request.object)) return result(session, LoginCode::BadObject);
    if (request.user.empty()) return result(session, LoginCode::BadUser);
    if (request.anonymous != request.scramClientFirst.empty())
        return result(session, LoginCode::BadParam);

    // Only syntactically valid candidates are passed on to peers.
    for (const auto& candidate : request.localEndpoints) {
        if (parseHostPort(candidate, false)) session.localEndpoints.push_back(candidate);
    }

    if (request.anonymous) {
        proto::ScramVerifier unused;
        const Lookup found = lookup(request.user, unused);
        if (found == Lookup::Failed) return result(session, LoginCode::SystemError);
        // Refused anonymous users get 8 whether or not the name has an account.
        if (!m_config.anonymous) return result(session, LoginCode::BadUser);
        if (found == Lookup::Found) return result(session, LoginCode::BadPass);
        return result(session, LoginCode::Success);
    }
    return startScram(session, request);
}

LoginStep Authenticator::startScram(Session& session, const proto::LoginStart& request) {
    auto first = proto::scramParseClientFirst(request.scramClientFirst);
    if (!first || first->gs2Header != proto::kScramGs2Header || first->user != request.user)
        return result(session, LoginCode::BadParam);
    proto::ScramVerifier verifier;
    switch (lookup(request.user, verifier)) {
    case Lookup::Found:
        session.mockVerifier = false;
        break;
    case Lookup::Missing:
        verifier = mockVerifier(request.user);
        session.mockVerifier = true;
        break;
    case Lookup::Failed:
        return result(session, LoginCode::SystemError);
    }
    const proto::Digest& hash = session.handshakeHash;
    session.scram.emplace(std::move(*first), std::move(verifier), proto::scramMakeNonce(),
                          proto::Bytes(hash.begin(), hash.end()));
    session.state = SessionState::Challenged;
    return {LoginStep::Kind::Answer,
            proto::encode(proto::LoginChallenge{session.scram->serverFirst()})};
}

LoginStep Authenticator::onLoginProof(Session& session, proto::ByteView payload) {
    const proto::Digest hash = hashOf(payload);
    if (session.loginProofHash) {
        if (*session.loginProofHash != hash) return {};
        return {LoginStep::Kind::Answer, session.loginProofAnswer};
    }
    if (session.state != SessionState::Challenged || !session.scram) return {};
    proto::LoginProof request;
    if (!proto::decode(payload, request)) return {LoginStep::Kind::Malformed, {}};
    session.loginProofHash = hash;
    std::string serverFinal;
    const bool proved = session.scram->clientFinal(request.scramClientFinal, serverFinal);
    session.scram.reset();
    LoginStep step = proved && !session.mockVerifier
                         ? result(session, LoginCode::Success, std::move(serverFinal))
                         : result(session, LoginCode::BadPass);
    session.loginProofAnswer = step.answer;
    return step;
}

LoginStep Authenticator::result(Session& session, LoginCode code, std::string serverFinal) {
    proto::LoginResult answer;
    answer.code = static_cast<std::uint8_t>(code);
    answer.scramServerFinal = std::move(serverFinal);
    answer.observedEndpoint = endpointText(session.address);
    const bool success = code == LoginCode::Success;
    session.state = success ? SessionState::Online : SessionState::Finished;
    logLine("login " + describe(session) + ": " + codeText(static_cast<unsigned>(code)));
    return {success ? LoginStep::Kind::Succeeded : LoginStep::Kind::Refused,
            proto::encode(answer)};
}

} // namespace kw::server
