/*
 * Turns message structs into payload bytes and back. A public encode() passes its struct to
 * encodeFields, which runs the message's field list over a Writer; decode() goes through
 * decodeFields, which runs the same list over a Reader. Neither archive stops the list at a bad
 * field: each one latches the failure, and the outcome is read once at the end, from take() or
 * done(). Messages that are only a type byte bypass the archives through encodeEmpty and
 * decodeEmpty, and messageType() lets a receiver pick the decoder from the first byte.
 */
#include "messages.h"

#include "wire.h"

#include <concepts>
#include <type_traits>

namespace kw::proto {

namespace {

// The largest count that fits the uint16_t padding field. Without this bound a rest of 65536 bytes
// would be cast to 0.
constexpr std::size_t kMaxPadding = 0xffff;

// Each message's fields are listed once, in its fields() below, as calls on an archive: Writer
// runs the list to encode, Reader runs the same list to decode.

// Encoder side: a writer that remembers whether a field broke its limit.
class Writer {
public:
    void type(MessageType t) { m_w.u8(static_cast<std::uint8_t>(t)); }
    void u8(std::uint8_t v) { m_w.u8(v); }
    void u32(std::uint32_t v) { m_w.u32(v); }
    void u64(std::uint64_t v) { m_w.u64(v); }
    void flag(bool v) { m_w.u8(v ? 1 : 0); }
    void role(IntroRole v) { m_w.u8(static_cast<std::uint8_t>(v)); }
    void nat(const NatBehaviour& v) {
        m_w.u8(static_cast<std::uint8_t>(v.mapping));
        m_w.u8(static_cast<std::uint8_t>(v.filtering));
    }
    void key(const Digest& v) { m_w.raw(v); }
    // An overlong string is still appended, but m_ok stays false from then on and take() drops the
    // whole buffer, so the caller never sees a partly valid message.
    void str(const std::string& s, std::size_t max) {
        if (s.size() > max) m_ok = false;
        m_w.str(s);
    }
    // The count goes out as one byte, so the limit is tested before the cast: 256 items would
    // otherwise be written as a count of 0. Each item has its own limit, applied by str().
    void list(const std::vector<std::string>& items) {
        if (items.size() > kMaxEndpoints) {
            m_ok = false;
            return;
        }
        m_w.u8(static_cast<std::uint8_t>(items.size()));
        for (const auto& s : items) str(s, kMaxName);
    }
    // Same scheme as list(): a one-byte count behind a limit test, then name, address and key of
    // each member in the order Reader::members takes them.
    void members(const std::vector<ListedMember>& items) {
        if (items.size() > kMaxListedMembers) {
            m_ok = false;
            return;
        }
        m_w.u8(static_cast<std::uint8_t>(items.size()));
        for (const auto& m : items) {
            str(m.name, kMaxMemberName);
            str(m.address, kMaxMemberAddress);
            key(m.key);
        }
    }
    // Ping and Pong: that many bytes to the end of the message. Their content is not looked
    // at, so a sender may fill them with anything; only their count is the message.
    void padding(std::uint16_t count) { m_w.raw(Bytes(count, 0)); }
    // Empty Bytes is the failure signal. It cannot be mistaken for a message, since a real one has
    // at least its type byte.
    Bytes take() { return m_ok ? m_w.take() : Bytes{}; }

private:
    ByteWriter m_w;
    bool m_ok = true;
};

// Decoder side: done() demands the expected type byte, every byte read, and every value one of
// those allowed.
class Reader {
public:
    explicit Reader(ByteView payload) : m_r(payload) {}
    // A wrong type does not end the field list; the later reads still run on bytes of another
    // layout, and done() rejects the result through m_typeOk.
    void type(MessageType t) {
        std::uint8_t b = 0;
        m_typeOk = m_r.u8(b) && b == static_cast<std::uint8_t>(t);
    }
    // The plain reads here drop the result of m_r, so a short read can reach done() only through
    // m_r.atEnd().
    void u8(std::uint8_t& v) { m_r.u8(v); }
    void u32(std::uint32_t& v) { m_r.u32(v); }
    void u64(std::uint64_t& v) { m_r.u64(v); }
    void flag(bool& v) {
        std::uint8_t b = 0;
        if (m_r.u8(b)) check(b <= 1); // one spelling per value
        v = b == 1;
    }
    // The bound is the highest enumerator, so a role added after Responder must also be raised
    // here or decoding refuses it. An out-of-range byte is still cast into v, but check() has by
    // then marked the message bad and decodeFields discards it.
    void role(IntroRole& v) {
        std::uint8_t b = 0;
        if (m_r.u8(b)) check(b <= static_cast<std::uint8_t>(IntroRole::Responder));
        v = static_cast<IntroRole>(b);
    }
    // Both bounds name the last enumerator of their enum and have to move when one is added. A
    // mapping byte of 4, for example, fails the message, as EndpointDependent is 3.
    void nat(NatBehaviour& v) {
        std::uint8_t m = 0, f = 0;
        if (m_r.u8(m)) check(m <= static_cast<std::uint8_t>(NatMapping::EndpointDependent));
        if (m_r.u8(f)) check(f <= static_cast<std::uint8_t>(NatFiltering::AddressAndPortDependent));
        v.mapping = static_cast<NatMapping>(m);
        v.filtering = static_cast<NatFiltering>(f);
    }
    void key(Digest& v) { m_r.raw(v); }
    void str(std::string& s, std::size_t max) { m_r.str(s, max); }
    // The count is checked before assign(), so a count byte of 255 marks the message bad without
    // allocating 255 strings. An accepted count replaces whatever items held.
    void list(std::vector<std::string>& items) {
        std::uint8_t n = 0;
        if (!m_r.u8(n) || !check(n <= kMaxEndpoints)) return;
        items.assign(n, {});
        for (auto& s : items) m_r.str(s, kMaxName);
    }
    void members(std::vector<ListedMember>& items) {
        std::uint8_t n = 0;
        if (!m_r.u8(n) || !check(n <= kMaxListedMembers)) return;
        items.assign(n, {});
        for (auto& m : items) {
            m_r.str(m.name, kMaxMemberName);
            m_r.str(m.address, kMaxMemberAddress);
            m_r.raw(m.key);
        }
    }
    // The count is not on the wire; it is what remains after the fields before it, so padding has
    // to be the last entry of a field list. An 8-byte Ping has 1 type byte and 4 of seq, which
    // leaves a padding of 3.
    void padding(std::uint16_t& count) {
        const std::size_t rest = m_r.rest().size();
        check(rest <= kMaxPadding);
        count = static_cast<std::uint16_t>(rest);
    }
    // A ConnectAck for the user "bob" is 1 + 2 + 3 = 6 bytes; with a seventh byte the fields all
    // read well, but atEnd() fails and so does the message.
    bool done() const { return m_typeOk && !m_bad && m_r.atEnd(); }

private:
    // Once set, m_bad is never cleared, so a later good field cannot hide an earlier bad one. The
    // argument is handed back so that list() and members() can leave early on it.
    bool check(bool allowed) {
        m_bad = m_bad || !allowed;
        return allowed;
    }
    ByteReader m_r;
    bool m_typeOk = false;
    bool m_bad = false;
};

// The field list of each message, in wire order (docs/protocol.md, Messages), type byte first.
// M is the message or its const form, so that one list serves both archives.
template <class M, class Message>
concept Is = std::same_as<std::remove_const_t<M>, Message>;

// Fixed size: 1 type byte and 8 of token, 9 in all.
template <class A, Is<PathChallenge> M>
void fields(A& a, M& m) {
    a.type(MessageType::PathChallenge);
    a.u64(m.token);
}

template <class A, Is<PathResponse> M>
void fields(A& a, M& m) {
    a.type(MessageType::PathResponse);
    a.u64(m.token);
}

// Strings carry their own length, so an empty one, such as scramClientFirst of an anonymous login,
// still takes its two length bytes and the later fields keep their place.
template <class A, Is<LoginStart> M>
void fields(A& a, M& m) {
    a.type(MessageType::LoginStart);
    a.str(m.object, kMaxName);
    a.flag(m.anonymous);
    a.str(m.scramClientFirst, kMaxScramText);
    a.str(m.user, kMaxName);
    a.list(m.localEndpoints);
    a.u64(m.nodeId);
}

template <class A, Is<LoginChallenge> M>
void fields(A& a, M& m) {
    a.type(MessageType::LoginChallenge);
    a.str(m.scramServerFirst, kMaxScramText);
}

template <class A, Is<LoginProof> M>
void fields(A& a, M& m) {
    a.type(MessageType::LoginProof);
    a.str(m.scramClientFinal, kMaxScramText);
}

template <class A, Is<LoginResult> M>
void fields(A& a, M& m) {
    a.type(MessageType::LoginResult);
    a.u8(m.code);
    a.str(m.scramServerFinal, kMaxScramText);
    a.str(m.redirectName, kMaxName);
    a.str(m.redirectAddr, kMaxName);
    a.str(m.observedEndpoint, kMaxName);
}

template <class A, Is<RedirectKey> M>
void fields(A& a, M& m) {
    a.type(MessageType::RedirectKey);
    a.str(m.key, kMaxName);
}

template <class A, Is<StreamEndpoint> M>
void fields(A& a, M& m) {
    a.type(MessageType::StreamEndpoint);
    a.str(m.endpoint, kMaxName);
    a.flag(m.tls);
}

// At the limits this is 2 bytes for type and count plus 8 members of 66 + 66 + 32 bytes, 1314 in
// all. Raising any of the three limits raises that worst case.
template <class A, Is<MemberList> M>
void fields(A& a, M& m) {
    a.type(MessageType::MemberList);
    a.members(m.members);
}

template <class A, Is<LoginRefused> M>
void fields(A& a, M& m) {
    a.type(MessageType::LoginRefused);
    a.u8(m.code);
    a.str(m.reason, kMaxName);
}

template <class A, Is<Connect> M>
void fields(A& a, M& m) {
    a.type(MessageType::Connect);
    a.str(m.user, kMaxName);
    a.flag(m.introduce);
}

// Disconnect, PeerOffline and ConnectAck: a user name and nothing else.
template <class A, class M>
requires Is<M, Disconnect> || Is<M, PeerOffline> || Is<M, ConnectAck>
void fields(A& a, M& m) {
    // The last branch takes whatever is left, so a message added to the requires clause needs a
    // branch of its own, or it would go out as a ConnectAck.
    a.type(Is<M, Disconnect>    ? MessageType::Disconnect
           : Is<M, PeerOffline> ? MessageType::PeerOffline
                                : MessageType::ConnectAck);
    a.str(m.user, kMaxName);
}

template <class A, Is<Intro> M>
void fields(A& a, M& m) {
    a.type(MessageType::Intro);
    a.u64(m.introId);
    a.str(m.user, kMaxName);
    // Written raw, without a length: both sides rely on the fixed size of Digest.
    a.key(m.pairKey);
    a.role(m.role);
    a.list(m.endpoints);
    a.str(m.turnUser, kMaxName);
    a.str(m.turnPass, kMaxName);
}

template <class A, Is<IntroAck> M>
void fields(A& a, M& m) {
    a.type(MessageType::IntroAck);
    a.u64(m.introId);
}

// CandidateOffer and PeerCandidates: one layout, the type tells the direction.
template <class A, class M>
requires Is<M, CandidateOffer> || Is<M, PeerCandidates>
void fields(A& a, M& m) {
    // The type byte is the sole difference on the wire, so decoding one of the two as the other
    // fails on the type alone.
    a.type(Is<M, CandidateOffer> ? MessageType::CandidateOffer : MessageType::PeerCandidates);
    a.u64(m.introId);
    a.str(m.user, kMaxName);
    a.list(m.endpoints);
}

template <class A, Is<CandidateAck> M>
void fields(A& a, M& m) {
    a.type(MessageType::CandidateAck);
    a.u64(m.introId);
    a.str(m.user, kMaxName);
}

template <class A, Is<NatReport> M>
void fields(A& a, M& m) {
    a.type(MessageType::NatReport);
    a.nat(m.nat);
}

template <class A, Is<PeerNat> M>
void fields(A& a, M& m) {
    a.type(MessageType::PeerNat);
    a.u64(m.introId);
    a.str(m.user, kMaxName);
    a.nat(m.nat);
}

// Ping and Pong: seq, then padding to the end of the message.
template <class A, class M>
requires Is<M, Ping> || Is<M, Pong>
void fields(A& a, M& m) {
    a.type(Is<M, Ping> ? MessageType::Ping : MessageType::Pong);
    a.u32(m.seq);
    a.padding(m.padding);
}

// m is const here, so M deduces to the const message type and the field list hands Writer const
// references; decodeFields passes a mutable one to Reader.
template <class M>
Bytes encodeFields(const M& m) {
    Writer w;
    fields(w, m);
    return w.take();
}

// Fills a local copy and assigns it only when the whole message is valid, so a failed decode
// leaves the output as it was. (Intro's copy wipes its pair key when it goes.)
template <class M>
bool decodeFields(ByteView payload, M& out) {
    Reader r(payload);
    M m;
    fields(r, m);
    if (!r.done()) return false;
    // Intro declares a destructor and therefore has no implicit move assignment; for it this line
    // copies, and the local's key stays in place until the destructor wipes it.
    out = std::move(m);
    return true;
}

} // namespace

// Runs for each Intro object that ends, temporaries and copies included, so every copy clears its
// own key.
Intro::~Intro() { secureWipe(pairKey.data(), pairKey.size()); }

// There is no default case, so a compiler can warn when an enumerator is missing here. The "?"
// after the switch serves values outside the enum.
const char* natMappingName(NatMapping mapping) {
    switch (mapping) {
    case NatMapping::Unknown: return "unknown";
    case NatMapping::None: return "none";
    case NatMapping::EndpointIndependent: return "endpoint-independent";
    case NatMapping::EndpointDependent: return "endpoint-dependent";
    }
    return "?";
}

const char* natFilteringName(NatFiltering filtering) {
    switch (filtering) {
    case NatFiltering::Unknown: return "unknown";
    case NatFiltering::EndpointIndependent: return "endpoint-independent";
    case NatFiltering::AddressDependent: return "address-dependent";
    case NatFiltering::AddressAndPortDependent: return "address-and-port-dependent";
    }
    return "?";
}

// Looks at the first byte only; length and fields are left to the decoder. Bytes that are no
// enumerator, such as 0 or 5, match no case and give nullopt, so a new MessageType must be listed
// here or it is reported as unknown.
std::optional<MessageType> messageType(ByteView payload) {
    if (payload.empty()) return std::nullopt;
    switch (static_cast<MessageType>(payload[0])) {
    case MessageType::Keepalive:
    case MessageType::KeepaliveAck:
    case MessageType::PathChallenge:
    case MessageType::PathResponse:
    case MessageType::ServerBye:
    case MessageType::LoginStart:
    case MessageType::LoginChallenge:
    case MessageType::LoginProof:
    case MessageType::LoginResult:
    case MessageType::Logout:
    case MessageType::Replaced:
    case MessageType::LoginRefused:
    case MessageType::RedirectKey:
    case MessageType::StreamEndpoint:
    case MessageType::MemberList:
    case MessageType::Connect:
    case MessageType::Disconnect:
    case MessageType::Intro:
    case MessageType::PeerOffline:
    case MessageType::ConnectAck:
    case MessageType::IntroAck:
    case MessageType::CandidateOffer:
    case MessageType::PeerCandidates:
    case MessageType::CandidateAck:
    case MessageType::NatReport:
    case MessageType::PeerNat:
    case MessageType::Ping:
    case MessageType::Pong:
    case MessageType::PeerKeepalive:
    case MessageType::Bye: return static_cast<MessageType>(payload[0]);
    }
    return std::nullopt;
}

// ---- encoders and decoders ----------------------------------------------------------------

#define KW_CODEC(Message)                                      \
    Bytes encode(const Message& m) { return encodeFields(m); } \
    bool decode(ByteView payload, Message& m) { return decodeFields(payload, m); }

// Each line defines the encode and decode pair that the header declares for that message.
// LoginRefused is written out by hand because it has a rule on its code beyond the field list.
KW_CODEC(LoginStart)
KW_CODEC(LoginChallenge)
KW_CODEC(LoginProof)
KW_CODEC(LoginResult)
KW_CODEC(Connect)

// A refusal with code 0 would be a success that says it is not.
Bytes encode(const LoginRefused& m) { return m.code == 0 ? Bytes{} : encodeFields(m); }
// decodeFields has to come first: until it succeeds, m.code is still the caller's old value.
bool decode(ByteView payload, LoginRefused& m) { return decodeFields(payload, m) && m.code != 0; }
KW_CODEC(RedirectKey)
KW_CODEC(StreamEndpoint)
KW_CODEC(MemberList)
KW_CODEC(Disconnect)
KW_CODEC(Intro)
KW_CODEC(PeerOffline)
KW_CODEC(ConnectAck)
KW_CODEC(IntroAck)
KW_CODEC(CandidateOffer)
KW_CODEC(PeerCandidates)
KW_CODEC(CandidateAck)
KW_CODEC(PathChallenge)
KW_CODEC(PathResponse)
KW_CODEC(NatReport)
KW_CODEC(PeerNat)
KW_CODEC(Ping)
KW_CODEC(Pong)

#undef KW_CODEC

Bytes encodeEmpty(MessageType type) { return Bytes{static_cast<std::uint8_t>(type)}; }

// The size test comes first, so payload[0] is not read from an empty payload, and a type byte
// followed by anything else is refused.
bool decodeEmpty(ByteView payload, MessageType type) {
    return payload.size() == 1 && payload[0] == static_cast<std::uint8_t>(type);
}

} // namespace kw::proto
