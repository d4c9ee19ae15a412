// A byte stream to the server, plain TCP or TLS on TCP: the layer under ServerStream that
// differs by platform. TLS is OpenSSL on Linux (stream_tls_posix.cpp); the Windows build has
// no TLS of its own yet (stream_tls_win32.cpp says so), only plain TCP.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kw::node {

class StreamChannel {
public:
    using Done = std::function<void(const asio::error_code&, std::size_t)>;
    virtual ~StreamChannel() = default;
    virtual asio::ip::tcp::socket& socket() = 0;
    // After the TCP connect: the TLS handshake, or nothing for plain TCP.
    virtual void handshake(std::function<void(const asio::error_code&)> done) = 0;
    virtual void readSome(asio::mutable_buffer into, Done done) = 0;
    virtual void writeAll(asio::const_buffer from, Done done) = 0;
};

std::unique_ptr<StreamChannel> makeTcpChannel(asio::io_context& io);
// serverName goes into SNI when it is a DNS name. Null with error where TLS is not built in.
// The certificate is not verified: the Noise handshake inside proves the server's key
// (docs/protocol.md 3.2, and ServerCfg Key pins it), and TLS only carries the stream through
// networks that let nothing else out.
std::unique_ptr<StreamChannel> makeTlsChannel(asio::io_context& io, const std::string& serverName,
                                              std::string& error);

} // namespace kw::node
