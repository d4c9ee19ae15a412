// TURN over a stream (RFC 8656 section 3.1; RFC 8489 section 6.2.2): one TCP connection, with
// TLS on it or not, per allocation; the relay ties the allocation to the connection and deletes
// it when the connection ends. Messages follow each other with no framing of their own: a STUN
// message is its 20-byte header and the length it states, a ChannelData message its 4-byte
// header and its length rounded up to 4 (section 12.5).
#include "nodelib/turn_client_impl.h"

namespace kw::node {
namespace {

// The bytes of the message that starts bytes, once they are all there; 0 while more must come;
// nullopt when the stream holds neither STUN nor ChannelData.
std::optional<std::size_t> messageSize(proto::ByteView bytes) {
    if (bytes.size() < 4) return 0;
    const std::size_t length = (std::size_t{bytes[2]} << 8) | bytes[3];
    switch (bytes[0] >> 6) {
    case 0: return 20 + length;                          // STUN: the header, then the attributes
    case 1: return 4 + ((length + 3) & ~std::size_t{3}); // ChannelData, padded
    default: return std::nullopt;
    }
}

} // namespace

bool turn::takeStreamMessages(proto::Bytes& buffer, std::vector<proto::Bytes>& out) {
    std::size_t used = 0;
    bool framed = true;
    for (;;) {
        const auto size = messageSize(proto::ByteView(buffer).subspan(used));
        if (!size) {
            framed = false;
            break;
        }
        if (*size == 0 || buffer.size() - used < *size) break;
        out.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(used),
                         buffer.begin() + static_cast<std::ptrdiff_t>(used + *size));
        used += *size;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    return framed;
}

void TurnClient::Impl::transmit(proto::ByteView message) {
    if (!overStream()) {
        ctx.sendTo(config.server, message);
        return;
    }
    if (stream) stream->send(message);
}

bool TurnClient::Impl::openStream(TimePoint) {
    StreamSocket::Callbacks callbacks;
    callbacks.connected = [this](const std::string& how) {
        ctx.log().print(LogLevel::Debug, "TURN: connected to the relay %s over %s.",
                        serverText().c_str(), how.c_str());
    };
    callbacks.received = [this](proto::ByteView bytes) {
        onStreamBytes(bytes);
        ctx.deadlinesChanged();
    };
    callbacks.closed = [this](const std::string& reason) {
        fail(std::string("the TURN/") + relayTransportName(config.transport) +
             " connection to the relay " + serverText() + " failed: " + reason);
        ctx.deadlinesChanged();
    };
    stream = std::make_unique<StreamSocket>(ctx.io(), std::move(callbacks));
    std::optional<TlsConfig> tls;
    if (config.transport == RelayTransport::Tls)
        tls = TlsConfig{config.tlsName.empty() ? config.server.address().to_string()
                                               : config.tlsName,
                        config.caFile};
    std::string why;
    if (!stream->connect(config.server, tls, why)) {
        fail("the relay " + serverText() + " cannot be reached over TLS: " + why);
        return false;
    }
    return true;
}

void TurnClient::Impl::closeStream() {
    streamIn.clear();
    stream.reset();
}

void TurnClient::Impl::onStreamBytes(proto::ByteView bytes) {
    streamIn.insert(streamIn.end(), bytes.begin(), bytes.end());
    std::vector<proto::Bytes> messages;
    const bool framed = turn::takeStreamMessages(streamIn, messages);
    const TimePoint now = Clock::now();
    const StreamSocket* current = stream.get();
    for (const auto& message : messages) {
        // A message may end the allocation (and with it this connection).
        if (state == State::Idle || stream.get() != current) return;
        onMessage(message, now);
    }
    if (!framed && state != State::Idle && stream.get() == current)
        fail("the relay " + serverText() +
             " sent bytes on the stream that are neither STUN nor ChannelData");
}

} // namespace kw::node
