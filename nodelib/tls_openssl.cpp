// TLS on Linux: OpenSSL's libssl with memory BIOs. SSL_set1_host makes the certificate check
// include the name (X509_check_host, or X509_check_ip_asc for an address literal), which
// OpenSSL leaves off by default.
#include "nodelib/tls_session.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/ip/address.hpp>

namespace kw::node {
namespace {

// Reports the oldest queued error and drops the rest. The queue belongs to the thread, not the
// session, so leftovers would otherwise show up in the text of a later, unrelated failure.
std::string lastSslError() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "no detail";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// Owns both the context and the SSL object it is given. It does no network I/O: the caller feeds
// received ciphertext in and must collect takeOutgoing after start, feed and write. The first
// error is final, and feed and write fail from then on.
class OpensslSession final : public TlsSession {
public:
    OpensslSession(SSL_CTX* ctx, SSL* ssl) : m_ctx(ctx), m_ssl(ssl) {
        // An empty memory BIO made this way asks for a retry instead of reporting end of file,
        // which is why running out of input appears in step as SSL_ERROR_WANT_READ and not as a
        // closed connection.
        m_in = BIO_new(BIO_s_mem());
        m_out = BIO_new(BIO_s_mem());
        SSL_set_bio(m_ssl, m_in, m_out); // the session owns both BIOs from here
    }
    ~OpensslSession() override {
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
    }

    bool start() override {
        SSL_set_connect_state(m_ssl);
        return step();
    }

    bool feed(proto::ByteView ciphertext) override {
        if (!m_error.empty()) return false;
        // Writing zero bytes to a memory BIO does not return a positive count, so empty input
        // skips the call rather than count as a refusal.
        if (!ciphertext.empty() &&
            BIO_write(m_in, ciphertext.data(), static_cast<int>(ciphertext.size())) <= 0)
            return setError("the TLS input buffer refused data");
        return step();
    }

    bool write(proto::ByteView plaintext) override {
        if (!m_error.empty()) return false;
        m_pending.insert(m_pending.end(), plaintext.begin(), plaintext.end());
        return step();
    }

    proto::Bytes takeOutgoing() override {
        proto::Bytes out;
        char buf[4096];
        int n = 0;
        while ((n = BIO_read(m_out, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
        return out;
    }

    proto::Bytes takeIncoming() override { return std::exchange(m_incoming, {}); }
    bool established() const override { return m_established; }
    std::string error() const override { return m_error; }
    std::string version() const override {
        const char* v = SSL_get_version(m_ssl);
        std::string text = v ? v : "TLS";
        // Drops the four characters of the prefix: "TLSv1.3" becomes "TLS 1.3".
        if (text.rfind("TLSv", 0) == 0) text = "TLS " + text.substr(4);
        return text;
    }

private:
    bool setError(const std::string& why) {
        if (m_error.empty()) m_error = why;
        return false;
    }

    // Drives the handshake, then seals what waits and opens what arrived.
    bool step() {
        // Until the handshake is done, wanting more data is normal: step returns true, m_pending
        // keeps its plaintext, and the next feed tries again.
        if (!m_established) {
            const int r = SSL_do_handshake(m_ssl);
            if (r != 1) {
                const int e = SSL_get_error(m_ssl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
                // The verify result is looked at first because a rejected certificate also fails
                // the handshake, and its reason says more than the general error text.
                const long verify = SSL_get_verify_result(m_ssl);
                if (verify != X509_V_OK)
                    return setError(std::string("the relay's certificate is not accepted (") +
                                    X509_verify_cert_error_string(verify) + ")");
                return setError("the TLS handshake failed (" + lastSslError() + ")");
            }
            m_established = true;
        }
        while (!m_pending.empty()) {
            const int n = SSL_write(m_ssl, m_pending.data(), static_cast<int>(m_pending.size()));
            if (n <= 0) return setError("TLS could not seal data (" + lastSslError() + ")");
            m_pending.erase(m_pending.begin(), m_pending.begin() + n);
        }
        std::uint8_t buf[4096];
        // Reads until OpenSSL wants more input, since one feed can complete several records. A
        // record of 10000 plaintext bytes comes out as 4096, 4096 and 1808.
        for (;;) {
            const int n = SSL_read(m_ssl, buf, sizeof buf);
            if (n > 0) {
                m_incoming.insert(m_incoming.end(), buf, buf + n);
                continue;
            }
            const int e = SSL_get_error(m_ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
            if (e == SSL_ERROR_ZERO_RETURN) return setError("the relay closed the TLS session");
            return setError("TLS could not open a record (" + lastSslError() + ")");
        }
    }

    SSL_CTX* m_ctx;
    SSL* m_ssl;
    BIO* m_in = nullptr;
    BIO* m_out = nullptr;
    bool m_established = false;
    proto::Bytes m_pending;
    proto::Bytes m_incoming;
    std::string m_error;
};

} // namespace

// Each failure path sets why and frees what exists so far; on success the session takes over ctx
// and ssl.
std::unique_ptr<TlsSession> makeTlsSession(const TlsConfig& config, std::string& why) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        why = "TLS is not available (" + lastSslError() + ")";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // With no callback the library's own verdict stands: a bad chain or name makes
    // SSL_do_handshake fail, so m_established is not set for such a server.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A configured CA file replaces the system's trust store; the two are not combined.
    const bool loaded = config.caFile.empty()
                            ? SSL_CTX_set_default_verify_paths(ctx) == 1
                            : SSL_CTX_load_verify_locations(ctx, config.caFile.c_str(), nullptr) ==
                                  1;
    if (!loaded) {
        why = config.caFile.empty()
                  ? "the system's trust store cannot be read"
                  : "the CA file " + config.caFile + " cannot be read (" + lastSslError() + ")";
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL* ssl = SSL_new(ctx);
    if (!ssl) {
        why = "TLS is not available (" + lastSslError() + ")";
        SSL_CTX_free(ctx);
        return nullptr;
    }
    asio::error_code ec;
    asio::ip::make_address(config.host, ec);
    const bool literal = !ec;
    // RFC 6066 section 3: no SNI for an address literal.
    if (!literal) SSL_set_tlsext_host_name(ssl, config.host.c_str());
    if (SSL_set1_host(ssl, config.host.c_str()) != 1) {
        why = "the relay's name " + config.host + " cannot be checked in a certificate";
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return std::make_unique<OpensslSession>(ctx, ssl);
}

} // namespace kw::node
