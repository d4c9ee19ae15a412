// The server link's state machine: the application's login and stop, the timer that drives
// each state's deadlines, the messages of the session, and how an attempt ends.
#include "nodelib/server_link_impl.h"

#include "nodelib/codes.h"
#include "nodelib/markup.h"

#include <algorithm>

namespace kw::node {
using namespace serverlink;

ServerLink::ServerLink(NodeContext& ctx, ServerConfig config,
                       std::vector<std::string> localCandidates, Callbacks callbacks)
    : m_ctx(ctx), m_nodeId(makeNodeId()), m_config(std::move(config)),
      m_candidates(std::move(localCandidates)), m_callbacks(std::move(callbacks)),
      m_resolver(ctx.io()), m_targets(m_config.addr, m_nodeId), m_streamResolver(ctx.io()) {
    if (m_config.keyPin) m_targets.setConfiguredKey(*m_config.keyPin);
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
    closeStream();
    dropSession();
    forgetCredentials();
}

std::string ServerLink::serverText() const { return targetText(target(), m_config.name); }

void ServerLink::learnOrigin(const proto::HostPort& front, const proto::Digest& frontKey,
                             const std::vector<proto::ListedMember>& members) {
    m_targets.setOrigin(front, frontKey);
    m_targets.learn(members, ServerTargets::kConfigured);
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
                          "(BadStatus).",
                          m_user.c_str());
        m_ctx.reply(m_config.name, kBadStatus, markup::Writer().add("User", user).take(), param);
        return;
    }
    if (m_state == State::LoggedIn) {
        send(proto::encodeEmpty(proto::MessageType::Logout), now);
        m_ctx.log().print(LogLevel::Info, "Logging out %s to log in again as %s.", m_user.c_str(),
                          user.c_str());
    }
    dropSession();
    forgetCredentials();
    m_user = user;
    m_anonymous = !password || password->empty();
    if (!m_anonymous) m_password.assign(password->view());
    if (password) password->wipe();
    m_requestParam = param;
    m_target = ServerTargets::kConfigured;
    m_ctx.log().print(LogLevel::Info, "Logging in to %s as %s (%s).", serverText().c_str(),
                      m_user.c_str(),
                      m_anonymous ? "anonymous, no password"
                                  : "SCRAM-SHA-256 bound to the encrypted channel");
    beginAttempt(now);
}

void ServerLink::stop() {
    if (m_state == State::Stopped) return;
    if (m_state == State::LoggedIn)
        send(proto::encodeEmpty(proto::MessageType::Logout), Clock::now());
    m_resolver.cancel();
    m_streamResolver.cancel();
    ++m_generation;
    closeStream(); // after the Logout, which it still writes
    dropSession();
    forgetCredentials();
    m_requestParam.reset();
    m_state = State::Stopped;
}

void ServerLink::onTimer(TimePoint now) {
    switch (m_state) {
    case State::Resolving:
    case State::Handshaking:
    case State::LoggingIn:
    case State::Proving: attemptTimer(now); return;
    case State::LoggedIn: sessionTimer(now); return;
    case State::Backoff:
        if (now < m_retryAt) return;
        if (auto next = m_targets.next(m_target, now)) m_target = *next;
        beginAttempt(now);
        return;
    case State::Idle:
    case State::Stopped: return;
    }
}

std::optional<TimePoint> ServerLink::nextDeadline() const {
    switch (m_state) {
    case State::Resolving:
    case State::Handshaking:
    case State::LoggingIn:
    case State::Proving: return attemptDeadline();
    case State::LoggedIn: return sessionDeadline();
    case State::Backoff: return m_retryAt;
    case State::Idle:
    case State::Stopped: return std::nullopt;
    }
    return std::nullopt;
}

