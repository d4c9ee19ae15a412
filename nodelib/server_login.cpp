// The login on the encrypted channel: SCRAM-SHA-256 bound to the handshake hash (or an
// anonymous login), its result, and a redirect to another server.
#include "nodelib/server_link_impl.h"

#include "nodelib/codes.h"
#include "nodelib/markup.h"
#include "nodelib/redirect_pins.h"
#include "nodelib/redirect_targets.h"

namespace kw::node {
namespace {

std::string describeRefusal(unsigned code) {
    switch (code) {
    case kBadObject: return "the server does not serve that object name (BadObject)";
    // A server that sends no LoginRefused does not say which of the causes of 8 and 9 it was.
    case kBadUser: return "the server refuses that user name (BadUser)";
    case kBadPass:
        return "the server says the password is wrong, or the name has no account (BadPass)";
    default:
        return "the server answered " + (code < proto::kResultCodeCount
                                             ? std::string(proto::resultName(code))
                                             : std::string("an unknown code"));
    }
}

// The server's words go into a log line: control characters would forge or break lines.
std::string printableText(const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    return out;
}

} // namespace
using namespace serverlink;

void ServerLink::sendLoginStart(TimePoint now) {
    m_scram = std::make_unique<proto::ScramClient>(m_user, proto::scramMakeNonce(),
                                                   std::string(proto::kScramGs2Header),
                                                   proto::Bytes(m_binding.begin(),
                                                                m_binding.end()));
    proto::LoginStart start;
    start.object = m_config.name;
    start.anonymous = m_anonymous;
    if (!m_anonymous) start.scramClientFirst = m_scram->clientFirst();
    start.user = m_user;
    start.localEndpoints = m_candidates;
    start.nodeId = m_nodeId;
    m_lastPayload = proto::encode(start);
    m_state = State::LoggingIn;
    sendPayload(m_lastPayload, now);
    m_resendAt = now + kLoginResend;
}

void ServerLink::handleChallenge(proto::ByteView payload, TimePoint now) {
    if (m_state != State::LoggingIn || m_anonymous) return; // a repeat after our resend
    proto::LoginChallenge challenge;
    if (!proto::decode(payload, challenge)) return;
    std::string clientFinal;
    bool ok;
    if (m_keys) {
        ok = m_scram->serverFirst(challenge.scramServerFirst, *m_keys, clientFinal);
        if (!ok) {
            failAttempt(kSystemError,
                        "The account's SCRAM salt or iteration count changed since the first "
                        "login; log in again with the password.",
                        now);
            return;
        }
    } else {
        ok = m_scram->serverFirst(challenge.scramServerFirst, m_password.view(), clientFinal);
        m_password.wipe(); // the keys are derived: the password is not needed any more
        if (!ok) {
            failAttempt(kSystemError,
                        "The server's SCRAM challenge is malformed or asks for "
                        "fewer than 4096 iterations; the login is abandoned.",
                        now);
            return;
        }
        m_keys.emplace(m_scram->keys());
    }
    proto::secureWipe(m_lastPayload.data(), m_lastPayload.size());
    m_lastPayload = proto::encode(proto::LoginProof{clientFinal});
    proto::secureWipe(clientFinal.data(), clientFinal.size());
    m_state = State::Proving;
    sendPayload(m_lastPayload, now);
    m_resendAt = now + kLoginResend;
}

void ServerLink::handleResult(proto::ByteView payload, TimePoint now) {
    if (m_state != State::LoggingIn && m_state != State::Proving) return;
    proto::LoginResult result;
    if (!proto::decode(payload, result)) return;
    if (result.code == kSuccess && !result.redirectName.empty()) {
        redirect(result, now);
        return;
    }
    if (result.code != kSuccess) {
        failAttempt(result.code,
                    "Login to " + serverText() + " as " + m_user +
                        " failed: " + describeRefusal(result.code) + ".",
                    now);
        return;
    }
    if (!m_anonymous &&
        (m_state != State::Proving || !m_scram->serverFinal(result.scramServerFinal))) {
        failAttempt(kSystemError,
                    "The server at " + endpointText(m_server) +
                        " accepted the login but could not prove that it holds this account's "
                        "verifier; it may be an impostor, so the session is dropped.",
                    now);
        return;
    }
    succeed(result, now);
}

void ServerLink::handleRefusal(proto::ByteView payload, TimePoint now) {
    if (m_state != State::LoggingIn && m_state != State::Proving) return;
    proto::LoginRefused refusal;
    if (!proto::decode(payload, refusal)) return;
    // The LoginResult that follows finds the login over and is ignored.
    const std::string name = refusal.code < proto::kResultCodeCount
                                 ? std::string(proto::resultName(refusal.code))
                                 : "code " + std::to_string(refusal.code);
    failAttempt(refusal.code,
                "Login to " + serverText() + " as " + m_user + " failed: the server says " +
                    printableText(refusal.reason) + " (" + name + ").",
                now);
}

void ServerLink::succeed(const proto::LoginResult& result, TimePoint now) {
    bool again = m_relogin;
    m_state = State::LoggedIn;
    m_relogin = true;
    m_targets.answered(m_target);
    m_password.wipe();
    proto::secureWipe(m_lastPayload.data(), m_lastPayload.size());
    m_lastPayload.clear();
    m_scram.reset();
    m_lastHeard = now;
    // A member's key is the one its list gave; the configured server's is whatever its first
    // login (or the application's latest) saw, unless ServerCfg pins it.
    if (m_target == ServerTargets::kConfigured && !m_config.keyPin)
        m_targets.setConfiguredKey(m_attemptServerKey);
    m_observed = parseEndpoint(result.observedEndpoint);
    if (m_offeredStream) learnStream(*m_offeredStream);
    m_offeredStream.reset();
    m_unansweredSince.reset();
    m_streamTried = m_stream != nullptr;
    m_ctx.log().print(LogLevel::Info, "%s to %s as %s over %s; the server sees this node at %s.",
                      again ? "Logged in again" : "Logged in", serverText().c_str(), m_user.c_str(),
                      transportText().c_str(),
                      result.observedEndpoint.empty() ? "an address it did not tell"
                                                      : result.observedEndpoint.c_str());
    replyToRequest(kSuccess, userData());
    if (m_callbacks.loggedIn) m_callbacks.loggedIn();
    std::vector<proto::Bytes> early = std::move(m_earlyIntros);
    m_earlyIntros.clear();
    for (auto& payload : early) {
        // A callback may have ended the session again.
        if (m_state == State::LoggedIn) deliverIntro(payload);
        proto::secureWipe(payload.data(), payload.size());
    }
}

void ServerLink::redirect(const proto::LoginResult& result, TimePoint now) {
    if (!m_requestParam && m_relogin) {
        followRedirect(result, now);
        return;
    }
    // Whatever the fields hold goes to the application, which prints it and logs in there.
    if (!validRedirectName(result.redirectName) || !validRedirectAddress(result.redirectAddr)) {
        failAttempt(kSystemError,
                    "The server " + serverText() + " redirects this node to object \"" +
                        printableText(result.redirectName) + "\" at \"" +
                        printableText(result.redirectAddr) +
                        "\", which is not a valid object name and HOST:PORT; the redirect is "
                        "not followed.",
                    now);
        return;
    }
    noteRedirectTarget(result.redirectAddr);
    m_ctx.log().print(LogLevel::Info, "The server %s redirects this node to object %s at %s.",
                      serverText().c_str(), result.redirectName.c_str(),
                      result.redirectAddr.c_str());
    markup::Writer target;
    target.add("SvrName", result.redirectName).add("SvrAddr", result.redirectAddr);
    // The member's key, as the front names it: the node that follows the redirect pins it
    // (redirect_pins.h), and the application may read it as Redirect.Key.
    proto::Bytes key;
    if (m_redirectKey.size() == 64 && proto::fromHex(m_redirectKey, key)) {
        proto::Digest fingerprint{};
        std::copy(key.begin(), key.end(), fingerprint.begin());
        RedirectRecord record;
        record.key = fingerprint;
        record.origin = this->target().address.text();
        record.originKey = m_attemptServerKey;
        record.members = m_attemptMembers;
        rememberRedirect(result.redirectName, result.redirectAddr, std::move(record));
        target.add("Key", m_redirectKey);
    }
    m_redirectKey.clear();
    markup::Writer param;
    param.addMarkup("Redirect", target.str());
    markup::Writer data;
    data.add("User", m_user).addMarkup("Param", param.str());
    // The server closed the session when it redirected; nothing is kept for a later login.
    closeStream();
    dropSession();
    forgetCredentials();
    m_state = State::Idle;
    replyToRequest(kSuccess, data.str());
}

void ServerLink::followRedirect(const proto::LoginResult& result, TimePoint now) {
    // Nobody prints this redirect: the node follows it, and only to a member whose key the
    // front named, under the object it logs in to, to a target that is not waiting out a
    // failure. Anything else counts as a failure of the front.
    std::optional<proto::HostPort> address;
    if (validRedirectName(result.redirectName) && validRedirectAddress(result.redirectAddr))
        address = proto::parseHostPort(result.redirectAddr, proto::kConfiguredAddress);
    proto::Bytes key;
    const bool pinned = m_redirectKey.size() == 64 && proto::fromHex(m_redirectKey, key);
    m_redirectKey.clear();
    const std::string where = printableText(result.redirectAddr);
    if (!address || !pinned || result.redirectName != m_config.name) {
        failAttempt(kNetwork,
                    serverText() + " redirects this node to \"" + where +
                        "\" without a member key to pin, or for another object; this node "
                        "follows only a pinned redirect by itself.",
                    now);
        return;
    }
    proto::Digest fingerprint{};
    std::copy(key.begin(), key.end(), fingerprint.begin());
    const auto member = m_targets.add("", *address, fingerprint);
    if (!member || m_targets.at(*member).retryAt > now) {
        failAttempt(kNetwork,
                    serverText() + " redirects this node to " + where +
                        ", which did not answer lately (or is one too many to keep).",
                    now);
        return;
    }
    m_ctx.log().print(LogLevel::Info,
                      "%s redirects this node to %s; logging in there by itself, pinned to key %s.",
                      serverText().c_str(), where.c_str(), proto::toHex(fingerprint).c_str());
    m_targets.answered(m_target);
    dropSession(); // the front ended its session with the redirect
    m_target = *member;
    beginAttempt(now);
}

} // namespace kw::node
