#include "messages.h"

#include "wire.h"

#include <algorithm>

namespace kw::proto {

namespace {

constexpr std::size_t kMaxPadding = 0xffff;

// Encoder side: a writer that remembers whether a field broke its limit.
class Encoder {
public:
    explicit Encoder(MessageType type) { m_w.u8(static_cast<std::uint8_t>(type)); }
    void u8(std::uint8_t v) { m_w.u8(v); }
    void u32(std::uint32_t v) { m_w.u32(v); }
    void u64(std::uint64_t v) { m_w.u64(v); }
    void flag(bool v) { m_w.u8(v ? 1 : 0); }
    void raw(ByteView v) { m_w.raw(v); }
    void str(std::string_view s, std::size_t max) {
        if (s.size() > max)
            m_ok = false;
        m_w.str(s);
    }
    void list(const std::vector<std::string>& items, std::size_t maxItems, std::size_t max) {
        if (items.size() > maxItems) {
            m_ok = false;
            return;
        }
        m_w.u8(static_cast<std::uint8_t>(items.size()));
        for (const auto& s : items)
            str(s, max);
    }
    Bytes take() { return m_ok ? m_w.take() : Bytes{}; }

private:
    ByteWriter m_w;
    bool m_ok = true;
};

// Decoder side: checks the type byte first; done() demands that every byte was read.
class Decoder {
public:
    Decoder(ByteView payload, MessageType type) : m_r(payload) {
        std::uint8_t t = 0;
        m_typeOk = m_r.u8(t) && t == static_cast<std::uint8_t>(type);
    }
    bool flag(bool& v) {
        std::uint8_t b = 0;
        if (!m_r.u8(b))
            return false;
        if (b > 1) {
            m_bad = true; // one spelling per value
            return false;
        }
        v = b == 1;
        return true;
    }
    bool list(std::vector<std::string>& items, std::size_t maxItems, std::size_t max) {
        std::uint8_t n = 0;
        if (!m_r.u8(n))
            return false;
        if (n > maxItems) {
            m_bad = true;
            return false;
        }
        items.assign(n, {});
        for (auto& s : items)
            if (!m_r.str(s, max))
                return false;
        return true;
    }
    ByteReader& r() { return m_r; }
    bool done() const { return m_typeOk && !m_bad && m_r.atEnd(); }
    bool fieldsOk() const { return m_typeOk && !m_bad && m_r.ok(); }

private:
    ByteReader m_r;
    bool m_typeOk = false;
    bool m_bad = false;
};

// Ping and Pong: seq, then padding bytes up to the requested size. Their content is not
// looked at, so a sender may fill them with anything; only their count is the message.
Bytes encodeEcho(MessageType type, std::uint32_t seq, std::uint16_t padding) {
    Encoder e(type);
    e.u32(seq);
    Bytes out = e.take();
    out.resize(out.size() + padding, 0);
    return out;
}

bool decodeEcho(ByteView payload, MessageType type, std::uint32_t& seq, std::uint16_t& padding) {
    Decoder d(payload, type);
    std::uint32_t s = 0;
    d.r().u32(s);
    if (!d.fieldsOk())
        return false;
    const std::size_t rest = d.r().rest().size();
    if (rest > kMaxPadding)
        return false;
    seq = s;
    padding = static_cast<std::uint16_t>(rest);
    return true;
}

// CandidateOffer and PeerCandidates share one layout: introId, user, endpoints.
Bytes encodeCandidates(MessageType type, std::uint64_t introId, const std::string& user,
                       const std::vector<std::string>& endpoints) {
    Encoder e(type);
    e.u64(introId);
    e.str(user, kMaxName);
    e.list(endpoints, kMaxEndpoints, kMaxName);
    return e.take();
}

bool decodeCandidates(ByteView payload, MessageType type, std::uint64_t& introId,
                      std::string& user, std::vector<std::string>& endpoints) {
    Decoder d(payload, type);
    std::uint64_t id = 0;
    std::string u;
    std::vector<std::string> list;
    d.r().u64(id);
    d.r().str(u, kMaxName);
    d.list(list, kMaxEndpoints, kMaxName);
    if (!d.done())
        return false;
    introId = id;
    user = std::move(u);
    endpoints = std::move(list);
    return true;
}

} // namespace

Intro::~Intro() { secureWipe(pairKey.data(), pairKey.size()); }

std::optional<MessageType> messageType(ByteView payload) {
    if (payload.empty())
        return std::nullopt;
    switch (static_cast<MessageType>(payload[0])) {
    case MessageType::Keepalive:
    case MessageType::KeepaliveAck:
    case MessageType::PathChallenge:
    case MessageType::PathResponse:
    case MessageType::LoginStart:
    case MessageType::LoginChallenge:
    case MessageType::LoginProof:
    case MessageType::LoginResult:
    case MessageType::Logout:
    case MessageType::Replaced:
    case MessageType::Connect:
    case MessageType::Disconnect:
    case MessageType::Intro:
    case MessageType::PeerOffline:
    case MessageType::ConnectAck:
    case MessageType::IntroAck:
    case MessageType::CandidateOffer:
    case MessageType::PeerCandidates:
    case MessageType::CandidateAck:
    case MessageType::Ping:
    case MessageType::Pong:
    case MessageType::PeerKeepalive:
    case MessageType::Bye:
        return static_cast<MessageType>(payload[0]);
    }
    return std::nullopt;
}

// ---- encoders -----------------------------------------------------------------------------

Bytes encode(const LoginStart& m) {
    Encoder e(MessageType::LoginStart);
    e.str(m.object, kMaxName);
    e.flag(m.anonymous);
    e.str(m.scramClientFirst, kMaxScramText);
    e.str(m.user, kMaxName);
    e.list(m.localEndpoints, kMaxEndpoints, kMaxName);
    e.u64(m.nodeId);
    return e.take();
}

Bytes encode(const LoginChallenge& m) {
    Encoder e(MessageType::LoginChallenge);
    e.str(m.scramServerFirst, kMaxScramText);
    return e.take();
}

Bytes encode(const LoginProof& m) {
    Encoder e(MessageType::LoginProof);
    e.str(m.scramClientFinal, kMaxScramText);
    return e.take();
}

Bytes encode(const LoginResult& m) {
    Encoder e(MessageType::LoginResult);
    e.u8(m.code);
    e.str(m.scramServerFinal, kMaxScramText);
    e.str(m.redirectName, kMaxName);
    e.str(m.redirectAddr, kMaxName);
    e.str(m.observedEndpoint, kMaxName);
    return e.take();
}

Bytes encode(const Connect& m) {
    Encoder e(MessageType::Connect);
    e.str(m.user, kMaxName);
    e.flag(m.introduce);
    return e.take();
}

Bytes encode(const Disconnect& m) {
    Encoder e(MessageType::Disconnect);
    e.str(m.user, kMaxName);
    return e.take();
}

Bytes encode(const Intro& m) {
    Encoder e(MessageType::Intro);
    e.u64(m.introId);
    e.str(m.user, kMaxName);
    e.raw(m.pairKey);
    e.u8(static_cast<std::uint8_t>(m.role));
    e.list(m.endpoints, kMaxEndpoints, kMaxName);
    e.str(m.turnUser, kMaxName);
    e.str(m.turnPass, kMaxName);
    return e.take();
}

Bytes encode(const PeerOffline& m) {
    Encoder e(MessageType::PeerOffline);
    e.str(m.user, kMaxName);
    return e.take();
}

Bytes encode(const ConnectAck& m) {
    Encoder e(MessageType::ConnectAck);
    e.str(m.user, kMaxName);
    return e.take();
}

Bytes encode(const IntroAck& m) {
    Encoder e(MessageType::IntroAck);
    e.u64(m.introId);
    return e.take();
}

Bytes encode(const CandidateOffer& m) {
    return encodeCandidates(MessageType::CandidateOffer, m.introId, m.user, m.endpoints);
}

Bytes encode(const PeerCandidates& m) {
    return encodeCandidates(MessageType::PeerCandidates, m.introId, m.user, m.endpoints);
}

Bytes encode(const CandidateAck& m) {
    Encoder e(MessageType::CandidateAck);
    e.u64(m.introId);
    e.str(m.user, kMaxName);
    return e.take();
}

Bytes encode(const PathChallenge& m) {
    Encoder e(MessageType::PathChallenge);
    e.u64(m.token);
    return e.take();
}

Bytes encode(const PathResponse& m) {
    Encoder e(MessageType::PathResponse);
    e.u64(m.token);
    return e.take();
}

Bytes encode(const Ping& m) { return encodeEcho(MessageType::Ping, m.seq, m.padding); }
Bytes encode(const Pong& m) { return encodeEcho(MessageType::Pong, m.seq, m.padding); }

Bytes encodeEmpty(MessageType type) { return Bytes{static_cast<std::uint8_t>(type)}; }

// ---- decoders -----------------------------------------------------------------------------
// Each decoder fills a local copy and assigns it only when the whole message is valid, so a
// failed decode leaves the output as it was.

bool decode(ByteView payload, LoginStart& m) {
    Decoder d(payload, MessageType::LoginStart);
    LoginStart v;
    d.r().str(v.object, kMaxName);
    d.flag(v.anonymous);
    d.r().str(v.scramClientFirst, kMaxScramText);
    d.r().str(v.user, kMaxName);
    d.list(v.localEndpoints, kMaxEndpoints, kMaxName);
    d.r().u64(v.nodeId);
    if (!d.done())
        return false;
    m = std::move(v);
    return true;
}

bool decode(ByteView payload, LoginChallenge& m) {
    Decoder d(payload, MessageType::LoginChallenge);
    LoginChallenge v;
    d.r().str(v.scramServerFirst, kMaxScramText);
    if (!d.done())
        return false;
    m = std::move(v);
    return true;
}

bool decode(ByteView payload, LoginProof& m) {
    Decoder d(payload, MessageType::LoginProof);
    LoginProof v;
    d.r().str(v.scramClientFinal, kMaxScramText);
    if (!d.done())
        return false;
    m = std::move(v);
    return true;
}

bool decode(ByteView payload, LoginResult& m) {
    Decoder d(payload, MessageType::LoginResult);
    LoginResult v;
    d.r().u8(v.code);
    d.r().str(v.scramServerFinal, kMaxScramText);
    d.r().str(v.redirectName, kMaxName);
    d.r().str(v.redirectAddr, kMaxName);
    d.r().str(v.observedEndpoint, kMaxName);
    if (!d.done())
        return false;
    m = std::move(v);
    return true;
}

bool decode(ByteView payload, Connect& m) {
    Decoder d(payload, MessageType::Connect);
    Connect v;
    d.r().str(v.user, kMaxName);
    d.flag(v.introduce);
    if (!d.done())
        return false;
    m = std::move(v);
    return true;
}

bool decode(ByteView payload, Disconnect& m) {
    Decoder d(payload, MessageType::Disconnect);
    Disconnect v;
    d.r().str(v.user, kMaxName);
    if (!d.done())
        return false;
    m = std::move(v);
    return true;
}

bool decode(ByteView payload, Intro& m) {
    Decoder d(payload, MessageType::Intro);
    Intro v;
    std::uint8_t role = 0xff;
    d.r().u64(v.introId);
    d.r().str(v.user, kMaxName);
    d.r().raw(v.pairKey);
    d.r().u8(role);
    d.list(v.endpoints, kMaxEndpoints, kMaxName);
    d.r().str(v.turnUser, kMaxName);
    d.r().str(v.turnPass, kMaxName);
    if (!d.done() || role > static_cast<std::uint8_t>(IntroRole::Responder))
        return false;
    v.role = static_cast<IntroRole>(role);
    m.introId = v.introId;
    m.user = std::move(v.user);
    m.pairKey = v.pairKey;
    m.role = v.role;
    m.endpoints = std::move(v.endpoints);
    m.turnUser = std::move(v.turnUser);
    m.turnPass = std::move(v.turnPass);
    return true; // v's destructor wipes its copy of the key
}

bool decode(ByteView payload, PeerOffline& m) {
    Decoder d(payload, MessageType::PeerOffline);
    PeerOffline v;
    d.r().str(v.user, kMaxName);
    if (!d.done())
        return false;
    m = std::move(v);
    return true;
}

bool decode(ByteView payload, ConnectAck& m) {
    Decoder d(payload, MessageType::ConnectAck);
    ConnectAck v;
    d.r().str(v.user, kMaxName);
    if (!d.done())
        return false;
    m = std::move(v);
    return true;
}

bool decode(ByteView payload, IntroAck& m) {
    Decoder d(payload, MessageType::IntroAck);
    IntroAck v;
    d.r().u64(v.introId);
    if (!d.done())
        return false;
    m = v;
    return true;
}

bool decode(ByteView payload, CandidateOffer& m) {
    return decodeCandidates(payload, MessageType::CandidateOffer, m.introId, m.user, m.endpoints);
}

bool decode(ByteView payload, PeerCandidates& m) {
    return decodeCandidates(payload, MessageType::PeerCandidates, m.introId, m.user, m.endpoints);
}

bool decode(ByteView payload, CandidateAck& m) {
    Decoder d(payload, MessageType::CandidateAck);
    CandidateAck v;
    d.r().u64(v.introId);
    d.r().str(v.user, kMaxName);
    if (!d.done())
        return false;
    m = std::move(v);
    return true;
}

bool decode(ByteView payload, PathChallenge& m) {
    Decoder d(payload, MessageType::PathChallenge);
    PathChallenge v;
    d.r().u64(v.token);
    if (!d.done())
        return false;
    m = v;
    return true;
}

bool decode(ByteView payload, PathResponse& m) {
    Decoder d(payload, MessageType::PathResponse);
    PathResponse v;
    d.r().u64(v.token);
    if (!d.done())
        return false;
    m = v;
    return true;
}

bool decode(ByteView payload, Ping& m) {
    return decodeEcho(payload, MessageType::Ping, m.seq, m.padding);
}

bool decode(ByteView payload, Pong& m) {
    return decodeEcho(payload, MessageType::Pong, m.seq, m.padding);
}

bool decodeEmpty(ByteView payload, MessageType type) {
    return payload.size() == 1 && payload[0] == static_cast<std::uint8_t>(type);
}

} // namespace kw::proto
