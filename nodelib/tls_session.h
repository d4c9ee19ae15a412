// A TLS client (TLS 1.2 or 1.3) over memory buffers: the caller moves the ciphertext between it
// and a socket, so one stream class serves OpenSSL (tls_openssl.cpp, Linux) and Schannel
// (tls_schannel_win32.cpp) alike, and the record layer never touches a socket of its own. The
// server's certificate is checked against the system's trust store, or against caFile where
// one is given, and it must name host (RFC 6125); a failed check ends the session.
#pragma once

#include "proto/crypto.h"

#include <memory>
#include <string>

namespace kw::node {

struct TlsConfig {
    std::string host;   // the name the certificate must carry: a DNS name or an IP literal
    std::string caFile; // PEM file of the CAs to trust; empty: the system's trust store
};

class TlsSession {
public:
    virtual ~TlsSession() = default;
    // Starts the handshake: its first flight waits in takeOutgoing().
    virtual bool start() = 0;
    // Ciphertext that came from the server. False when the session failed: error() says why.
    virtual bool feed(proto::ByteView ciphertext) = 0;
    // Plaintext for the server; sealed once the handshake is done (kept until then).
    virtual bool write(proto::ByteView plaintext) = 0;
    // Ciphertext to send, and plaintext that arrived, each emptied by the call.
    virtual proto::Bytes takeOutgoing() = 0;
    virtual proto::Bytes takeIncoming() = 0;
    virtual bool established() const = 0;
    // A sentence fragment: "the certificate is not trusted (self-signed certificate)".
    virtual std::string error() const = 0;
    // "TLS 1.3", once established.
    virtual std::string version() const = 0;
};

// nullptr with why set when this build has no TLS or the configuration cannot be used (an
// unreadable caFile).
std::unique_ptr<TlsSession> makeTlsSession(const TlsConfig& config, std::string& why);

} // namespace kw::node
