// Noise handshakes (revision 34) over P-256. The symmetric state below is Noise section 5.2
// verbatim; the patterns are in section 7.4 (NX) and 9.3 (NNpsk0). One addition to plain
// Noise: the clear prefix of each handshake message (type, reserved bytes, session indices and,
// for PeerInit, the introduction id) is mixed into h before the message's tokens, so that no
// byte of a handshake datagram can change without the final hash and keys changing too.
#include "handshake.h"

#include "packet.h"
#include "wire.h"

#include <algorithm>

namespace kw::proto {

namespace {

constexpr std::string_view kNxName = "Noise_NX_P256_AESGCM_SHA256";
constexpr std::string_view kNnPsk0Name = "Noise_NNpsk0_P256_AESGCM_SHA256";
constexpr std::size_t kPointSize = sizeof(EcPublic);

// Offsets of the fields after the clear prefix.
constexpr std::size_t kInitPrefix = 8;      // type(1) 0(3) sender(4)
constexpr std::size_t kResponsePrefix = 12; // type(1) 0(3) sender(4) receiver(4)
constexpr std::size_t kPeerInitPrefix = 16; // type(1) 0(3) sender(4) intro_id(8)

class SymmetricState {
public:
    SymmetricState(std::string_view protocolName, const HandshakeProbe* probe) : m_probe(probe) {
        // InitializeSymmetric: a name of at most HASHLEN bytes is zero-padded, a longer one
        // hashed. Both names used here fit in 32 bytes.
        if (protocolName.size() <= m_h.size())
            std::copy(protocolName.begin(), protocolName.end(), m_h.begin());
        else
            m_h = sha256(view(protocolName));
        m_ck = m_h;
        report("InitializeSymmetric");
    }
    // Continues a state kept between two messages.
    SymmetricState(const Digest& h, const Digest& ck, const HandshakeProbe* probe)
        : m_h(h), m_ck(ck), m_probe(probe) {}
    ~SymmetricState() {
        secureWipe(m_ck.data(), m_ck.size());
        secureWipe(m_k.data(), m_k.size());
    }
    SymmetricState(const SymmetricState&) = delete;
    SymmetricState& operator=(const SymmetricState&) = delete;

    void mixHash(ByteView data) {
        hash(data);
        report("MixHash");
    }

    void mixKey(ByteView ikm) {
        std::array<Digest, 2> out{};
        hkdf(m_ck, ikm, out);
        setKeys(out[0], out[1]);
        secureWipe(out.data(), sizeof out);
        report("MixKey");
    }

    // Noise section 5.2 MixKeyAndHash, the psk modifier's three-output HKDF.
    void mixKeyAndHash(ByteView ikm) {
        std::array<Digest, 3> out{};
        hkdf(m_ck, ikm, out);
        hash(out[1]);
        setKeys(out[0], out[2]);
        secureWipe(out.data(), sizeof out);
        report("MixKeyAndHash");
    }

    bool encryptAndHash(ByteView plain, Bytes& out) {
        const std::size_t start = out.size();
        if (m_hasKey) {
            if (!aesGcmSeal(m_k, m_n, m_h, plain, out)) return false;
            ++m_n;
        } else {
            out.insert(out.end(), plain.begin(), plain.end());
        }
        hash(ByteView(out).subspan(start));
        report("EncryptAndHash");
        return true;
    }

    bool decryptAndHash(ByteView sealed, Bytes& plain) {
        if (m_hasKey) {
            if (!aesGcmOpen(m_k, m_n, m_h, sealed, plain)) return false;
            ++m_n;
        } else {
            plain.assign(sealed.begin(), sealed.end());
        }
        hash(sealed);
        report("DecryptAndHash");
        return true;
    }

    bool mixDh(const EcKeyPair& own, const EcPublic& peer) {
        Digest shared{};
        if (!ecdh(own, peer, shared)) return false;
        mixKey(shared);
        secureWipe(shared.data(), shared.size());
        return true;
    }

    // Split: the initiator sends with the first key; the responder with the second.
    void split(bool initiator, HandshakeResult& r) {
        auto [k1, k2] = hkdf2(m_ck, {});
        r.sendKey = initiator ? k1 : k2;
        r.recvKey = initiator ? k2 : k1;
        r.hash = m_h;
        secureWipe(k1.data(), k1.size());
        secureWipe(k2.data(), k2.size());
    }

