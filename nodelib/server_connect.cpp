// The connection attempt to the server: resolving its name, the NX handshake with its
// cookie and the server key checks, the attempt's deadline and the resends of its
// datagrams.
#include "nodelib/server_link_impl.h"

#include "nodelib/codes.h"
#include "nodelib/redirect_targets.h"

#include <algorithm>

namespace kw::node {
using namespace serverlink;

// Starts a fresh attempt at the current target: clears what the last one left, sets the overall
// deadline and finds the server's address. A literal address goes to onResolved within this call;
// a name continues in onResolveAnswer once the resolver answers.
void ServerLink::beginAttempt(TimePoint now) {
    ++m_generation;
    // Every attempt tries UDP first, also after a session that had moved to the stream.
    closeStream();
    m_streamTried = false;
    m_streamFailure.clear();
    m_offeredStream.reset();
    m_state = State::Resolving;
    m_deadline = now + kLoginDeadline;
    m_attemptStart = now;
    m_heardInAttempt = false;
    m_redirectKey.clear();
    const proto::HostPort& address = target().address;
    // Read once per attempt: when only a redirect named this address and it has not answered yet,
    // attemptTimer caps the handshakes sent to it.
    m_unansweredTarget = unansweredRedirectTarget(address.text());
    m_handshakesSent = 0;
    asio::error_code ec;
    asio::ip::address literal = asio::ip::make_address(address.host, ec);
    if (!ec) {
        onResolved(Endpoint(literal, address.port), now);
        return;
    }
    std::uint64_t generation = m_generation;
    m_resolver.async_resolve(address.host, std::to_string(address.port),
                             [this,
                              generation](const asio::error_code& error,
                                          const asio::ip::udp::resolver::results_type& results) {
                                 // A late answer must not touch a newer attempt: the generation
                                 // catches an attempt begun since, the state one that ended or
                                 // moved on without a new beginning.
                                 if (generation != m_generation || m_state != State::Resolving)
                                     return;
                                 onResolveAnswer(error, results, Clock::now());
                                 // Outside any call of the node's into this link: its timer learns here of the
                                 // handshake's resends, or of the end of the attempt.
                                 m_ctx.deadlinesChanged();
                             });
}

// Takes the first address that the socket can reach; later ones are not tried in this attempt.
// With an IPv4-only socket, results of one IPv6 and then one IPv4 address use the second. An error
// and a list without a usable address both end the attempt.
void ServerLink::onResolveAnswer(const asio::error_code& error,
                                 const asio::ip::udp::resolver::results_type& results,
                                 TimePoint now) {
    if (!error) {
        for (const auto& entry : results) {
            Endpoint ep = canonical(entry.endpoint());
            if (ep.address().is_v4() || m_ctx.socketIsIpv6()) {
                onResolved(ep, now);
                return;
            }
        }
    }
    failAttempt(kNetwork,
                "The server host " + target().address.host + " cannot be resolved" +
                    (error ? ": " + error.message() : " to an address this node can reach") + ".",
                now);
}

void ServerLink::onResolved(const Endpoint& ep, TimePoint now) {
    m_server = canonical(ep);
    // A literal address arrives here without onResolveAnswer's filter, so the family is checked
    // again.
    if (m_server.address().is_v6() && !m_ctx.socketIsIpv6()) {
        failAttempt(kNetwork,
                    "The server address " + endpointText(m_server) +
                        " is IPv6 but this node has no IPv6 socket.",
                    now);
        return;
    }
    startHandshake(now);
}

// Begins a handshake under a newly claimed index. start() writes the datagram into m_lastDatagram,
// which sendHandshake sends and the timer repeats until a cookie changes it.
void ServerLink::startHandshake(TimePoint now) {
    dropSession();
    m_index = m_ctx.claimIndex();
    m_handshake = std::make_unique<proto::ServerHandshakeInitiator>();
    if (!m_handshake->start(m_index, m_lastDatagram)) {
        failAttempt(kSystemError, "The handshake key could not be generated.", now);
        return;
    }
    m_state = State::Handshaking;
    if (!m_stream) m_streamAt = now + kStreamFallback;
    sendHandshake(kHandshakeFirstResend, now);
    m_ctx.log().print(LogLevel::Debug, "Handshake sent to %s.", endpointText(m_server).c_str());
}

// Sends the current handshake datagram and books the next one: m_lastSent and m_handshakesSent
// feed the redirect limit in attemptTimer, m_resendInterval the doubling of the gap.
void ServerLink::sendHandshake(Duration gap, TimePoint now) {
    sendToServer(m_lastDatagram);
    ++m_handshakesSent;
    m_lastSent = now;
    m_resendInterval = gap;
    m_resendAt = now + gap;
}

// Accepts a cookie only while handshaking, from the server's address and for this attempt's
// m_index; anything else is dropped without a change of state. withCookie rewrites m_lastDatagram,
// so later resends carry the cookie as well.
void ServerLink::onCookieReply(proto::ByteView datagram, const Endpoint& from, TimePoint now) {
    if (ignoresUdp()) return;
    if (m_state != State::Handshaking || canonical(from) != m_server) return;
    auto cookie = proto::ServerHandshakeInitiator::parseCookieReply(datagram, m_index);
    if (!cookie) return;
    if (!m_handshake->withCookie(*cookie, m_lastDatagram)) return;
    heardFromServer();
    // The cookie proves our address; the handshake resends start over from here.
    sendHandshake(kHandshakeFirstResend, now);
    m_ctx.log().print(LogLevel::Debug, "The server asked for a cookie; handshake sent again.");
}

// Called once a cookie reply or a response has passed its checks, so a stray datagram does not
// lift the limit on a redirect target. Clearing the process-wide record lifts it for later
// attempts and other nodes too.
void ServerLink::heardFromServer() {
    m_heardInAttempt = true;
    if (!m_unansweredTarget) return;
    m_unansweredTarget = false;
    redirectTargetAnswered(target().address.text());
}

// Finishes the handshake and judges the proven key before the login starts. A configured target is
// held to ServerCfg's pin if there is one, any other target to the key listed for it. A configured
// target without a pin is held to the expected key only when no application request waits on the
// login.
void ServerLink::onServerResponse(proto::ByteView datagram, const Endpoint& from, TimePoint now) {
    if (ignoresUdp()) return;
    if (m_state != State::Handshaking || canonical(from) != m_server) return;
    proto::EcPublic serverStatic{};
    auto result = m_handshake->finish(datagram, serverStatic);
    // The attempt goes on after a response that does not verify: its state, deadline and resends
    // stay, so a stray datagram does not end it.
    if (!result) {
        m_ctx.log().print(LogLevel::Debug,
                          "A handshake response from %s did not verify and is dropped.",
                          endpointText(from).c_str());
        return;
    }
    heardFromServer();
    proto::Digest fingerprint = proto::sha256(serverStatic);
    const bool configured = m_target == ServerTargets::kConfigured;
    // A pin mismatch is reported as kSystemError, not as the kNetwork that the retried mismatches
    // below use.
    if (configured && m_config.keyPin &&
        !proto::constantTimeEqual(fingerprint, proto::ByteView(m_config.keyPin->data(), 32))) {
        failAttempt(kSystemError,
                    "The server at " + endpointText(m_server) + " proved key " +
                        proto::toHex(fingerprint) +
                        ", which is not the key that ServerCfg Key pins; the login is refused.",
                    now);
        return;
    }
    const std::optional<proto::Digest>& expected = target().key;
    if (!configured && expected && !proto::constantTimeEqual(fingerprint, *expected)) {
        // Retried like an unreachable server, as below: the member list may be older than a
        // change of keys, and another target may do.
        failAttempt(kNetwork,
                    "The server at " + endpointText(m_server) + " proved key " +
                        proto::toHex(fingerprint) + ", not the key " + proto::toHex(*expected) +
                        " that this node's cluster gave for " + serverText() +
                        "; this node does not log in there.",
                    now);
        return;
    }
    if (configured && !m_config.keyPin && !m_requestParam && expected &&
        !proto::constantTimeEqual(fingerprint, *expected)) {
        // Retried like an unreachable server: the code goes to nobody, since no application
        // request waits on a login again, and the real server may come back.
        failAttempt(kNetwork,
                    "The server at " + endpointText(m_server) + " proved key " +
                        proto::toHex(fingerprint) + ", not the key " + proto::toHex(*expected) +
                        " that the first login saw; this node does not log in to it by itself. "
                        "If the server's key really changed, log in again from the application "
                        "or pin the new key with ServerCfg Key.",
                    now);
        return;
    }
    if (configured && expected && !proto::constantTimeEqual(fingerprint, *expected))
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
    // With m_handshake gone, the state has to leave Handshaking before another datagram is
    // handled, since onCookieReply and onServerResponse dereference it in that state.
    m_handshake.reset();
    m_lastHeard = now;
    sendLoginStart(now);
}

// Handles the network's report that a destination cannot be reached. A session has its own
// handling; in an attempt the report counts only once the handshake has begun and while no stream
// is in use.
void ServerLink::onUnreachable(const std::optional<Endpoint>& dest, TimePoint now) {
    if (m_state == State::LoggedIn && dest && canonical(*dest) == m_server) {
        onSessionUnreachable(now);
        return;
    }
    if (m_state != State::Handshaking && m_state != State::LoggingIn && m_state != State::Proving)
        return;
    if (m_stream) return; // the attempt goes over the stream, or will
    // A report without a destination is taken as the server's only while nothing has been heard in
    // this attempt; once the server has answered, it no longer ends the attempt.
    bool forServer = dest ? canonical(*dest) == m_server : !m_heardInAttempt;
    if (!forServer) return;
    if (streamFallbackDue()) {
        // Refused over UDP (a firewall's REJECT, or no server on that port): the stream is
        // tried at once, and the attempt ends only when it fails too or the deadline passes.
        startStream(false, "The network reports the server at " + endpointText(m_server) +
                               " unreachable over UDP");
        if (m_stream) return;
    }
    failAttempt(kNetwork,
                "The server at " + endpointText(m_server) +
                    " is unreachable: the network reports that no server listens there.",
                now);
}

// The next time attemptTimer has something to do: the earliest of the deadline, the next resend
// and the limits that apply. Were the deadline at 10 s, the resend at 4 s and the fallback at 3 s,
// it would return 3 s.
TimePoint ServerLink::attemptDeadline() const {
    // While the name resolves nothing is resent; the resolver's answer moves the deadline.
    if (m_state == State::Resolving) return m_deadline;
    TimePoint next = std::min(m_deadline, m_resendAt);
    if (targetAnswerDue()) next = std::min(next, m_attemptStart + kTargetAnswer);
    if (streamFallbackDue()) next = std::min(next, m_streamAt);
    return next;
}

// Tells whether the shorter kTargetAnswer limit applies, not whether it has run out; the callers
// compare the time. It needs another target to turn to and no waiting request, so giving up early
// costs no application its answer.
bool ServerLink::targetAnswerDue() const {
    return m_state == State::Handshaking && !m_heardInAttempt && !m_requestParam && m_relogin &&
           m_targets.hasOtherThan(m_target);
}

// Checks the overall deadline first, then the stream fallback, the early change of target and the
// resends. The return after each failAttempt keeps a finished attempt from sending again, while
// starting the stream falls through to the checks after it.
void ServerLink::attemptTimer(TimePoint now) {
    if (now >= m_deadline) {
        const std::string stream = m_streamFailure.empty()
                                       ? (m_stream && m_streamUp ? " over " + m_stream->describe()
                                                                 : std::string())
                                       : ", and the stream " + m_streamFailure;
        failAttempt(kTimeout,
                    "No answer from the server " + serverText() + " within " +
                        proto::timing::secondsText(kLoginDeadline) + stream +
                        "; check the address and that kwserver runs there.",
                    now);
        return;
    }
    if (streamFallbackDue() && now >= m_streamAt)
        startStream(false, "No answer over UDP from " + serverText() + " within " +
                               proto::timing::secondsText(kStreamFallback));
    if (targetAnswerDue() && now >= m_attemptStart + kTargetAnswer) {
        failAttempt(kTimeout,
                    "No answer from " + serverText() + " to its handshakes within " +
                        proto::timing::secondsText(kTargetAnswer) + ".",
                    now);
        return;
    }
    if (m_state == State::Resolving || now < m_resendAt) return;
    if (m_state == State::Handshaking && m_unansweredTarget &&
        m_handshakesSent >= kRedirectTargetHandshakes) {
        // Only a redirect named this address, so it may be anyone's: it gets no more until it
        // answers, which a server does to the first ServerInit with a CookieReply.
        if (now < m_lastSent + kRedirectTargetWait) {
            // The resend gap may be shorter than the wait, so the timer is moved and nothing is
            // sent: with the third handshake at 3.0 s and a resend due at 3.5 s, the next look is
            // at 4.0 s, when the attempt fails.
            m_resendAt = m_lastSent + kRedirectTargetWait;
            return;
        }
        failAttempt(kTimeout,
                    "No answer from " + serverText() + ", where a redirect sent this node, to " +
                        std::to_string(kRedirectTargetHandshakes) +
                        " handshakes; no more are sent there until it answers.",
                    now);
        return;
    }
    if (m_state == State::Handshaking) {
        // Gaps double up to the cap: after a first gap g come 2g, 4g and so on, never more than
        // kHandshakeMaxResend.
        sendHandshake(std::min<Duration>(m_resendInterval * 2, kHandshakeMaxResend), now);
    } else {
        sendPayload(m_lastPayload, now);
        m_resendAt = now + kLoginResend;
    }
}

} // namespace kw::node
