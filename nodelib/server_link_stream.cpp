// The server link over a stream: where UDP to the server gets no answer within
// kStreamFallback of the attempt's first ServerInit, the attempt goes on over TCP (or TLS) to
// ServerCfg Stream, or to the stream endpoint that an earlier login was told; and a logged-in
// session whose Keepalives go unanswered for kStreamMoveAfter moves there, keeping its keys:
// the server checks the new path with a PathChallenge (docs/protocol.md 8.5) and answers
// there from then on. A session stays on its stream until it is lost; the next attempt starts
// on UDP again.
#include "nodelib/server_link_impl.h"

#include "nodelib/codes.h"
#include "proto/packet.h"

namespace kw::node {
using namespace serverlink;

std::optional<ServerLink::StreamTarget> ServerLink::streamTarget() const {
    if (m_config.stream)
        return StreamTarget{*m_config.stream,
                            m_config.streamTls.value_or(m_config.stream->port == 443)};
    return m_learnedStream;
}

std::string ServerLink::transportText() const {
    if (m_stream && m_streamUp) return m_stream->describe();
    return "UDP " + endpointText(m_server);
}

void ServerLink::learnStream(const proto::StreamEndpoint& offered) {
    auto hp = proto::parseHostPort(offered.endpoint, proto::kConfiguredAddress);
    if (!hp) {
        m_ctx.log().print(LogLevel::Debug,
                          "The server named a stream endpoint that is not "
                          "HOST:PORT; ignored.");
        return;
    }
    asio::error_code ec;
    const auto address = asio::ip::make_address(hp->host, ec);
    if (!ec && address.is_unspecified()) {
        // It listens on every address: the host this node reached it at will do.
        hp->host = m_config.addr.host;
        hp->ipv6Literal = m_config.addr.ipv6Literal;
    }
    m_learnedStream = StreamTarget{*hp, offered.tls};
    m_ctx.log().print(LogLevel::Debug, "The server also takes this node over %s at %s.",
                      offered.tls ? "TLS" : "TCP", hp->text().c_str());
}

bool ServerLink::streamFallbackDue() const {
    return m_state == State::Handshaking && !m_stream && !m_streamTried && !m_heardInAttempt &&
           streamTarget().has_value();
}

std::optional<TimePoint> ServerLink::streamMoveAt() const {
    if (m_state != State::LoggedIn || m_stream || m_streamTried || !m_unansweredSince ||
        !streamTarget())
        return std::nullopt;
    return *m_unansweredSince + kStreamMoveAfter;
}

void ServerLink::startStream(bool forSession, const std::string& why) {
    const auto target = streamTarget();
    if (!target) return;
    m_streamTried = true;
    m_streamForSession = forSession;
    m_ctx.log().print(LogLevel::Info, "%s; connecting over %s to %s.", why.c_str(),
                      target->tls ? "TLS" : "TCP", target->addr.text().c_str());
    asio::error_code ec;
    const auto literal = asio::ip::make_address(target->addr.host, ec);
    if (!ec) return connectStream(Endpoint(literal, target->addr.port), *target);
    const std::uint64_t generation = m_generation;
    const StreamTarget copy = *target;
    m_streamResolver.async_resolve(
        target->addr.host, std::to_string(target->addr.port),
        [this, generation, copy](const asio::error_code& error,
                                 const asio::ip::tcp::resolver::results_type& results) {
            if (generation != m_generation || m_stream) return;
            if (error || results.empty()) {
                m_streamFailure = "the stream host " + copy.addr.host + " cannot be resolved";
                m_ctx.log().print(LogLevel::Warning, "The stream host %s cannot be resolved.",
                                  copy.addr.host.c_str());
                return;
            }
            const auto ep = results.begin()->endpoint();
            connectStream(Endpoint(ep.address(), ep.port()), copy);
            m_ctx.deadlinesChanged();
        });
}

void ServerLink::connectStream(const Endpoint& to, const StreamTarget& target) {
    ServerStream::Callbacks callbacks;
    callbacks.connected = [this] {
        onStreamConnected(Clock::now());
        m_ctx.deadlinesChanged();
    };
    callbacks.frame = [this](proto::ByteView datagram) {
        onStreamFrame(datagram, Clock::now());
        m_ctx.deadlinesChanged();
    };
    callbacks.closed = [this](const std::string& why) {
        onStreamClosed(why, Clock::now());
        m_ctx.deadlinesChanged();
    };
    m_streamUp = false;
    m_stream = std::make_unique<ServerStream>(m_ctx.io(), to, target.tls, target.addr.host,
                                              std::move(callbacks));
    if (!m_stream->setupError().empty()) {
        m_streamFailure = m_stream->setupError();
        m_ctx.log().print(LogLevel::Error, "No stream to the server: %s.", m_streamFailure.c_str());
        m_stream.reset();
    }
}

void ServerLink::onStreamConnected(TimePoint now) {
    m_streamUp = true;
    if (m_streamForSession) {
        if (m_state != State::LoggedIn) return closeStream();
        m_ctx.log().print(LogLevel::Warning,
                          "The session with %s goes on over %s, since UDP to it no longer "
                          "answers.",
                          serverText().c_str(), m_stream->describe().c_str());
        m_server = m_stream->remote();
        // The server answers on the path it knows until this new one has answered its check.
        // The stream gets the whole answer bound of its own before the node fails over.
        sendPayload(proto::encodeEmpty(proto::MessageType::Keepalive), now);
        m_keepaliveSent = now;
        m_keepaliveUnanswered = now;
        return;
    }
    if (!attemptActive() || m_heardInAttempt) return closeStream(); // UDP answered meanwhile
    m_ctx.log().print(LogLevel::Info, "Logging in to %s over %s, since UDP to it got no answer.",
                      serverText().c_str(), m_stream->describe().c_str());
    m_server = m_stream->remote();
    startHandshake(now);
}

void ServerLink::onStreamFrame(proto::ByteView datagram, TimePoint now) {
    if (!m_stream) return;
    const Endpoint from = m_stream->remote();
    const auto type = proto::packetType(datagram);
    const auto index = proto::receiverIndex(datagram);
    if (!type) return;
    m_deliveringStream = true;
    switch (*type) {
    case proto::PacketType::CookieReply: onCookieReply(datagram, from, now); break;
    case proto::PacketType::ServerResponse:
        if (index && ownsIndex(*index)) onServerResponse(datagram, from, now);
        break;
    case proto::PacketType::Data:
        if (index && ownsIndex(*index)) onData(datagram, from, now);
        break;
    case proto::PacketType::SessionUnknown:
        if (index) onSessionUnknown(*index, from, now);
        break;
    default: break; // peers' packets never come this way
    }
    m_deliveringStream = false;
}

void ServerLink::onStreamClosed(const std::string& why, TimePoint now) {
    if (!m_stream) return;
    const bool wasUp = m_streamUp;
    const std::string what = m_stream->describe();
    m_streamFailure = what + ": " + why;
    m_stream.reset();
    m_streamUp = false;
    if (!wasUp) {
        m_ctx.log().print(LogLevel::Warning, "The stream to the server at %s failed: %s.",
                          what.c_str(), why.c_str());
        return;
    }
    if (m_state == State::LoggedIn) {
        sessionLost("The connection to the server over " + what + " ended: " + why + ".", now);
    } else if (attemptActive()) {
        failAttempt(kNetwork,
                    "The connection to the server " + serverText() + " over " + what +
                        " ended during the login: " + why + ".",
                    now);
    }
}

void ServerLink::closeStream() {
    m_stream.reset();
    m_streamUp = false;
    m_streamForSession = false;
}

void ServerLink::sendToServer(proto::ByteView datagram) {
    if (m_stream && m_streamUp) {
        m_stream->send(datagram);
        return;
    }
    m_ctx.sendTo(m_server, datagram);
}

} // namespace kw::node
