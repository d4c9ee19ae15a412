// TLS to the server with OpenSSL (through Asio's wrapper), TLS 1.2 or 1.3.
#include "nodelib/stream_channel.h"

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include <openssl/ssl.h>

namespace kw::node {
namespace {

// Wraps an Asio TLS stream around the TCP socket it owns. The caller connects socket() first, then
// runs handshake, and only after that reads and writes application bytes.
class TlsChannel final : public StreamChannel {
public:
    TlsChannel(asio::io_context& io, const std::string& serverName)
        : m_context(asio::ssl::context::tls_client), m_stream(io, m_context) {
        asio::error_code ec;
        m_context.set_options(asio::ssl::context::default_workarounds |
                                  asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                                  asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                              ec);
        m_stream.set_verify_mode(asio::ssl::verify_none, ec);
        // RFC 6066 section 3: SNI carries a host name only, never a literal address.
        asio::ip::make_address(serverName, ec);
        // A set ec is the wanted case here: make_address fails on a DNS name, and that failure
        // marks serverName as fit for SNI. An address literal parses and is left out.
        if (ec && !serverName.empty())
            SSL_set_tlsext_host_name(m_stream.native_handle(), serverName.c_str());
    }

    asio::ip::tcp::socket& socket() override { return m_stream.next_layer(); }
    void handshake(std::function<void(const asio::error_code&)> done) override {
        m_stream.async_handshake(asio::ssl::stream_base::client, std::move(done));
    }
    void readSome(asio::mutable_buffer into, Done done) override {
        m_stream.async_read_some(into, std::move(done));
    }
    // Completes when the whole buffer is written or an error occurs; the bytes behind from must
    // stay valid until done runs.
    void writeAll(asio::const_buffer from, Done done) override {
        asio::async_write(m_stream, from, std::move(done));
    }

private:
    // Must stay declared before m_stream, which is constructed from it.
    asio::ssl::context m_context;
    asio::ssl::stream<asio::ip::tcp::socket> m_stream;
};

} // namespace

std::unique_ptr<StreamChannel> makeTlsChannel(asio::io_context& io, const std::string& serverName,
                                              std::string&) {
    return std::make_unique<TlsChannel>(io, serverName);
}

} // namespace kw::node
