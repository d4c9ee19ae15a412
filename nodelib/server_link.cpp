#include "nodelib/server_link.h"

#include "nodelib/codes.h"
#include "nodelib/markup.h"
#include "proto/timing.h"

#include <algorithm>

namespace kw::node {
namespace {

using namespace std::chrono_literals;

// A login that the server has not completed by then cannot complete: its half-open session
// is gone.
constexpr Duration kLoginDeadline = proto::timing::kHalfOpenLifetime;
// Resent quickly so that a lost datagram on a lossy uplink costs the login a fraction of a
// second, not its 10 s budget: at 20 % loss each way a third of the exchanges fail, and a
// login is three of them. The server answers a repeat with the same bytes, so a resend that
// crosses a slow answer costs one datagram and nothing else.
constexpr Duration kHandshakeFirstResend = 150ms;
constexpr Duration kHandshakeMaxResend = 300ms;
constexpr Duration kLoginResend = 300ms;
using proto::timing::kKeepaliveIdle;
using proto::timing::kSessionSilence;
// A Keepalive whose ack is missing this long is sent again, so that lost datagrams alone do not
// cost the session: kSessionSilence then means about ten Keepalives went unanswered.
constexpr Duration kKeepaliveRetry = 1s;
constexpr Duration kBackoffMin = 1s;
constexpr Duration kBackoffMax = 10s;
// How long a SessionUnknown waits for the authenticated answer that proves it false, with one
// resend of the Keepalive halfway.
constexpr Duration kLossConfirm = 1s;

std::string describeRefusal(unsigned code) {
    switch (code) {
    case kBadObject: return "the server does not serve that object name (BadObject)";
    case kBadUser: return "the server refuses that user: it has no account and anonymous users "
                          "are not allowed (BadUser)";
    case kBadPass: return "the server says the password is wrong (BadPass)";
    default:
        return "the server answered " + (code < proto::kResultCodeCount
                                              ? std::string(proto::resultName(code))
                                              : std::string("an unknown code"));
    }
}

} // namespace

ServerLink::ServerLink(NodeContext& ctx, ServerConfig config,
                       std::vector<std::string> localCandidates, Callbacks callbacks)
    : m_ctx(ctx), m_nodeId(makeNodeId()), m_config(std::move(config)),
      m_candidates(std::move(localCandidates)), m_callbacks(std::move(callbacks)),
      m_resolver(ctx.io()) {
    if (m_nodeId == 0)
        m_ctx.log().print(LogLevel::Warning,
                          "The system random generator failed; this node has no id of its own, "
                          "so a login again after losing the server will look like a new node "
                          "and its peers will see it go offline.");
}

std::uint64_t ServerLink::makeNodeId() {
    // Zero means "no id" to the server; the loop ends at once unless the RNG returns 64 zero bits.
    for (int tries = 0; tries < 4; ++tries) {
        std::uint64_t id = 0;
        if (!proto::randomBytes({reinterpret_cast<std::uint8_t*>(&id), sizeof id})) return 0;
        if (id != 0) return id;
    }
    return 0;
}

ServerLink::~ServerLink() {
    dropSession();
    forgetCredentials();
}

std::string ServerLink::serverText() const {
    return m_config.name + " at " + m_config.addr.text();
}

std::string ServerLink::userData() const { return markup::Writer().add("User", m_user).take(); }

bool ServerLink::attemptActive() const {
    return m_state == State::Resolving || m_state == State::Handshaking ||
           m_state == State::LoggingIn || m_state == State::Proving;
}

void ServerLink::login(const std::string& user, std::unique_ptr<SecretString> password,
                       const std::string& param, TimePoint now) {
    if (m_state == State::Stopped) return;
    if (m_requestParam) {
        m_ctx.log().print(LogLevel::Warning,
                          "A login as %s is already in progress; the new request is refused "
                          "(BadStatus).", m_user.c_str());
        m_ctx.reply(m_config.name, kBadStatus,
                    markup::Writer().add("User", user).take(), param);
        return;
    }
    if (m_state == State::LoggedIn) {
        send(proto::encodeEmpty(proto::MessageType::Logout), now);
        m_ctx.log().print(LogLevel::Info, "Logging out %s to log in again as %s.",
                          m_user.c_str(), user.c_str());
    }
    dropSession();
    forgetCredentials();
    m_user = user;
    m_anonymous = !password || password->empty();
    if (!m_anonymous) m_password.assign(password->view());
    if (password) password->wipe();
    m_requestParam = param;
    m_ctx.log().print(LogLevel::Info, "Logging in to %s as %s (%s).", serverText().c_str(),
                      m_user.c_str(),
                      m_anonymous ? "anonymous, no password"
                                  : "SCRAM-SHA-256 bound to the encrypted channel");
    beginAttempt(now);
}

void ServerLink::beginAttempt(TimePoint now) {
    ++m_generation;
    m_state = State::Resolving;
    m_deadline = now + kLoginDeadline;
    m_heardInAttempt = false;
    asio::error_code ec;
    asio::ip::address literal = asio::ip::make_address(m_config.addr.host, ec);
    if (!ec) {
        onResolved(Endpoint(literal, m_config.addr.port), now);
        return;
    }
    std::uint64_t generation = m_generation;
    m_resolver.async_resolve(
        m_config.addr.host, std::to_string(m_config.addr.port),
        [this, generation](const asio::error_code& error,
                           const asio::ip::udp::resolver::results_type& results) {
            if (generation != m_generation || m_state != State::Resolving) return;
            TimePoint at = Clock::now();
            if (!error) {
                for (const auto& entry : results) {
                    Endpoint ep = canonical(entry.endpoint());
                    if (ep.address().is_v4() || m_ctx.socketIsIpv6()) {
                        onResolved(ep, at);
                        return;
                    }
                }
            }
            failAttempt(kNetwork,
                        "The server host " + m_config.addr.host + " cannot be resolved" +
                            (error ? ": " + error.message() : " to an address this node can reach") +
                            ".",
                        at);
        });
}

void ServerLink::onResolved(const Endpoint& ep, TimePoint now) {
    m_server = canonical(ep);
    if (m_server.address().is_v6() && !m_ctx.socketIsIpv6()) {
        failAttempt(kNetwork, "The server address " + endpointText(m_server) +
                                  " is IPv6 but this node has no IPv6 socket.", now);
        return;
    }
    startHandshake(now);
}

void ServerLink::startHandshake(TimePoint now) {
    dropSession();
    m_index = m_ctx.claimIndex();
    m_handshake = std::make_unique<proto::ServerHandshakeInitiator>();
    if (!m_handshake->start(m_index, m_lastDatagram)) {
        failAttempt(kSystemError, "The handshake key could not be generated.", now);
        return;
    }
    m_state = State::Handshaking;
    m_ctx.sendTo(m_server, m_lastDatagram);
    m_lastSent = now;
    m_resendInterval = kHandshakeFirstResend;
    m_resendAt = now + m_resendInterval;
    m_ctx.log().print(LogLevel::Debug, "Handshake sent to %s.", endpointText(m_server).c_str());
}

void ServerLink::onCookieReply(proto::ByteView datagram, const Endpoint& from, TimePoint now) {
    if (m_state != State::Handshaking || canonical(from) != m_server) return;
    auto cookie = proto::ServerHandshakeInitiator::parseCookieReply(datagram, m_index);
    if (!cookie) return;
    if (!m_handshake->withCookie(*cookie, m_lastDatagram)) return;
    m_heardInAttempt = true;
    m_ctx.sendTo(m_server, m_lastDatagram);
    m_lastSent = now;
    // The cookie proves our address; the handshake resends start over from here.
    m_resendInterval = kHandshakeFirstResend;
    m_resendAt = now + m_resendInterval;
    m_ctx.log().print(LogLevel::Debug, "The server asked for a cookie; handshake sent again.");
}

void ServerLink::onServerResponse(proto::ByteView datagram, const Endpoint& from,
                                  TimePoint now) {
    if (m_state != State::Handshaking || canonical(from) != m_server) return;
    proto::EcPublic serverStatic{};
    auto result = m_handshake->finish(datagram, serverStatic);
    if (!result) {
        m_ctx.log().print(LogLevel::Debug,
                          "A handshake response from %s did not verify and is dropped.",
                          endpointText(from).c_str());
        return;
    }
    m_heardInAttempt = true;
    proto::Digest fingerprint = proto::sha256(serverStatic);
    if (m_config.keyPin &&
        !proto::constantTimeEqual(fingerprint, proto::ByteView(m_config.keyPin->data(), 32))) {
        failAttempt(kSystemError,
                    "The server at " + endpointText(m_server) + " proved key " +
                        proto::toHex(fingerprint) +
                        ", which is not the key that ServerCfg Key pins; the login is refused.",
                    now);
        return;
    }
    if (!m_config.keyPin && !m_requestParam && m_knownServerKey &&
        !proto::constantTimeEqual(fingerprint, *m_knownServerKey)) {
        // Retried like an unreachable server: the code goes to nobody, since no application
        // request waits on a login again, and the real server may come back.
        failAttempt(kNetwork,
                    "The server at " + endpointText(m_server) + " proved key " +
                        proto::toHex(fingerprint) + ", not the key " +
                        proto::toHex(*m_knownServerKey) +
                        " that the first login saw; this node does not log in to it by itself. "
                        "If the server's key really changed, log in again from the application "
                        "or pin the new key with ServerCfg Key.",
                    now);
        return;
    }
    if (m_knownServerKey && !proto::constantTimeEqual(fingerprint, *m_knownServerKey))
        m_ctx.log().print(LogLevel::Warning,
                          "The server at %s proves key %s, not the key of this node's earlier "
                          "login; the application asked for this login, so it goes ahead.",
                          endpointText(m_server).c_str(), proto::toHex(fingerprint).c_str());
    m_attemptServerKey = fingerprint;
    m_ctx.log().print(LogLevel::Debug, "Encrypted channel to %s is up; server key %s.",
                      endpointText(m_server).c_str(), proto::toHex(fingerprint).c_str());
    m_transport = m_callbacks.makeTransport
                      ? m_callbacks.makeTransport(result->sendKey, result->recvKey,
                                                  result->remoteIndex)
                      : std::make_unique<proto::Transport>(result->sendKey, result->recvKey,
                                                           result->remoteIndex);
    m_binding = result->hash;
    m_handshake.reset();
    m_lastHeard = now;
    sendLoginStart(now);
}

void ServerLink::sendLoginStart(TimePoint now) {
    m_scram = std::make_unique<proto::ScramClient>(
        m_user, proto::scramMakeNonce(), std::string(proto::kScramGs2Header),
        proto::Bytes(m_binding.begin(), m_binding.end()));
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

bool ServerLink::sendPayload(const proto::Bytes& payload, TimePoint now) {
    if (!m_transport) return false;
    proto::Bytes datagram;
    if (m_transport->seal(payload, datagram)) {
        m_ctx.sendTo(m_server, datagram);
        m_lastSent = now;
        return true;
    }
    if (m_transport->sent() < proto::kCounterLimit) {
        m_ctx.log().print(LogLevel::Error, "A message of %u bytes does not fit in a datagram "
                          "to the server and was dropped.", static_cast<unsigned>(payload.size()));
        return false;
    }
    // No nonce is left for this session's key: only a new handshake gives a new one. An
    // attempt in progress has a fresh transport, so this is the logged-in session.
    if (m_state == State::LoggedIn) {
        sessionLost("The server session has used up its message counters.", now);
    } else {
        failAttempt(kSystemError, "The server session used up its message counters while "
                    "logging in.", now);
    }
    return false;
}

bool ServerLink::send(const proto::Bytes& payload, TimePoint now) {
    if (m_state != State::LoggedIn || !m_transport) return false;
    return sendPayload(payload, now);
}

void ServerLink::onData(proto::ByteView datagram, const Endpoint& from, TimePoint now) {
    if (!m_transport) return;
    proto::Bytes payload;
    if (!m_transport->open(datagram, payload)) {
        m_ctx.log().print(LogLevel::Debug, "A packet for the server session failed "
                          "authentication and is dropped.");
        return;
    }
    m_lastHeard = now;
    m_heardInAttempt = true;
    if (m_lossConfirmBy) {
        m_lossConfirmBy.reset();
        m_lossHintsIgnoredUntil = now + kLossConfirm;
        m_ctx.log().print(LogLevel::Info,
                          "The server still answers on the encrypted session, so the "
                          "SessionUnknown before did not come from it; the session is kept.");
    }
    // Only an authenticated packet may move the session (NAT rebinding on our side).
    if (canonical(from) != m_server) {
        m_ctx.log().print(LogLevel::Info, "The server now answers from %s.",
                          endpointText(from).c_str());
        m_server = canonical(from);
    }
    auto type = proto::messageType(payload);
    if (!type) return;
    switch (*type) {
    case proto::MessageType::LoginChallenge: handleChallenge(payload, now); break;
    case proto::MessageType::LoginResult: handleResult(payload, now); break;
    case proto::MessageType::KeepaliveAck: break;
    case proto::MessageType::PathChallenge: {
        // The server moves the session to the address this node's packets now come from only
        // once the token comes back from there (RFC 9000 section 8.2.2: at once, as is).
        proto::PathChallenge challenge;
        if (proto::decode(payload, challenge))
            sendPayload(proto::encode(proto::PathResponse{challenge.token}), now);
        break;
    }
    case proto::MessageType::Replaced:
        if (m_state != State::LoggedIn) break;
        m_ctx.log().print(LogLevel::Warning,
                          "The user %s logged in elsewhere and replaced this session; this "
                          "node will not log in again by itself.", m_user.c_str());
        dropSession();
        forgetCredentials();
        m_state = State::Idle;
        notifyLoggedOut("replaced: user " + m_user + " logged in on another node");
        break;
    case proto::MessageType::Intro: {
        proto::Intro intro;
        if (m_state == State::LoggedIn && proto::decode(payload, intro) && m_callbacks.intro)
            m_callbacks.intro(intro);
        break;
    }
    case proto::MessageType::PeerOffline: {
        proto::PeerOffline off;
        if (proto::decode(payload, off) && m_callbacks.peerOffline) m_callbacks.peerOffline(off.user);
        break;
    }
    case proto::MessageType::ConnectAck:
    case proto::MessageType::PeerCandidates:
    case proto::MessageType::CandidateAck:
        if (m_state == State::LoggedIn && m_callbacks.pathSignal)
            m_callbacks.pathSignal(*type, payload);
        break;
    default:
        m_ctx.log().print(LogLevel::Debug, "The server sent message type %u, which a node does "
                          "not handle; ignored.", static_cast<unsigned>(*type));
        break;
    }
}

void ServerLink::handleChallenge(proto::ByteView payload, TimePoint now) {
    if (m_state != State::LoggingIn || m_anonymous) return;  // a repeat after our resend
    proto::LoginChallenge challenge;
    if (!proto::decode(payload, challenge)) return;
    std::string clientFinal;
    bool ok;
    if (m_keys) {
        ok = m_scram->serverFirst(challenge.scramServerFirst, *m_keys, clientFinal);
        if (!ok) {
            failAttempt(kSystemError,
                        "The account's SCRAM salt or iteration count changed since the first "
                        "login; log in again with the password.", now);
            return;
        }
    } else {
        ok = m_scram->serverFirst(challenge.scramServerFirst, m_password.view(), clientFinal);
        m_password.wipe();  // the keys are derived: the password is not needed any more
        if (!ok) {
            failAttempt(kSystemError, "The server's SCRAM challenge is malformed or asks for "
                        "fewer than 4096 iterations; the login is abandoned.", now);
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
        redirect(result);
        return;
    }
    if (result.code != kSuccess) {
        failAttempt(result.code,
                    "Login to " + serverText() + " as " + m_user + " failed: " +
                        describeRefusal(result.code) + ".",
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

void ServerLink::succeed(const proto::LoginResult& result, TimePoint now) {
    bool again = m_relogin;
    m_state = State::LoggedIn;
    m_relogin = true;
    m_backoff = kBackoffMin;
    m_password.wipe();
    proto::secureWipe(m_lastPayload.data(), m_lastPayload.size());
    m_lastPayload.clear();
    m_scram.reset();
    m_lastHeard = now;
    m_knownServerKey = m_attemptServerKey;
    m_ctx.log().print(LogLevel::Info, "%s to %s as %s; the server sees this node at %s.",
                      again ? "Logged in again" : "Logged in", serverText().c_str(),
                      m_user.c_str(),
                      result.observedEndpoint.empty() ? "an address it did not tell"
                                                      : result.observedEndpoint.c_str());
    replyToRequest(kSuccess, userData());
    if (m_callbacks.loggedIn) m_callbacks.loggedIn();
}

void ServerLink::redirect(const proto::LoginResult& result) {
    m_ctx.log().print(LogLevel::Info, "The server %s redirects this node to object %s at %s.",
                      serverText().c_str(), result.redirectName.c_str(),
                      result.redirectAddr.c_str());
    markup::Writer target;
    target.add("SvrName", result.redirectName).add("SvrAddr", result.redirectAddr);
    markup::Writer param;
    param.addMarkup("Redirect", target.str());
    markup::Writer data;
    data.add("User", m_user).addMarkup("Param", param.str());
    // The server closed the session when it redirected; nothing is kept for a later login.
    dropSession();
    forgetCredentials();
    m_state = State::Idle;
    replyToRequest(kSuccess, data.str());
}

void ServerLink::failAttempt(unsigned code, const std::string& reason, TimePoint now) {
    bool requested = m_requestParam.has_value();
    m_password.wipe();
    dropSession();
    ++m_generation;
    if (requested || !m_relogin) {
        m_ctx.log().print(LogLevel::Error, "%s", reason.c_str());
        forgetCredentials();
        m_state = State::Idle;
        replyToRequest(code, userData());
        return;
    }
    // 6 is the server's "not now" (its table or this source's share is full, or failed logins
    // are being held back): like an outage, it passes.
    if (code == kNetwork || code == kTimeout || code == kBadStatus) {
        m_state = State::Backoff;
        m_retryAt = now + m_backoff;
        m_ctx.log().print(LogLevel::Warning, "%s Trying again in %lld s.", reason.c_str(),
                          static_cast<long long>(
                              std::chrono::duration_cast<std::chrono::seconds>(m_backoff).count()));
        m_backoff = std::min<Duration>(m_backoff * 2, kBackoffMax);
        return;
    }
    m_ctx.log().print(LogLevel::Error, "%s This node will not log in again by itself.",
                      reason.c_str());
    forgetCredentials();
    m_state = State::Idle;
}

void ServerLink::sessionLost(const std::string& reason, TimePoint now) {
    m_ctx.log().print(LogLevel::Warning, "%s Logging in again as %s with the kept %s.",
                      reason.c_str(), m_user.c_str(),
                      m_anonymous ? "anonymous identity" : "SCRAM keys");
    dropSession();
    m_backoff = kBackoffMin;
    beginAttempt(now);
}

// The application has no reply to wait for here, so it hears of the end of its login as a
// notification on the server object (kwDllNode.h, OBJECTS AND METHODS).
void ServerLink::notifyLoggedOut(const std::string& reason) {
    markup::Writer data;
    data.add("Action", "0").add("Reason", reason);
    m_ctx.notify(m_config.name, 0, data.str(), m_config.name);
}

void ServerLink::replyToRequest(unsigned code, const std::string& data) {
    if (!m_requestParam) return;
    std::string param = std::move(*m_requestParam);
    m_requestParam.reset();
    m_ctx.reply(m_config.name, code, data, param);
}

void ServerLink::dropSession() {
    m_lossConfirmBy.reset();
    m_transport.reset();
    m_handshake.reset();
    m_scram.reset();
    if (m_index != 0) m_ctx.releaseIndex(m_index);
    m_index = 0;
}

void ServerLink::forgetCredentials() {
    m_password.wipe();
    m_keys.reset();
    m_relogin = false;
    if (!m_lastPayload.empty()) proto::secureWipe(m_lastPayload.data(), m_lastPayload.size());
    m_lastPayload.clear();
}

void ServerLink::stop() {
    if (m_state == State::Stopped) return;
    if (m_state == State::LoggedIn) send(proto::encodeEmpty(proto::MessageType::Logout), Clock::now());
    m_resolver.cancel();
    ++m_generation;
    dropSession();
    forgetCredentials();
    m_requestParam.reset();
    m_state = State::Stopped;
}

void ServerLink::onSessionUnknown(std::uint32_t index, const Endpoint& from, TimePoint now) {
    if (m_state != State::LoggedIn || !m_transport || canonical(from) != m_server) return;
    if (index != m_transport->remoteIndex() && index != m_index) return;
    // A confirmation runs (a restarted server repeats itself), or a hint just proved false:
    // a stream of forgeries then costs at most two Keepalives and a log line every 2 s.
    if (m_lossConfirmBy || now < m_lossHintsIgnoredUntil) return;
    m_ctx.log().print(LogLevel::Info,
                      "The server says it does not know this node's session; asking it on the "
                      "encrypted session before logging in again, since that hint can be forged.");
    m_lossConfirmBy = now + kLossConfirm;
    m_lossResendAt = now + kLossConfirm / 2;
    sendPayload(proto::encodeEmpty(proto::MessageType::Keepalive), now);
}

void ServerLink::onUnreachable(const std::optional<Endpoint>& dest, TimePoint now) {
    if (m_state != State::Handshaking && m_state != State::LoggingIn &&
        m_state != State::Proving)
        return;
    bool forServer = dest ? canonical(*dest) == m_server : !m_heardInAttempt;
    if (!forServer) return;
    failAttempt(kNetwork,
                "The server at " + endpointText(m_server) +
                    " is unreachable: the network reports that no server listens there.",
                now);
}

void ServerLink::tick(TimePoint now) {
    switch (m_state) {
    case State::Resolving:
    case State::Handshaking:
    case State::LoggingIn:
    case State::Proving:
        if (now >= m_deadline) {
            failAttempt(kTimeout,
                        "No answer from the server " + serverText() +
                            " within " + proto::timing::secondsText(kLoginDeadline) +
                            "; check the address and that kwserver runs there.",
                        now);
            return;
        }
        if (m_state == State::Resolving || now < m_resendAt) return;
        if (m_state == State::Handshaking) {
            m_ctx.sendTo(m_server, m_lastDatagram);
            m_lastSent = now;
            m_resendInterval = std::min<Duration>(m_resendInterval * 2, kHandshakeMaxResend);
            m_resendAt = now + m_resendInterval;
        } else {
            sendPayload(m_lastPayload, now);
            m_resendAt = now + kLoginResend;
        }
        return;
    case State::LoggedIn:
        if (m_lossConfirmBy && now >= *m_lossConfirmBy) {
            sessionLost("The server no longer knows this node's session (it may have "
                        "restarted): it did not answer on the encrypted session either.", now);
            return;
        }
        if (m_lossConfirmBy && now >= m_lossResendAt) {
            m_lossResendAt = *m_lossConfirmBy;
            if (!sendPayload(proto::encodeEmpty(proto::MessageType::Keepalive), now) &&
                m_state != State::LoggedIn)
                return;
        }
        if (now - m_lastHeard >= kSessionSilence) {
            sessionLost("Nothing heard from the server for " +
                            proto::timing::secondsText(kSessionSilence) + ".",
                        now);
            return;
        }
        if (now - m_lastSent >= kKeepaliveIdle ||
            (m_keepaliveSent > m_lastHeard && now - m_keepaliveSent >= kKeepaliveRetry)) {
            send(proto::encodeEmpty(proto::MessageType::Keepalive), now);
            m_keepaliveSent = now;
        }
        return;
    case State::Backoff:
        if (now >= m_retryAt) beginAttempt(now);
        return;
    case State::Idle:
    case State::Stopped:
        return;
    }
}

} // namespace kw::node
