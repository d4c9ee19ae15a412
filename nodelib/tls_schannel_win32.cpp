// TLS on Windows: Schannel through SSPI over memory buffers (InitializeSecurityContext,
// EncryptMessage, DecryptMessage), the platform's own TLS. The server's certificate is checked
// by hand (SCH_CRED_MANUAL_CRED_VALIDATION) so that a CAFile can stand in for the system's
// roots: CertGetCertificateChain builds the chain, and CertVerifyCertificateChainPolicy with
// CERT_CHAIN_POLICY_SSL checks it and the name. With a CAFile the chain must end in one of its
// certificates, and only then is the "untrusted root" of the system's view of it set aside.
#define SECURITY_WIN32
#include "nodelib/tls_session.h"

#include <asio/ip/address.hpp> // winsock2.h before windows.h

#include <windows.h>

#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kw::node {
namespace {

constexpr DWORD kIgnoreUnknownCa = 0x00000100; // SECURITY_FLAG_IGNORE_UNKNOWN_CA (wininet.h)
constexpr DWORD kIgnoreName = 0x00001000;      // SECURITY_FLAG_IGNORE_CERT_CN_INVALID
// ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate each output token, so every token has to go
// through takeToken, which frees it. ISC_REQ_STREAM selects the stream-oriented behaviour that TLS
// uses.
constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_EXTENDED_ERROR;

// The text is always ten characters, "0x" and eight hex digits, so it fits the buffer with its
// terminator.
std::string statusText(SECURITY_STATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
    return text;
}

std::wstring widen(const std::string& s) {
    std::wstring out;
    // The cast keeps a byte above 127 from being sign-extended into a different wide character.
    for (char c : s) out.push_back(static_cast<unsigned char>(c)); // host names are ASCII
    return out;
}

// The certificates of a PEM file in a memory store; nullptr when none can be read.
HCERTSTORE readCaFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string pem = ss.str();
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store) return nullptr;
    // Counts the certificates really stored, so that a file that opens but yields none is treated
    // like one that cannot be read.
    int added = 0;
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    // Searching on from at + 1 finds the next block whether or not this one could be used; a block
    // that does not decode is skipped and the others still count.
    for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
        const std::size_t stop = pem.find(end, at);
        // A begin marker with no end marker after it stops the scan, and certificates added before
        // it are kept.
        if (stop == std::string::npos) break;
        const std::string block = pem.substr(at, stop + end.size() - at);
        DWORD size = 0;
        // The first call has no output buffer and only asks for the decoded size; the second one
        // fills der and sets size to the bytes written.
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                  CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
            continue;
        proto::Bytes der(size);
        if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                 CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) &&
            CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_ALWAYS, nullptr))
            ++added;
    }
    if (added == 0) {
        CertCloseStore(store, 0);
        return nullptr;
    }
    return store;
}

// The bytes of host when it is an IP literal, else empty.
proto::Bytes literalBytes(const std::string& host) {
    asio::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return {};
    // Gives 4 bytes for IPv4 and 16 for IPv6 in network order, the form an iPAddress entry has, so
    // the two can be compared byte by byte.
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        return proto::Bytes(b.begin(), b.end());
    }
    const auto b = address.to_v6().to_bytes();
    return proto::Bytes(b.begin(), b.end());
}

// RFC 6125 section 6.2 for an IP literal: an iPAddress subjectAltName of exactly those bytes.
// (The SSL chain policy matches DNS names; not every implementation of it matches addresses.)
bool certificateNamesAddress(PCCERT_CONTEXT cert, const proto::Bytes& ip) {
    PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                            cert->pCertInfo->rgExtension);
    if (!ext) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                             ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return false;
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
        // The length is compared before the bytes, so std::equal does not read past a shorter
        // entry, and an IPv4 address cannot match the start of an IPv6 one.
        found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == ip.size() &&
                std::equal(ip.begin(), ip.end(), e.IPAddress.pbData);
    }
    // CRYPT_DECODE_ALLOC_FLAG made the decoder allocate names, and LocalFree is its matching
    // release.
    LocalFree(names);
    return found;
}

// A TLS client session over memory buffers that does no network I/O. start produces the first
// token, feed drives the handshake and then decryption, and write queues plaintext that seal turns
// into records once the session is established. The caller must send what takeOutgoing returns
// after each of these. The first error is final for feed and write.
class SchannelSession final : public TlsSession {
public:
    // Takes ownership of the credential handle and of roots, and the destructor releases both. A
    // null roots means that the system's trust decides.
    SchannelSession(const TlsConfig& config, CredHandle cred, HCERTSTORE roots)
        : m_host(config.host), m_cred(cred), m_roots(roots) {}
    ~SchannelSession() override {
        // The context exists only after start has succeeded; before that there is nothing to
        // delete.
        if (m_haveContext) DeleteSecurityContext(&m_context);
        FreeCredentialsHandle(&m_cred);
        if (m_roots) CertCloseStore(m_roots, 0);
    }

