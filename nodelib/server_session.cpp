// The logged-in session: sending on it, keepalives, silence, a SessionUnknown checked on the
// encrypted session before it is believed, and logging in again when the session is lost.
#include "nodelib/server_link_impl.h"

#include "nodelib/codes.h"
#include "nodelib/markup.h"

#include <algorithm>

namespace kw::node {
using namespace serverlink;

bool ServerLink::send(const proto::Bytes& payload, TimePoint now) {
    if (m_state != State::LoggedIn || !m_transport) return false;
    return sendPayload(payload, now);
}

bool ServerLink::sendPayload(const proto::Bytes& payload, TimePoint now) {
    if (!m_transport) return false;
    proto::Bytes datagram;
    if (m_transport->seal(payload, datagram)) {
        sendToServer(datagram);
        m_lastSent = now;
        return true;
    }
    if (m_transport->sent() < proto::kCounterLimit) {
        m_ctx.log().print(LogLevel::Error,
                          "A message of %u bytes does not fit in a datagram "
                          "to the server and was dropped.",
                          static_cast<unsigned>(payload.size()));
        return false;
    }
    // No nonce is left for this session's key: only a new handshake gives a new one. An
    // attempt in progress has a fresh transport, so this is the logged-in session.
    if (m_state == State::LoggedIn) {
        sessionLost("The server session has used up its message counters.", now);
    } else {
        failAttempt(kSystemError,
                    "The server session used up its message counters while "
                    "logging in.",
                    now);
    }
    return false;
}

void ServerLink::sessionLost(const std::string& reason, TimePoint now) {
    dropSession();
    // Another member or the front first, when the node knows one (server_targets.h): the
    // server that went silent may be gone for good. It is not held back itself, since it may
    // be the only one.
    const std::size_t lost = m_target;
    const auto next = m_targets.next(lost, now);
    if (next) m_target = *next;
    m_ctx.log().print(LogLevel::Warning, "%s Logging in again as %s with the kept %s%s%s.",
                      reason.c_str(), m_user.c_str(),
                      m_anonymous ? "anonymous identity" : "SCRAM keys",
                      m_target != lost ? ", at " : "",
                      m_target != lost ? serverText().c_str() : "");
    if (!next) {
        m_state = State::Backoff;
        m_retryAt = m_targets.retryAt();
        return;
    }
    beginAttempt(now);
}

// The application has no reply to wait for here, so it hears of the end of its login as a
// notification on the server object (kwDllNode.h, OBJECTS AND METHODS).
void ServerLink::notifyLoggedOut(const std::string& reason) {
    markup::Writer data;
    data.add("Action", "0").add("Reason", reason);
    m_ctx.notify(m_config.name, 0, data.str(), m_config.name);
}

void ServerLink::onSessionUnknown(std::uint32_t index, const Endpoint& from, TimePoint now) {
    if (ignoresUdp()) return;
    if (m_state != State::LoggedIn || !m_transport || canonical(from) != m_server) return;
    if (index != m_transport->remoteIndex() && index != m_index) return;
    // A confirmation runs (a restarted server repeats itself), or a hint just proved false:
    // a stream of forgeries then costs at most two Keepalives and a log line every 2 s.
    if (m_lossConfirmBy || now < m_lossHintsIgnoredUntil) return;
    m_ctx.log().print(LogLevel::Info,
                      "The server says it does not know this node's session; asking it on the "
                      "encrypted session before logging in again, since that hint can be forged.");
    m_lossHint =
        "The server no longer knows this node's session (it may have restarted): it did "
        "not answer on the encrypted session either.";
    m_lossConfirmBy = now + kLossConfirm;
    m_lossResendAt = now + kLossConfirm / 2;
    sendPayload(proto::encodeEmpty(proto::MessageType::Keepalive), now);
}

void ServerLink::onSessionUnreachable(TimePoint now) {
    // The host says nothing listens on the server's port any more (the member died): asked on
    // the encrypted session like a SessionUnknown, since an ICMP error can be forged too.
    if (m_lossConfirmBy || now < m_lossHintsIgnoredUntil) return;
    m_ctx.log().print(LogLevel::Info,
                      "The network reports that nothing listens at the server's address %s; "
                      "asking the server on the encrypted session before logging in again.",
                      endpointText(m_server).c_str());
    m_lossHint =
        "Nothing listens at the server's address any more: it did not answer on the "
        "encrypted session either.";
    m_lossConfirmBy = now + kLossConfirm;
    m_lossResendAt = now + kLossConfirm / 2;
    sendPayload(proto::encodeEmpty(proto::MessageType::Keepalive), now);
}

bool ServerLink::keepaliveUnanswered() const {
    return m_keepaliveSent > m_lastHeard && m_keepaliveUnanswered > m_lastHeard;
}

Duration ServerLink::keepaliveIdle() const {
    return m_targets.hasOtherThan(m_target) ? kClusterKeepaliveIdle : kKeepaliveIdle;
}

TimePoint ServerLink::sessionDeadline() const {
    TimePoint next = std::min(m_lastHeard + kSessionSilence, m_lastSent + keepaliveIdle());
    if (keepaliveUnanswered())
        next = std::min(
            {next, m_keepaliveSent + kKeepaliveRetry, m_keepaliveUnanswered + kKeepaliveAnswer});
    if (m_lossConfirmBy) next = std::min({next, *m_lossConfirmBy, m_lossResendAt});
    if (const auto move = streamMoveAt()) next = std::min(next, *move);
    return next;
}

void ServerLink::sessionTimer(TimePoint now) {
    if (m_lossConfirmBy && now >= *m_lossConfirmBy) {
        sessionLost(m_lossHint, now);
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
    // A server that UDP no longer reaches may still be there over its stream: the session
    // moves there first, and fails over only when that does not answer either.
    if (const auto move = streamMoveAt(); move && now >= *move) {
        startStream(true, "The server has not answered a Keepalive over UDP for " +
                              proto::timing::secondsText(kStreamMoveAfter));
        return;
    }
    const bool moving = m_stream && m_streamForSession && !m_streamUp; // still connecting
    if (keepaliveUnanswered() && now - m_keepaliveUnanswered >= kKeepaliveAnswer && !moving) {
        sessionLost("The server answered none of the Keepalives of the last " +
                        proto::timing::secondsText(kKeepaliveAnswer) + ".",
                    now);
        return;
    }
    const bool unanswered = keepaliveUnanswered();
    if (now - m_lastSent >= keepaliveIdle() ||
        (unanswered && now - m_keepaliveSent >= kKeepaliveRetry)) {
        send(proto::encodeEmpty(proto::MessageType::Keepalive), now);
        if (!unanswered) m_keepaliveUnanswered = now;
        m_keepaliveSent = now;
        if (!m_unansweredSince) m_unansweredSince = now;
    }
}

} // namespace kw::node