    const Digest& h() const { return m_h; }
    const Digest& ck() const { return m_ck; }

private:
    void hash(ByteView data) { m_h = sha256(m_h, data); }
    void setKeys(const Digest& ck, const Digest& k) {
        m_ck = ck;
        m_k = k;
        m_hasKey = true;
        m_n = 0;
    }
    void report(std::string_view operation) const {
        if (m_probe && m_probe->onStep) m_probe->onStep(operation, m_h, m_ck);
    }

    Digest m_h{};
    Digest m_ck{};
    AeadKey m_k{};
    bool m_hasKey = false;
    std::uint64_t m_n = 0;
    const HandshakeProbe* m_probe = nullptr;
};

// A fresh ephemeral key pair, or the one a test vector fixes.
bool makeEphemeral(EcKeyPair& e, const HandshakeProbe* probe) {
    if (!probe || !probe->ephemeral) return ecGenerate(e);
    e.priv = probe->ephemeral->priv;
    return ecDerivePublic(e);
}

EcPublic pointAt(ByteView d, std::size_t at) {
    ByteReader r(d.subspan(at));
    EcPublic p{};
    r.raw(p);
    return p;
}

void writePrefix(ByteWriter& w, PacketType type, std::uint32_t sender) {
    w.u8(static_cast<std::uint8_t>(type));
    w.raw(std::array<std::uint8_t, 3>{});
    w.u32(sender);
}

Bytes introPrologue(std::uint64_t introId) {
    ByteWriter w;
    w.u64(introId);
    return w.take();
}

bool isZero(const Cookie& c) {
    return std::all_of(c.begin(), c.end(), [](std::uint8_t b) { return b == 0; });
}

// NX message 1 as both ends hash it: prologue (empty), the clear prefix, e, empty payload.
void hashServerInit(SymmetricState& s, std::uint32_t sender, const EcPublic& e) {
    s.mixHash({});
    ByteWriter prefix;
    writePrefix(prefix, PacketType::ServerInit, sender);
    s.mixHash(prefix.bytes());
    s.mixHash(e);
    Bytes none;
    s.encryptAndHash({}, none); // no key yet: MixHash of the empty payload
}

Bytes buildServerInit(std::uint32_t sender, const EcPublic& e, const Cookie& cookie) {
    ByteWriter w;
    writePrefix(w, PacketType::ServerInit, sender);
    w.raw(e);
    w.raw(cookie);
    return w.take();
}

} // namespace

HandshakeResult::~HandshakeResult() {
    secureWipe(sendKey.data(), sendKey.size());
    secureWipe(recvKey.data(), recvKey.size());
}

// ---- server handshake, node side --------------------------------------------------------------

bool ServerHandshakeInitiator::start(std::uint32_t localIndex, Bytes& datagram,
                                     const HandshakeProbe* probe) {
    if (!makeEphemeral(m_e, probe)) return false;
    m_localIndex = localIndex;
    SymmetricState s(kNxName, probe);
    hashServerInit(s, localIndex, m_e.pub);
    m_h = s.h();
    m_ck = s.ck();
    datagram = buildServerInit(localIndex, m_e.pub, Cookie{});
    return true;
}

bool ServerHandshakeInitiator::withCookie(const Cookie& cookie, Bytes& datagram) {
    if (m_e.pub[0] != 0x04) // start() has not run
        return false;
    // The cookie is outside the transcript (like WireGuard's mac2), so h stays as it is.
    datagram = buildServerInit(m_localIndex, m_e.pub, cookie);
    return true;
}

std::optional<Cookie> ServerHandshakeInitiator::parseCookieReply(ByteView datagram,
                                                                 std::uint32_t localIndex) {
    if (packetType(datagram) != PacketType::CookieReply || u32At(datagram, 4) != localIndex)
        return std::nullopt;
    ByteReader r(datagram.subspan(8));
    Cookie c{};
    r.raw(c);
    if (isZero(c)) // all zero means "no cookie"; echoing it would only loop
        return std::nullopt;
    return c;
}

std::optional<HandshakeResult> ServerHandshakeInitiator::finish(ByteView datagram,
                                                                EcPublic& serverStatic,
                                                                const HandshakeProbe* probe) {
    if (m_e.pub[0] != 0x04 || packetType(datagram) != PacketType::ServerResponse ||
        u32At(datagram, 8) != m_localIndex)
        return std::nullopt;
    // Work on a copy so that a forged response leaves the state ready for the genuine one.
    SymmetricState s(m_h, m_ck, probe);
    s.mixHash(datagram.first(kResponsePrefix));
    std::size_t at = kResponsePrefix;
    const EcPublic re = pointAt(datagram, at);
    at += kPointSize;
    s.mixHash(re);
    if (!s.mixDh(m_e, re)) // ee; ecdh refuses a point off the curve
        return std::nullopt;
    Bytes sPlain;
    if (!s.decryptAndHash(datagram.subspan(at, kPointSize + kAeadTagSize), sPlain) ||
        sPlain.size() != kPointSize)
        return std::nullopt;
    at += kPointSize + kAeadTagSize;
    EcPublic rs{};
    std::copy(sPlain.begin(), sPlain.end(), rs.begin());
    if (!s.mixDh(m_e, rs)) // es: proves the server holds the private half of rs
        return std::nullopt;
    Bytes payload;
    if (!s.decryptAndHash(datagram.subspan(at, kAeadTagSize), payload) || !payload.empty())
        return std::nullopt;
    HandshakeResult r;
    s.split(true, r);
    r.remoteIndex = u32At(datagram, 4);
    serverStatic = rs;
    return r;
}

// ---- server handshake, server side ------------------------------------------------------------

std::optional<ServerInitInfo> parseServerInit(ByteView datagram) {
    if (packetType(datagram) != PacketType::ServerInit) return std::nullopt;
    ServerInitInfo info;
    info.senderIndex = u32At(datagram, 4);
    info.ephemeral = pointAt(datagram, kInitPrefix);
    if (info.ephemeral[0] != 0x04) return std::nullopt;
    ByteReader r(datagram.subspan(kInitPrefix + kPointSize));
    r.raw(info.cookie);
    return info;
}

std::optional<HandshakeResult> respondServerInit(const EcKeyPair& serverStatic,
                                                 const ServerInitInfo& init,
                                                 std::uint32_t localIndex, Bytes& datagram,
                                                 const HandshakeProbe* probe) {
    // es first: it checks the node's point on the curve before any key of ours is made, so an
    // invalid point costs no key generation. Its result is mixed in at its place below.
    Digest es{};
    if (!ecdh(serverStatic, init.ephemeral, es)) return std::nullopt;
    SymmetricState s(kNxName, probe);
    hashServerInit(s, init.senderIndex, init.ephemeral);
    EcKeyPair e;
    if (!makeEphemeral(e, probe)) {
        secureWipe(es.data(), es.size());
        return std::nullopt;
    }
    ByteWriter w;
    writePrefix(w, PacketType::ServerResponse, localIndex);
    w.u32(init.senderIndex);
    Bytes out = w.take();
    s.mixHash(out);
    out.insert(out.end(), e.pub.begin(), e.pub.end());
    s.mixHash(e.pub);
    const bool keyed = s.mixDh(e, init.ephemeral) &&
                       s.encryptAndHash(serverStatic.pub, out); // ee, s
    if (keyed) s.mixKey(es);
    secureWipe(es.data(), es.size());
    if (!keyed) return std::nullopt;
    if (!s.encryptAndHash({}, out)) return std::nullopt;
    HandshakeResult r;
    s.split(false, r);
    r.remoteIndex = init.senderIndex;
    datagram = std::move(out);
    return r;
}

Bytes buildCookieReply(std::uint32_t receiverIndex, const Cookie& cookie) {
    ByteWriter w;
    writePrefix(w, PacketType::CookieReply, receiverIndex);
    w.raw(cookie);
    return w.take();
}

// ---- peer handshake ---------------------------------------------------------------------------

namespace {

// NNpsk0 message 1 up to its payload: prologue (intro id), clear prefix, psk, e.
void hashPeerInitHead(SymmetricState& s, ByteView prefix, std::uint64_t introId, const Digest& psk,
                      const EcPublic& e) {
    s.mixHash(introPrologue(introId));
    s.mixHash(prefix);
    s.mixKeyAndHash(psk);
    s.mixHash(e);
    s.mixKey(e); // psk handshakes mix every e into the key too (Noise section 9.2)
}

} // namespace

bool PeerHandshakeInitiator::start(const Digest& pairKey, std::uint64_t introId,
                                   std::uint32_t localIndex, Bytes& datagram,
                                   const HandshakeProbe* probe) {
    if (!makeEphemeral(m_e, probe)) return false;
    m_psk = pairKey;
    m_localIndex = localIndex;
    ByteWriter w;
    writePrefix(w, PacketType::PeerInit, localIndex);
    w.u64(introId);
    Bytes out = w.take();
    SymmetricState s(kNnPsk0Name, probe);
    hashPeerInitHead(s, out, introId, m_psk, m_e.pub);
    out.insert(out.end(), m_e.pub.begin(), m_e.pub.end());
    if (!s.encryptAndHash({}, out)) return false;
    m_h = s.h();
    m_ck = s.ck();
    m_datagram = std::move(out);
    datagram = m_datagram;
    return true;
}

std::optional<HandshakeResult> PeerHandshakeInitiator::finish(ByteView datagram,
                                                              const HandshakeProbe* probe) {
    if (m_datagram.empty() || packetType(datagram) != PacketType::PeerResponse ||
        u32At(datagram, 8) != m_localIndex)
        return std::nullopt;
    SymmetricState s(m_h, m_ck, probe);
    s.mixHash(datagram.first(kResponsePrefix));
    const EcPublic re = pointAt(datagram, kResponsePrefix);
    s.mixHash(re);
    s.mixKey(re);
    if (!s.mixDh(m_e, re)) // ee
        return std::nullopt;
    Bytes payload;
    if (!s.decryptAndHash(datagram.subspan(kResponsePrefix + kPointSize), payload) ||
        !payload.empty())
        return std::nullopt;
    HandshakeResult r;
    s.split(true, r);
    r.remoteIndex = u32At(datagram, 4);
    return r;
}

std::optional<PeerInitInfo> parsePeerInit(ByteView datagram) {
    if (packetType(datagram) != PacketType::PeerInit) return std::nullopt;
    ByteReader r(datagram.subspan(4));
    PeerInitInfo info;
    r.u32(info.senderIndex);
    r.u64(info.introId);
    if (!r.ok()) return std::nullopt;
    return info;
}

std::optional<HandshakeResult> respondPeerInit(const Digest& pairKey, ByteView datagram,
                                               std::uint32_t localIndex, Bytes& response,
                                               const HandshakeProbe* probe) {
    const auto info = parsePeerInit(datagram);
    if (!info) return std::nullopt;
    SymmetricState s(kNnPsk0Name, probe);
    const EcPublic ie = pointAt(datagram, kPeerInitPrefix);
    hashPeerInitHead(s, datagram.first(kPeerInitPrefix), info->introId, pairKey, ie);
    Bytes payload;
    // The tag proves the sender knows the pair key; nothing else is done before it verifies.
    if (!s.decryptAndHash(datagram.subspan(kPeerInitPrefix + kPointSize), payload) ||
        !payload.empty())
        return std::nullopt;
    EcKeyPair e;
    if (!makeEphemeral(e, probe)) return std::nullopt;
    ByteWriter w;
    writePrefix(w, PacketType::PeerResponse, localIndex);
    w.u32(info->senderIndex);
    Bytes out = w.take();
    s.mixHash(out);
    out.insert(out.end(), e.pub.begin(), e.pub.end());
    s.mixHash(e.pub);
    s.mixKey(e.pub);
    if (!s.mixDh(e, ie)) // ee; the initiator's ephemeral is checked on the curve here
        return std::nullopt;
    if (!s.encryptAndHash({}, out)) return std::nullopt;
    HandshakeResult r;
    s.split(false, r);
    r.remoteIndex = info->senderIndex;
    response = std::move(out);
    return r;
}

// ---- cookies ----------------------------------------------------------------------------------

CookieJar::CookieJar(std::int64_t rotationSeconds)
    : m_period(rotationSeconds > 0 ? rotationSeconds : kCookieRotationSeconds) {}

void CookieJar::rotate(std::int64_t nowSeconds) {
    // m_epoch == -1 means "no secret yet"; times before zero count as period 0.
    const std::int64_t epoch = nowSeconds > 0 ? nowSeconds / m_period : 0;
    if (m_epoch >= 0 && epoch <= m_epoch)
        return; // same period, or a clock that went back: keep the secrets
    if (m_epoch >= 0 && epoch == m_epoch + 1) {
        m_previous = m_current;
    } else {
        // First use, or more than one period passed: no earlier cookie may pass.
        randomBytes(m_previous);
    }
    randomBytes(m_current);
    m_epoch = epoch;
}

Cookie CookieJar::make(std::string_view address, std::int64_t nowSeconds) {
    rotate(nowSeconds);
    const Digest mac = hmacSha256(m_current, view(address));
    Cookie c{};
    std::copy_n(mac.begin(), c.size(), c.begin());
    return c;
}

bool CookieJar::check(std::string_view address, const Cookie& cookie, std::int64_t nowSeconds) {
    rotate(nowSeconds);
    if (isZero(cookie)) return false;
    const Digest now = hmacSha256(m_current, view(address));
    const Digest before = hmacSha256(m_previous, view(address));
    const bool a = constantTimeEqual(cookie, ByteView(now).first(kCookieSize));
    const bool b = constantTimeEqual(cookie, ByteView(before).first(kCookieSize));
    return a || b;
}

} // namespace kw::proto
