// One TCP or TLS connection from the node to its server (kwserver --listen-stream), for one
// login attempt or session: the same datagrams as over UDP, one per u16-length frame
// (proto/stream_frame.h). It connects, writes frames in order with at most kStreamSendBuffer
// bytes waiting, reads frames and hands each on; it never calls back after it is destroyed.
// Internal to the node library, on the I/O thread.
#pragma once

#include "nodelib/net.h"
#include "proto/endpoint.h"

#include <functional>
#include <memory>
#include <string>

namespace kw::node {

inline constexpr std::size_t kStreamSendBuffer = 64 * 1024;

class ServerStream {
public:
    struct Callbacks {
        std::function<void()> connected;
        std::function<void(proto::ByteView datagram)> frame;
        // Once, when the connection fails or ends; the text says why, for a log line.
        std::function<void(const std::string& why)> closed;
    };

    // hostName: the server's name as configured, for TLS's SNI.
    ServerStream(asio::io_context& io, const Endpoint& to, bool tls, const std::string& hostName,
                 Callbacks callbacks);
    // Frames still queued are written before the socket closes, without calling back.
    ~ServerStream();
    ServerStream(const ServerStream&) = delete;
    ServerStream& operator=(const ServerStream&) = delete;

    // Why the connection cannot even be tried (no TLS in this build); empty when it runs.
    const std::string& setupError() const { return m_error; }
    bool connected() const;
    // Queues a datagram; false (and nothing queued) before the connection is up or after it
    // ended, or when the send buffer is full, which ends the connection.
    bool send(proto::ByteView datagram);
    // "TCP 10.0.0.1:443" or "TLS 10.0.0.1:443".
    std::string describe() const;
    const Endpoint& remote() const { return m_remote; }

private:
    class Impl;
    std::shared_ptr<Impl> m_impl;
    Endpoint m_remote;
    bool m_tls;
    std::string m_error;
};

} // namespace kw::node