    bool start() override {
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
        ULONG attributes = 0;
        // This first call passes no existing context and no input, and creates m_context. A client
        // hello always needs an answer, so SEC_I_CONTINUE_NEEDED is the only status that counts as
        // success.
        const SECURITY_STATUS status = InitializeSecurityContextA(
            &m_cred, nullptr, const_cast<SEC_CHAR*>(m_host.c_str()), kContextFlags, 0, 0, nullptr,
            0, &m_context, &outDesc, &attributes, nullptr);
        if (status != SEC_I_CONTINUE_NEEDED)
            return setError("Schannel would not start a TLS session (" + statusText(status) + ")");
        m_haveContext = true;
        takeToken(out);
        return true;
    }

    bool feed(proto::ByteView ciphertext) override {
        if (!m_error.empty()) return false;
        m_in.insert(m_in.end(), ciphertext.begin(), ciphertext.end());
        // m_established is tested again on the next line because handshake can set it. Application
        // data that arrived behind the last handshake message is then decrypted in this same call,
        // and seal sends the plaintext that was waiting.
        if (!m_established && !handshake()) return false;
        if (m_established && !decrypt()) return false;
        return seal();
    }

    bool write(proto::ByteView plaintext) override {
        if (!m_error.empty()) return false;
        m_pending.insert(m_pending.end(), plaintext.begin(), plaintext.end());
        return seal();
    }

    proto::Bytes takeOutgoing() override { return std::exchange(m_out, {}); }
    proto::Bytes takeIncoming() override { return std::exchange(m_incoming, {}); }
    bool established() const override { return m_established; }
    std::string error() const override { return m_error; }
    std::string version() const override {
        SecPkgContext_ConnectionInfo info{};
        if (QueryContextAttributesA(const_cast<CtxtHandle*>(&m_context),
                                    SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK)
            return "TLS";
        if (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) return "TLS 1.3";
        if (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) return "TLS 1.2";
        return "TLS";
    }

private:
    bool setError(const std::string& why) {
        if (m_error.empty()) m_error = why;
        return false;
    }

    // Copies a token to m_out and frees Schannel's buffer, also when the buffer is empty.
    void takeToken(SecBuffer& token) {
        if (token.pvBuffer && token.cbBuffer > 0) {
            const auto* p = static_cast<const std::uint8_t*>(token.pvBuffer);
            m_out.insert(m_out.end(), p, p + token.cbBuffer);
        }
        if (token.pvBuffer) FreeContextBuffer(token.pvBuffer);
    }

    // What of m_in the last call left unread (SECBUFFER_EXTRA) is kept, the rest dropped.
    void keepExtra(const SecBuffer& extra) {
        // The unread bytes are the tail of m_in, so only their count is needed: with 1200 bytes in
        // m_in and 200 extra, the first 1000 are erased. Without an extra buffer the whole input
        // was used.
        if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 &&
            extra.cbBuffer <= m_in.size())
            m_in.erase(m_in.begin(), m_in.end() - extra.cbBuffer);
        else
            m_in.clear();
    }