void ServerLink::onData(proto::ByteView datagram, const Endpoint& from, TimePoint now) {
    if (!m_transport || ignoresUdp()) return;
    proto::Bytes payload;
    if (!m_transport->open(datagram, payload)) {
        m_ctx.log().print(LogLevel::Debug,
                          "A packet for the server session failed "
                          "authentication and is dropped.");
        return;
    }
    m_lastHeard = now;
    m_heardInAttempt = true;
    m_unansweredSince.reset();
    if (m_state == State::LoggedIn && !m_stream) m_streamTried = false;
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
    case proto::MessageType::LoginRefused: handleRefusal(payload, now); break;
    case proto::MessageType::RedirectKey:
        // The key of the redirect's target, just before the LoginResult that names it.
        if (proto::RedirectKey key; proto::decode(payload, key) &&
                                    (m_state == State::LoggingIn || m_state == State::Proving))
            m_redirectKey = key.key;
        break;
    case proto::MessageType::MemberList: handleMemberList(payload); break;
    case proto::MessageType::StreamEndpoint:
        // Where to go when UDP stops working, just before the LoginResult of a success.
        if (proto::StreamEndpoint offered;
            proto::decode(payload, offered) &&
            (m_state == State::LoggingIn || m_state == State::Proving))
            m_offeredStream = offered;
        break;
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
                          "node will not log in again by itself.",
                          m_user.c_str());
        closeStream();
        dropSession();
        forgetCredentials();
        m_state = State::Idle;
        notifyLoggedOut("replaced: user " + m_user + " logged in on another node");
        if (m_callbacks.replaced) m_callbacks.replaced();
        break;
    case proto::MessageType::ServerBye:
        if (m_state != State::LoggedIn) break;
        // The server is stopping: waiting for its Keepalive to go unanswered would cost up to
        // 6 s. It is held back like a target that did not answer, so that another member comes
        // first and a single server is tried again after its backoff, once it may be back.
        m_targets.failed(m_target, now);
        sessionLost("The server says it is stopping (" + serverText() + ").", now);
        break;
    case proto::MessageType::Intro:
        if (m_state == State::LoggedIn) {
            deliverIntro(payload);
        } else if ((m_state == State::LoggingIn || m_state == State::Proving) &&
                   m_earlyIntros.size() < kMaxEarlyIntros) {
            // Not acknowledged yet, so the server resends what does not fit here.
            m_earlyIntros.emplace_back(payload.begin(), payload.end());
        }
        break;
    case proto::MessageType::PeerOffline: {
        proto::PeerOffline off;
        if (proto::decode(payload, off) && m_callbacks.peerOffline)
            m_callbacks.peerOffline(off.user);
        break;
    }
    case proto::MessageType::ConnectAck:
    case proto::MessageType::PeerCandidates:
    case proto::MessageType::CandidateAck:
    case proto::MessageType::PeerNat:
        if (m_state == State::LoggedIn && m_callbacks.pathSignal)
            m_callbacks.pathSignal(*type, payload);
        break;
    default:
        m_ctx.log().print(LogLevel::Debug,
                          "The server sent message type %u, which a node does "
                          "not handle; ignored.",
                          static_cast<unsigned>(*type));
        break;
    }
}

void ServerLink::failAttempt(unsigned code, const std::string& reason, TimePoint now) {
    bool requested = m_requestParam.has_value();
    m_password.wipe();
    closeStream();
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
        m_targets.failed(m_target, now);
        tryNextTarget(reason, now);
        return;
    }
    m_ctx.log().print(LogLevel::Error, "%s This node will not log in again by itself.",
                      reason.c_str());
    forgetCredentials();
    m_state = State::Idle;
}

void ServerLink::tryNextTarget(const std::string& reason, TimePoint now) {
    const std::size_t lost = m_target;
    if (auto next = m_targets.next(lost, now)) {
        m_target = *next;
        m_ctx.log().print(LogLevel::Warning, "%s Logging in again at %s.", reason.c_str(),
                          serverText().c_str());
        beginAttempt(now);
        return;
    }
    m_state = State::Backoff;
    m_retryAt = m_targets.retryAt();
    m_ctx.log().print(
        LogLevel::Warning, "%s Trying again in %lld s.", reason.c_str(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(m_retryAt - now + 999ms).count()));
}

void ServerLink::handleMemberList(proto::ByteView payload) {
    proto::MemberList list;
    if (!proto::decode(payload, list)) return;
    // A front's list comes before its redirect: it goes to the node that follows that.
    if (m_state == State::LoggingIn || m_state == State::Proving) m_attemptMembers = list.members;
    const std::size_t known = m_targets.learn(list.members, m_target);
    m_ctx.log().print(LogLevel::Info,
                      "The server lists %u members of its cluster; this node knows %u where it "
                      "may log in again by itself if its server goes silent.",
                      static_cast<unsigned>(list.members.size()), static_cast<unsigned>(known));
}

void ServerLink::replyToRequest(unsigned code, const std::string& data) {
    if (!m_requestParam) return;
    std::string param = std::move(*m_requestParam);
    m_requestParam.reset();
    m_ctx.reply(m_config.name, code, data, param);
}

void ServerLink::deliverIntro(proto::ByteView payload) {
    proto::Intro intro;
    if (proto::decode(payload, intro) && m_callbacks.intro) m_callbacks.intro(intro);
}

void ServerLink::dropSession() {
    m_attemptMembers.clear();
    for (auto& intro : m_earlyIntros) proto::secureWipe(intro.data(), intro.size());
    m_earlyIntros.clear();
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

} // namespace kw::node