    bool handshake() {
        // Each pass consumes at least one message, and the loop goes on while unread bytes remain,
        // since one read from the network can hold several.
        while (!m_established && !m_in.empty()) {
            SecBuffer in[2] = {{static_cast<ULONG>(m_in.size()), SECBUFFER_TOKEN, m_in.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
            SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
            ULONG attributes = 0;
            const SECURITY_STATUS status = InitializeSecurityContextA(
                &m_cred, &m_context, const_cast<SEC_CHAR*>(m_host.c_str()), kContextFlags, 0, 0,
                &inDesc, 0, nullptr, &outDesc, &attributes, nullptr);
            // Nothing has been consumed in this case, so m_in stays whole and the next feed
            // appends to it.
            if (status == SEC_E_INCOMPLETE_MESSAGE) return true; // more of the record to come
            // Done before the status is judged, because with ISC_REQ_EXTENDED_ERROR a failed call
            // can also produce a token, an alert for the server.
            takeToken(out);
            if (status == SEC_E_OK) {
                keepExtra(in[1]);
                // The certificate check and the record sizes must come before m_established is
                // set. seal and decrypt do nothing until then, so no application data is sealed
                // for a server whose certificate was refused, and seal can rely on m_sizes.
                if (!checkCertificate()) return false;
                if (QueryContextAttributesA(&m_context, SECPKG_ATTR_STREAM_SIZES, &m_sizes) !=
                    SEC_E_OK)
                    return setError("Schannel gave no record sizes");
                m_established = true;
                return true;
            }
            if (status == SEC_I_CONTINUE_NEEDED) {
                keepExtra(in[1]);
                continue;
            }
            if (status == SEC_I_INCOMPLETE_CREDENTIALS)
                return setError("the relay asks for a client certificate, which this node has not");
            return setError("the TLS handshake failed (Schannel " + statusText(status) + ")");
        }
        return true;
    }

    // Schannel was told not to validate the certificate itself, so this is the only place where
    // the chain and the name are checked. It must release cert, chain and collection on the way to
    // its single verdict at the end.
    bool checkCertificate() {
        PCCERT_CONTEXT cert = nullptr;
        if (QueryContextAttributesA(&m_context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) !=
                SEC_E_OK ||
            !cert)
            return setError("the relay's certificate is not accepted (it sent none)");
        // This store holds the certificates that the server sent along. Together with the CAFile's
        // it only supplies candidates for building the chain; being found here makes a certificate
        // no more trusted.
        HCERTSTORE extra = cert->hCertStore;
        HCERTSTORE collection = nullptr;
        if (m_roots) {
            collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
            if (collection) {
                CertAddStoreToCollection(collection, cert->hCertStore, 0, 0);
                CertAddStoreToCollection(collection, m_roots, 0, 0);
                extra = collection;
            }
        }
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        const bool built = CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr,
                                                   &chain);
        bool ok = false;
        std::string why = "its chain cannot be built";
        if (built && chain) {
            // Trust from the chain's own status, not from the policy alone (not every
            // implementation of the SSL policy reports a chain that ends nowhere): without a
            // CAFile no error at all; with one, the chain ends in one of its CAs and its only
            // error is that the system does not know that root.
            DWORD ignore = 0;
            DWORD errors = chain->TrustStatus.dwErrorStatus;
            if (m_roots && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
                // Elements run from the server's certificate upwards, so the last one is where the
                // chain ends: with a server certificate, an intermediate and a root, cElement is 3
                // and element 2 is compared.
                const auto* simple = chain->rgpChain[0];
                PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
                PCCERT_CONTEXT ours = CertFindCertificateInStore(m_roots, X509_ASN_ENCODING, 0,
                                                                 CERT_FIND_EXISTING, root, nullptr);
                if (ours) {
                    CertFreeCertificateContext(ours);
                    // Only this one bit is cleared. An expired certificate, a bad signature or an
                    // incomplete chain leaves its own bit set, and the chain is still refused.
                    errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
                    ignore = kIgnoreUnknownCa;
                } else {
                    // Set even when the system trusts this root, so a configured CAFile narrows
                    // trust to its own certificates instead of adding to the system's.
                    errors |= CERT_TRUST_IS_UNTRUSTED_ROOT;
                }
            }
            const bool trusted = errors == CERT_TRUST_NO_ERROR;
            // An IP literal is checked here; the policy then checks the rest of the chain.
            const proto::Bytes literal = literalBytes(m_host);
            bool nameOk = true;
            if (!literal.empty()) {
                nameOk = certificateNamesAddress(cert, literal);
                // The address has been compared by certificateNamesAddress, so the policy is told
                // to skip its own name check. For a DNS name this flag stays off and the policy
                // compares the name.
                ignore |= kIgnoreName;
            }
            std::wstring name = widen(m_host);
            SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
            ssl.cbSize = sizeof ssl;
            ssl.dwAuthType = AUTHTYPE_SERVER;
            ssl.fdwChecks = ignore;
            ssl.pwszServerName = name.data();
            CERT_CHAIN_POLICY_PARA policy{};
            policy.cbSize = sizeof policy;
            policy.pvExtraPolicyPara = &ssl;
            CERT_CHAIN_POLICY_STATUS status{};
            status.cbSize = sizeof status;
            if (!trusted) {
                why = "unable to get local issuer certificate";
            } else if (!nameOk) {
                why = "hostname mismatch";
            } else if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy,
                                                        &status) &&
                       status.dwError == 0) {
                ok = true;
            } else {
                why = status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH) ? "hostname mismatch"
                      : status.dwError == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT)
                          ? "unable to get local issuer certificate"
                          : "chain policy error " + statusText(status.dwError);
            }
            CertFreeCertificateChain(chain);
        }
        // The chain is released by now, so the collection that helped to build it can go, followed
        // by the certificate. m_roots stays open until the destructor.
        if (collection) CertCloseStore(collection, 0);
        CertFreeCertificateContext(cert);
        // setError returns false, so a refusal both records the reason and becomes the result.
        return ok || setError("the relay's certificate is not accepted (" + why + ")");
    }

    // Opens the records in m_in one at a time. If m_in holds two and a half records, two passes
    // deliver plaintext and the third returns with the half record kept for the next feed.
    bool decrypt() {
        while (!m_in.empty()) {
            SecBuffer b[4] = {{static_cast<ULONG>(m_in.size()), SECBUFFER_DATA, m_in.data()},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
            const SECURITY_STATUS status = DecryptMessage(&m_context, &desc, 0, nullptr);
            if (status == SEC_E_INCOMPLETE_MESSAGE) return true;
            if (status == SEC_I_CONTEXT_EXPIRED)
                return setError("the relay closed the TLS session");
            if (status != SEC_E_OK)
                return setError("TLS could not open a record (Schannel " + statusText(status) +
                                ")");
            proto::Bytes rest;
            // DecryptMessage works in place and relabels the buffers, so they are told apart by
            // type and not by position. They point into m_in, which is why the rest is copied out
            // before m_in is replaced.
            for (const SecBuffer& buf : b) {
                const auto* p = static_cast<const std::uint8_t*>(buf.pvBuffer);
                if (buf.BufferType == SECBUFFER_DATA && p)
                    m_incoming.insert(m_incoming.end(), p, p + buf.cbBuffer);
                if (buf.BufferType == SECBUFFER_EXTRA && p) rest.assign(p, p + buf.cbBuffer);
            }
            m_in = std::move(rest);
        }
        return true;
    }

    // Turns all waiting plaintext into records once the handshake is done; before that it succeeds
    // and leaves m_pending alone. If cbMaximumMessage is 16384, 40000 pending bytes become records
    // of 16384, 16384 and 7232 bytes.
    bool seal() {
        if (!m_established) return true;
        while (!m_pending.empty()) {
            const std::size_t n = std::min<std::size_t>(m_pending.size(), m_sizes.cbMaximumMessage);
            // EncryptMessage encrypts in place and needs room around the data, so header, data and
            // trailer lie one after another in a single buffer.
            proto::Bytes record(m_sizes.cbHeader + n + m_sizes.cbTrailer);
            std::copy(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n),
                      record.begin() + m_sizes.cbHeader);
            SecBuffer b[4] = {{m_sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                              {static_cast<ULONG>(n), SECBUFFER_DATA,
                               record.data() + m_sizes.cbHeader},
                              {m_sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
                               record.data() + m_sizes.cbHeader + n},
                              {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
            const SECURITY_STATUS status = EncryptMessage(&m_context, 0, &desc, 0);
            if (status != SEC_E_OK)
                return setError("TLS could not seal data (Schannel " + statusText(status) + ")");
            // The sizes asked for are upper limits. EncryptMessage writes back the real ones, and
            // a shorter trailer must not leave stray bytes in the stream.
            record.resize(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
            m_out.insert(m_out.end(), record.begin(), record.end());
            // Removed only after the record is in m_out, so each byte is sealed once and in order.
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return true;
    }

    std::string m_host;
    CredHandle m_cred;
    HCERTSTORE m_roots;
    // Filled by the first call in start and valid only while m_haveContext is true.
    CtxtHandle m_context{};
    bool m_haveContext = false;
    bool m_established = false;
    SecPkgContext_StreamSizes m_sizes{};
    // m_in is ciphertext not yet consumed, m_out tokens and records to send, m_pending plaintext
    // not yet sealed, and m_incoming plaintext not yet collected.
    proto::Bytes m_in, m_out, m_pending, m_incoming;
    std::string m_error;
};

} // namespace

// Loads the CA file first, so a bad path fails before any credentials are acquired. roots is
// closed here if that later step fails, and otherwise belongs to the session.
std::unique_ptr<TlsSession> makeTlsSession(const TlsConfig& config, std::string& why) {
    HCERTSTORE roots = nullptr;
    if (!config.caFile.empty()) {
        roots = readCaFile(config.caFile);
        if (!roots) {
            why = "the CA file " + config.caFile + " cannot be read or holds no certificate";
            return nullptr;
        }
    }
    SCHANNEL_CRED schannel{};
    schannel.dwVersion = SCHANNEL_CRED_VERSION;
    // Only TLS 1.2 is offered. With TLS 1.3, DecryptMessage can return SEC_I_RENEGOTIATE for
    // messages after the handshake, and decrypt treats that status as an error.
    schannel.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // Manual validation turns off Schannel's own certificate check and makes checkCertificate
    // indispensable; the other flag keeps it from picking a client certificate by itself.
    schannel.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    CredHandle cred{};
    TimeStamp expiry{};
    const SECURITY_STATUS status = AcquireCredentialsHandleA(nullptr,
                                                             const_cast<SEC_CHAR*>(UNISP_NAME_A),
                                                             SECPKG_CRED_OUTBOUND, nullptr,
                                                             &schannel, nullptr, nullptr, &cred,
                                                             &expiry);
    if (status != SEC_E_OK) {
        if (roots) CertCloseStore(roots, 0);
        why = "Schannel is not available (" + statusText(status) + ")";
        return nullptr;
    }
    return std::make_unique<SchannelSession>(config, cred, roots);
}

} // namespace kw::node
