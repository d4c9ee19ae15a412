/*
 * Pins the byte layout of the control messages and the rules their decoders enforce. Single tests
 * cover limits and special cases; the table from allCodecs() is run through layout, round trip,
 * corruption and truncation; the table from badCases() holds messages that encoders would not
 * produce. Both tables hide the message type behind a std::function, so one parameterised test can
 * serve many types. Encoders report a refused value with empty bytes and decoders with false. The
 * hex strings are needed because a round trip alone cannot notice an encoder and decoder that
 * agree on a wrong layout.
 */
#include "proto/messages.h"
#include "proto/packet.h"
#include "proto/wire.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace kw::proto {
namespace {

using test::fromHex;

// ---- round trips -----------------------------------------------------------------------------

LoginStart sampleLoginStart() {
    // The LoginStart row of allCodecs() spells this message out in hex, with a corruption mark for
    // each byte after the type, so a change here has to be made there too. The same goes for
    // sampleIntro() and the Intro row.
    LoginStart m;
    m.object = "kwConnectSvr";
    m.anonymous = false;
    m.scramClientFirst = "p=kw-nx,,n=alice,r=abcdef";
    m.user = "alice";
    m.localEndpoints = {"192.168.1.5:40000", "[fe80::1]:40000"};
    m.nodeId = 0x8877665544332211ull;
    return m;
}

Intro sampleIntro() {
    Intro m;
    m.introId = 0x0102030405060708ull;
    m.user = "bob";
    // Byte i holds the value i, so the key reads 00 to 1f in the table's hex and a shifted or
    // reversed copy is easy to see.
    for (std::size_t i = 0; i < m.pairKey.size(); ++i) m.pairKey[i] = static_cast<std::uint8_t>(i);
    m.role = IntroRole::Responder;
    m.endpoints = {"203.0.113.7:5000", "10.0.0.2:5000"};
    m.turnUser = "1700000000:bob";
    m.turnPass = "c2VjcmV0";
    return m;
}

TEST(Messages, LoginStartRoundTripAndLayout) {
    const LoginStart m = sampleLoginStart();
    const Bytes b = encode(m);
    EXPECT_EQ(messageType(b), MessageType::LoginStart);
    LoginStart d;
    ASSERT_TRUE(decode(b, d));
    EXPECT_EQ(d.object, m.object);
    EXPECT_EQ(d.anonymous, m.anonymous);
    EXPECT_EQ(d.scramClientFirst, m.scramClientFirst);
    EXPECT_EQ(d.user, m.user);
    EXPECT_EQ(d.localEndpoints, m.localEndpoints);
    EXPECT_EQ(d.nodeId, m.nodeId);

    // The hex below reads: type 0a; object "o" as a two-byte length 0001 and then 6f; anonymous
    // flag 01; the unset SCRAM text as a bare length 0000; user "u" as 000175; endpoint count 00;
    // and the node id in eight bytes, high byte first.
    LoginStart anon;
    anon.object = "o";
    anon.anonymous = true;
    anon.user = "u";
    anon.nodeId = 0x0102030405060708ull;
    // clang-format off
    EXPECT_EQ(toHex(encode(anon)), "0a" "00016f" "01" "0000" "000175" "00" "0102030405060708");
    // clang-format on
    // The node id is the last field: a LoginStart that stops after the endpoints is refused.
    const Bytes full = encode(anon);
    EXPECT_FALSE(decode(ByteView(full).first(full.size() - 8), d));
}

TEST(Messages, IntroRoundTrip) {
    const Intro m = sampleIntro();
    Intro d;
    ASSERT_TRUE(decode(encode(m), d));
    EXPECT_EQ(d.introId, m.introId);
    EXPECT_EQ(d.user, m.user);
    EXPECT_EQ(d.pairKey, m.pairKey);
    EXPECT_EQ(d.role, m.role);
    EXPECT_EQ(d.endpoints, m.endpoints);
    EXPECT_EQ(d.turnUser, m.turnUser);
    EXPECT_EQ(d.turnPass, m.turnPass);
}

TEST(Messages, SmallMessagesRoundTrip) {
    LoginChallenge ch{"r=abc,s=c2FsdA==,i=4096"}, ch2;
    ASSERT_TRUE(decode(encode(ch), ch2));
    EXPECT_EQ(ch2.scramServerFirst, ch.scramServerFirst);

    LoginProof pr{"c=biws,r=abc,p=xyz"}, pr2;
    ASSERT_TRUE(decode(encode(pr), pr2));
    EXPECT_EQ(pr2.scramClientFinal, pr.scramClientFinal);

    LoginResult res{9, "v=sig", "other", "10.0.0.9:7781", "198.51.100.2:6000"}, res2;
    ASSERT_TRUE(decode(encode(res), res2));
    EXPECT_EQ(res2.code, 9);
    EXPECT_EQ(res2.scramServerFinal, "v=sig");
    EXPECT_EQ(res2.redirectName, "other");
    EXPECT_EQ(res2.redirectAddr, "10.0.0.9:7781");
    EXPECT_EQ(res2.observedEndpoint, "198.51.100.2:6000");

    RedirectKey key{"ab12"}, key2;
    ASSERT_TRUE(decode(encode(key), key2));
    EXPECT_EQ(key2.key, "ab12");

    for (bool introduce : {true, false}) {
        // c2 starts with the opposite flag, so the check passes only if decode really writes the
        // field. A default of false would otherwise hide a decoder that skips it.
        Connect c{"bob", introduce}, c2{"", !introduce};
        ASSERT_TRUE(decode(encode(c), c2));
        EXPECT_EQ(c2.user, "bob");
        EXPECT_EQ(c2.introduce, introduce);
    }

    Disconnect dc{"bob"}, dc2;
    ASSERT_TRUE(decode(encode(dc), dc2));
    EXPECT_EQ(dc2.user, "bob");

    PeerOffline po{"carol"}, po2;
    ASSERT_TRUE(decode(encode(po), po2));
    EXPECT_EQ(po2.user, "carol");
}

// The signalling that survives loss, byte for byte as docs/protocol.md lays it out.
TEST(Messages, SignallingAcknowledgementsAndCandidates) {
    EXPECT_EQ(toHex(encode(ConnectAck{"bob"})), "180003626f62");
    EXPECT_EQ(toHex(encode(IntroAck{0x0102030405060708})), "190102030405060708");
    const Bytes offer = encode(CandidateOffer{0x0a, "bob", {"1.2.3.4:5"}});
    // clang-format off
    EXPECT_EQ(toHex(offer), "1a000000000000000a0003626f6201000931" "2e322e332e343a35");
    // clang-format on
    PeerCandidates pc;
    EXPECT_FALSE(decode(offer, pc)) << "an offer is not what the server forwards";
    Bytes forwarded = offer;
    // CandidateOffer and PeerCandidates share one body layout, so changing the type byte is enough
    // to turn the one into the other. The type check is thus all that keeps a decoder from taking
    // either for the other.
    forwarded[0] = static_cast<std::uint8_t>(MessageType::PeerCandidates);
    ASSERT_TRUE(decode(forwarded, pc));
    EXPECT_EQ(pc.introId, 0x0au);
    EXPECT_EQ(pc.user, "bob");
    EXPECT_EQ(pc.endpoints, std::vector<std::string>{"1.2.3.4:5"});
    CandidateAck ack;
    ASSERT_TRUE(decode(encode(CandidateAck{3, "carol"}), ack));
    EXPECT_EQ(ack.introId, 3u);
    EXPECT_EQ(ack.user, "carol");
    EXPECT_TRUE(
        encode(CandidateOffer{1, "bob", std::vector<std::string>(kMaxEndpoints + 1, "x")}).empty());

    // The longest member list still fits one datagram with the Data packet's overhead.
    const ListedMember widest{std::string(kMaxMemberName, 'm'), std::string(kMaxMemberAddress, 'a'),
                              Digest{}};
    const Bytes full = encode(MemberList{std::vector<ListedMember>(kMaxListedMembers, widest)});
    // This has to come before the size check: a refused encode gives empty bytes, which would fit
    // a datagram easily and let the next line pass for the wrong reason.
    ASSERT_FALSE(full.empty());
    EXPECT_LE(full.size() + kDataOverhead, kMaxDatagram);
    MemberList list;
    ASSERT_TRUE(decode(full, list));
    EXPECT_EQ(list.members, std::vector<ListedMember>(kMaxListedMembers, widest));
    EXPECT_TRUE(
        encode(MemberList{std::vector<ListedMember>(kMaxListedMembers + 1, widest)}).empty());
    // A single member with an address one character over the limit, so the member count cannot be
    // the cause of the refusal.
    ListedMember longer = widest;
    longer.address += 'a';
    EXPECT_TRUE(encode(MemberList{{longer}}).empty());
}

TEST(Messages, PingPaddingIsTheCountOfTrailingBytes) {
    // The padding count is not sent as a number. The message is one type byte, four bytes of seq
    // and 100 bytes of padding, and decode works the count out from the length: 105 - 5 = 100.
    const Bytes b = encode(Ping{0xdeadbeef, 100});
    ASSERT_EQ(b.size(), 1u + 4 + 100);
    EXPECT_EQ(toHex(ByteView(b).first(5)), "1edeadbeef");
    Ping p;
    ASSERT_TRUE(decode(b, p));
    EXPECT_EQ(p.seq, 0xdeadbeefu);
    EXPECT_EQ(p.padding, 100);

    Bytes noisy = b;
    noisy.back() = 0xff; // padding content is not checked
    ASSERT_TRUE(decode(noisy, p));
    EXPECT_EQ(p.padding, 100);

    Pong q;
    EXPECT_FALSE(decode(b, q)) << "a Ping is not a Pong";
    ASSERT_TRUE(decode(encode(Pong{7, 0}), q));
    EXPECT_EQ(q.seq, 7u);
    EXPECT_EQ(q.padding, 0);
    EXPECT_FALSE(decode(fromHex("1f000000"), q));
    // Five bytes of header and 0x10000 = 65536 of padding, one more than 16 bits can hold; a
    // decoder that narrowed the count would report 0. The fill value 0x1f makes the type byte
    // right, so the length is what gets refused.
    EXPECT_FALSE(decode(Bytes(5 + 0x10000, 0x1f), q)) << "more padding than the field can say";
}

TEST(Messages, EmptyMessages) {
    for (MessageType t : {MessageType::Keepalive, MessageType::KeepaliveAck, MessageType::Logout,
                          MessageType::Replaced, MessageType::ServerBye, MessageType::PeerKeepalive,
                          MessageType::Bye}) {
        const Bytes b = encodeEmpty(t);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(messageType(b), t);
        EXPECT_TRUE(decodeEmpty(b, t));
        Bytes longer = b;
        longer.push_back(0);
        EXPECT_FALSE(decodeEmpty(longer, t));
        // The expected type has to differ from t, so Bye is tried as Logout and the others as Bye.
        EXPECT_FALSE(
            decodeEmpty(b, t == MessageType::Bye ? MessageType::Logout : MessageType::Bye));
    }
    EXPECT_FALSE(decodeEmpty({}, MessageType::Bye));
}

TEST(Messages, MessageTypeKnowsOnlyDefinedValues) {
    // The undefined values are 0, 5, 6, 7 and everything from 34 up. The loop tries all 256 byte
    // values, so a message type added to or removed from the enum fails here until this set is
    // changed as well.
    const std::set<int> defined{1,  2,  3,  4,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33};
    for (int v = 0; v < 256; ++v) {
        const Bytes b{static_cast<std::uint8_t>(v)};
        const auto t = messageType(b);
        EXPECT_EQ(t.has_value(), defined.count(v) == 1) << "type " << v;
        if (t) {
            EXPECT_EQ(static_cast<int>(*t), v);
        }
    }
    EXPECT_FALSE(messageType({}));
}

// ---- every message type: layout, round trip, corruption ------------------------------------

// Decodes and encodes again; nullopt when the decoder refuses.
using Reencode = std::function<std::optional<Bytes>(ByteView)>;

// Wraps decode and encode for one message type in a function without that type in its signature,
// so rows of different types fit one table. If decode accepts a value that encode then refuses,
// the result is empty bytes and not nullopt, which the corruption test marks as '?'.
template <class M>
Reencode reencoderOf() {
    return [](ByteView b) -> std::optional<Bytes> {
        M m;
        if (!decode(b, m)) return std::nullopt;
        return encode(m);
    };
}

// The one-byte messages have no struct of their own, so the type is captured as a value and not
// given as a template argument.
Reencode emptyReencoder(MessageType type) {
    return [type](ByteView b) -> std::optional<Bytes> {
        if (!decodeEmpty(b, type)) return std::nullopt;
        return encodeEmpty(type);
    };
}

struct Codec {
    // Becomes part of the test's name through codecName, and GoogleTest needs those names to be
    // unique and made of letters, digits and underscores.
    const char* name;
    Bytes encoded;
    std::string hex; // the bytes as docs/protocol.md lays them out
    Reencode reencode;
    // What setting each byte after the type to 0xff yields, byte by byte: 'R' a refused decode,
    // '=' a message that encodes back to exactly the corrupted bytes, 'o' the original message
    // (a byte that carries nothing, such as ping padding).
    std::string corruptions;
    // Refuses every truncation and any trailing byte (all but the padded Ping and Pong).
    bool strict = true;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on failure, where
// it would otherwise dump the raw bytes of the struct.
void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }

// clang-format off
std::vector<Codec> allCodecs() {
    using T = MessageType;
    const CandidateOffer offer{7, "bob", {"203.0.113.9:49152"}};
    const PeerCandidates forwarded{7, "bob", {"203.0.113.9:49152"}};
    // A new row needs one corruption mark for each byte after the type. A string's two length
    // bytes give "RR": in RedirectKey, 0002 becomes ff02 (65282) or 00ff (255), and both run past
    // the two characters left. Text bytes give '=' because their content is not checked, and so do
    // integers and keys. Endpoint and member counts, flags, roles and NAT values give 'R'. Ping
    // and Pong padding gives 'o', since it is encoded as zeros again.
    return {
        {"Keepalive", encodeEmpty(T::Keepalive), "01", emptyReencoder(T::Keepalive), ""},
        {"KeepaliveAck", encodeEmpty(T::KeepaliveAck), "02", emptyReencoder(T::KeepaliveAck), ""},
        {"PathChallenge", encode(PathChallenge{0x0102030405060708}), "030102030405060708",
         reencoderOf<PathChallenge>(), "========"},
        {"PathResponse", encode(PathResponse{0x0102030405060708}), "040102030405060708",
         reencoderOf<PathResponse>(), "========"},
        {"LoginStart", encode(sampleLoginStart()),
         "0a" "000c6b77436f6e6e656374537672" "00" "0019703d6b772d6e782c2c6e3d616c6963652c723d616263"
         "646566" "0005616c696365" "02" "00113139322e3136382e312e353a3430303030"
         "000f5b666538303a3a315d3a3430303030" "8877665544332211",
         reencoderOf<LoginStart>(),
         "RR============" "R" "RR=========================" "RR=====" "R" "RR================="
         "RR===============" "========"},
        {"LoginChallenge", encode(LoginChallenge{"r=x,s=eA==,i=4096"}),
         "0b" "0011723d782c733d65413d3d2c693d34303936", reencoderOf<LoginChallenge>(),
         "RR================="},
        {"LoginProof", encode(LoginProof{"c=biws,r=x,p=y"}), "0c" "000e633d626977732c723d782c703d79",
         reencoderOf<LoginProof>(), "RR=============="},
        {"LoginResult", encode(LoginResult{0, "v=x", "n", "a:1", "b:2"}),
         "0d" "00" "0003763d78" "00016e" "0003613a31" "0003623a32", reencoderOf<LoginResult>(),
         "=" "RR===" "RR=" "RR===" "RR==="},
        {"RedirectKey", encode(RedirectKey{"ab"}), "11" "00026162", reencoderOf<RedirectKey>(),
         "RR=="},
        {"MemberList", encode(MemberList{{ListedMember{"m2", "a:1", Digest{}}}}),
         "13" "01" "00026d32" "0003613a31" + std::string(64, '0'), reencoderOf<MemberList>(),
         "R" "RR==" "RR===" + std::string(32, '=')},
        {"StreamEndpoint", encode(StreamEndpoint{"a:1", true}), "12" "0003613a31" "01",
         reencoderOf<StreamEndpoint>(), "RR===" "R"},
        {"LoginRefused", encode(LoginRefused{8, "busy"}), "10" "08" "000462757379",
         reencoderOf<LoginRefused>(), "=" "RR===="},
        {"Logout", encodeEmpty(T::Logout), "0e", emptyReencoder(T::Logout), ""},
        {"Replaced", encodeEmpty(T::Replaced), "0f", emptyReencoder(T::Replaced), ""},
        {"ServerBye", encodeEmpty(T::ServerBye), "08", emptyReencoder(T::ServerBye), ""},
        {"Connect", encode(Connect{"bob", true}), "14" "0003626f62" "01", reencoderOf<Connect>(),
         "RR===" "R"},
        {"Disconnect", encode(Disconnect{"bob"}), "15" "0003626f62", reencoderOf<Disconnect>(),
         "RR==="},
        {"Intro", encode(sampleIntro()),
         "16" "0102030405060708" "0003626f62"
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f" "01"
         "02" "00103230332e302e3131332e373a35303030" "000d31302e302e302e323a35303030"
         "000e313730303030303030303a626f62" "00086332566a636d5630",
         reencoderOf<Intro>(),
         "========" "RR===" "================================" "R"
         "R" "RR================" "RR=============" "RR==============" "RR========"},
        {"PeerOffline", encode(PeerOffline{"bob"}), "17" "0003626f62", reencoderOf<PeerOffline>(),
         "RR==="},
        {"ConnectAck", encode(ConnectAck{"bob"}), "18" "0003626f62", reencoderOf<ConnectAck>(),
         "RR==="},
        {"IntroAck", encode(IntroAck{0x0102030405060708}), "190102030405060708",
         reencoderOf<IntroAck>(), "========"},
        {"CandidateOffer", encode(offer),
         "1a" "0000000000000007" "0003626f62" "01" "00113230332e302e3131332e393a3439313532",
         reencoderOf<CandidateOffer>(), "========" "RR===" "R" "RR================="},
        {"PeerCandidates", encode(forwarded),
         "1b" "0000000000000007" "0003626f62" "01" "00113230332e302e3131332e393a3439313532",
         reencoderOf<PeerCandidates>(), "========" "RR===" "R" "RR================="},
        {"CandidateAck", encode(CandidateAck{7, "bob"}), "1c" "0000000000000007" "0003626f62",
         reencoderOf<CandidateAck>(), "========" "RR==="},
        {"NatReport",
         encode(NatReport{{NatMapping::EndpointDependent, NatFiltering::AddressAndPortDependent}}),
         "1d" "03" "03", reencoderOf<NatReport>(), "RR"},
        {"PeerNat", encode(PeerNat{7, "bob", {NatMapping::EndpointIndependent, NatFiltering::Unknown}}),
         "09" "0000000000000007" "0003626f62" "02" "00", reencoderOf<PeerNat>(),
         "========" "RR===" "RR"},
        {"Ping", encode(Ping{0x01020304, 3}), "1e" "01020304" "000000", reencoderOf<Ping>(),
         "====" "ooo", false},
        {"Pong", encode(Pong{0x01020304, 3}), "1f" "01020304" "000000", reencoderOf<Pong>(),
         "====" "ooo", false},
        {"PeerKeepalive", encodeEmpty(T::PeerKeepalive), "20", emptyReencoder(T::PeerKeepalive),
         ""},
        {"Bye", encodeEmpty(T::Bye), "21", emptyReencoder(T::Bye), ""},
    };
}
// clang-format on

std::string codecName(const ::testing::TestParamInfo<Codec>& info) { return info.param.name; }

class AllMessages : public ::testing::TestWithParam<Codec> {};

TEST_P(AllMessages, LayoutAndRoundTrip) {
    const auto& c = GetParam();
    EXPECT_EQ(toHex(c.encoded), c.hex);
    EXPECT_EQ(messageType(c.encoded).has_value(), true);
    // reencode returns an optional, and an empty one never equals the bytes, so a refused decode
    // fails here too.
    EXPECT_EQ(c.reencode(c.encoded), c.encoded);
}

TEST_P(AllMessages, NeverReadOutOfBoundsOnCorruptLengths) {
    // Every byte set to 0xff in turn: lengths become huge, counts and flags invalid. Each
    // corruption is either refused or read as exactly what it says; none may read past the end.
    const auto& c = GetParam();
    std::string got;
    // Starts at 1 because byte 0 is the type; StrictDecoders tries wrong types instead.
    for (std::size_t i = 1; i < c.encoded.size(); ++i) {
        Bytes bad = c.encoded;
        bad[i] = 0xff;
        const auto again = c.reencode(bad);
        // '?' stands for a message that was accepted but came back as something else. No row
        // expects it, so it fails the test. Collecting one mark per byte lets a single comparison
        // show the position of each difference.
        got += !again ? 'R' : *again == bad ? '=' : *again == c.encoded ? 'o' : '?';
    }
    EXPECT_EQ(got, c.corruptions);
}

INSTANTIATE_TEST_SUITE_P(Every, AllMessages, ::testing::ValuesIn(allCodecs()), codecName);

std::vector<Codec> strictCodecs() {
    std::vector<Codec> strict;
    // The vector returned by allCodecs() lives until the loop ends and nobody else uses it, so its
    // rows can be moved out. Ping and Pong are left out because cutting or adding a padding byte
    // gives another valid message, not a broken one.
    for (auto& c : allCodecs())
        if (c.strict) strict.push_back(std::move(c));
    return strict;
}

class StrictDecoders : public ::testing::TestWithParam<Codec> {};

TEST_P(StrictDecoders, RejectTruncationTrailingBytesAndOtherTypes) {
    const auto& c = GetParam();
    ASSERT_FALSE(c.encoded.empty());
    // The remaining checks all expect a refusal, so a decoder that refused everything would pass
    // them. This line, with the one before it, makes sure the row starts from a message that is
    // accepted.
    ASSERT_TRUE(c.reencode(c.encoded));
    for (std::size_t n = 0; n < c.encoded.size(); ++n) {
        // A copy of exactly n bytes, so ASan sees any read past the end.
        const Bytes part(c.encoded.begin(), c.encoded.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(c.reencode(part)) << "truncated to " << n;
    }
    Bytes trailing = c.encoded;
    trailing.push_back(0);
    EXPECT_FALSE(c.reencode(trailing)) << "trailing byte";
    // 0 and 0xff are undefined types. 30 is Ping, which is defined but not among the strict rows,
    // so it is a foreign type for each message tested here. The body stays valid, which leaves the
    // type byte as the reason to refuse.
    for (std::uint8_t t : {std::uint8_t{0}, std::uint8_t{30}, std::uint8_t{0xff}}) {
        Bytes other = c.encoded;
        other[0] = t;
        EXPECT_FALSE(c.reencode(other)) << "type " << int(t);
    }
}

INSTANTIATE_TEST_SUITE_P(All, StrictDecoders, ::testing::ValuesIn(strictCodecs()), codecName);

template <class M>
std::function<bool(ByteView)> decoderOf() {
    return [](ByteView b) {
        M m;
        return decode(b, m);
    };
}

// Hand-built messages that break one rule each.
struct BadCase {
    const char* name;
    Bytes bytes;
    std::function<bool(ByteView)> decode;
};

// Writes bytes directly through ByteWriter because encode() returns nothing for values over a
// limit and so cannot produce the messages needed here.
Bytes build(const std::function<void(ByteWriter&)>& f) {
    ByteWriter w;
    f(w);
    return w.take();
}

std::string big(std::size_t n) { return std::string(n, 'x'); }

void endpoints(ByteWriter& w, std::size_t n) {
    // The count goes into one byte while the loop writes n strings, so n must stay below 256 for
    // the two to agree.
    w.u8(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) w.str("1.2.3.4:5");
}

Bytes memberList(std::size_t count, std::string name, std::string address) {
    return build([=](ByteWriter& w) {
        w.u8(19);
        w.u8(static_cast<std::uint8_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            w.str(name);
            w.str(address);
            // The member's digest: 32 raw bytes with no length in front, unlike the two strings
            // before it.
            w.raw(Bytes(32, 1));
        }
    });
}

Bytes loginStart(std::string object, std::uint8_t anon, std::string scram, std::string user,
                 std::size_t eps) {
    return build([=](ByteWriter& w) {
        w.u8(10);
        w.str(object);
        // The flag is taken as a byte and not as a bool, so that a case can write 2, which a bool
        // could not carry.
        w.u8(anon);
        w.str(scram);
        w.str(user);
        endpoints(w, eps);
        w.u64(42);
    });
}

// clang-format off
std::vector<BadCase> badCases() {
    // Takes as parameters the fields that the Intro cases break and fixes the rest. The role is a
    // raw byte here, so that the undefined value 2 can be written.
    auto intro = [](std::string user, std::uint8_t role, std::size_t eps, std::string pass) {
        return build([=](ByteWriter& w) {
            w.u8(22);
            w.u64(1);
            w.str(user);
            w.raw(Bytes(32, 7));
            w.u8(role);
            endpoints(w, eps);
            w.str("u");
            w.str(pass);
        });
    };
    // Each row breaks one rule and keeps the rest valid, mostly by going one past a limit. In
    // string_length_past_end, 15 is Disconnect and 00ff promises 255 characters where two follow.
    // In refused_code_0 the text is well formed and the zero code is what must be refused; the
    // LoginRefused row of allCodecs() passes with code 8.
    return {
        {"login_start_object_over", loginStart(big(kMaxName + 1), 0, "s", "u", 0),
         decoderOf<LoginStart>()},
        {"login_start_flag_2", loginStart("o", 2, "s", "u", 0), decoderOf<LoginStart>()},
        {"login_start_scram_over", loginStart("o", 0, big(kMaxScramText + 1), "u", 0),
         decoderOf<LoginStart>()},
        {"login_start_user_over", loginStart("o", 0, "s", big(kMaxName + 1), 0),
         decoderOf<LoginStart>()},
        {"login_start_endpoints_over", loginStart("o", 0, "s", "u", kMaxEndpoints + 1),
         decoderOf<LoginStart>()},
        {"intro_role_2", intro("bob", 2, 1, "p"), decoderOf<Intro>()},
        {"intro_user_over", intro(big(kMaxName + 1), 0, 1, "p"), decoderOf<Intro>()},
        {"intro_endpoints_over", intro("bob", 0, kMaxEndpoints + 1, "p"), decoderOf<Intro>()},
        {"intro_pass_over", intro("bob", 0, 1, big(kMaxName + 1)), decoderOf<Intro>()},
        {"challenge_over",
         build([](ByteWriter& w) { w.u8(11); w.str(big(kMaxScramText + 1)); }),
         decoderOf<LoginChallenge>()},
        {"connect_flag_7", build([](ByteWriter& w) { w.u8(20); w.str("bob"); w.u8(7); }),
         decoderOf<Connect>()},
        {"result_final_over",
         build([](ByteWriter& w) {
             // The three empty strings complete the message. Without them it would be cut short,
             // and the decoder could refuse it for that and not for the long text.
             w.u8(13); w.u8(0); w.str(big(kMaxScramText + 1)); w.str(""); w.str(""); w.str("");
         }),
         decoderOf<LoginResult>()},
        {"refused_code_0", fromHex("10" "00" "000162"), decoderOf<LoginRefused>()},
        {"refused_reason_over", build([](ByteWriter& w) { w.u8(16); w.u8(8); w.str(big(kMaxName + 1)); }),
         decoderOf<LoginRefused>()},
        {"string_length_past_end", fromHex("1500ff6162"), decoderOf<Disconnect>()},
        {"member_list_over", memberList(kMaxListedMembers + 1, "m", "a:1"),
         decoderOf<MemberList>()},
        {"member_name_over", memberList(1, big(kMaxMemberName + 1), "a:1"),
         decoderOf<MemberList>()},
        {"member_address_over", memberList(1, "m", big(kMaxMemberAddress + 1)),
         decoderOf<MemberList>()},
    };
}
// clang-format on

// The hand builder itself makes valid messages, so each bad case fails for its one rule.
TEST(Messages, HandBuiltLoginStartWithinTheRulesDecodes) {
    LoginStart m;
    ASSERT_TRUE(decode(loginStart("o", 0, "s", "u", kMaxEndpoints), m));
    // 42 is what loginStart() writes last, so reading it back shows that the fields before it were
    // laid out as the decoder expects.
    EXPECT_EQ(m.nodeId, 42u);
}

class BadMessages : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadMessages, Rejected) { EXPECT_FALSE(GetParam().decode(GetParam().bytes)); }

INSTANTIATE_TEST_SUITE_P(Rules, BadMessages, ::testing::ValuesIn(badCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Messages, LimitsAreInclusive) {
    LoginStart m = sampleLoginStart();
    m.object = big(kMaxName);
    m.user = big(kMaxName);
    m.scramClientFirst = big(kMaxScramText);
    m.localEndpoints.assign(kMaxEndpoints, "1.2.3.4:5");
    m.nodeId = ~std::uint64_t{0};
    LoginStart d;
    // One check covers both directions: had encode refused a field exactly at its limit, it would
    // have returned empty bytes and decode would fail.
    EXPECT_TRUE(decode(encode(m), d));
    EXPECT_EQ(d.localEndpoints.size(), kMaxEndpoints);
    EXPECT_EQ(d.nodeId, ~std::uint64_t{0});
}

TEST(Messages, EncodersRefuseFieldsOverTheLimit) {
    LoginStart m = sampleLoginStart();
    m.user = big(kMaxName + 1);
    EXPECT_TRUE(encode(m).empty());
    // Starts again from the sample, so the overlong user name cannot hide the result for the
    // endpoints. Those are one character each, which leaves their number as the cause.
    m = sampleLoginStart();
    m.localEndpoints.assign(kMaxEndpoints + 1, "x");
    EXPECT_TRUE(encode(m).empty());
    EXPECT_TRUE(encode(LoginProof{big(kMaxScramText + 1)}).empty());
    Intro i = sampleIntro();
    i.turnPass = big(kMaxName + 1);
    EXPECT_TRUE(encode(i).empty());
}

TEST(Messages, FailedDecodeLeavesTheOutputAlone) {
    Connect c{"keep", false};
    // The name "bob" is complete and valid; the message ends where the flag should be. A decoder
    // that stored fields as it read them would have replaced "keep" before noticing, so output may
    // be written only once the whole message has been accepted.
    EXPECT_FALSE(decode(fromHex("140003626f62"), c)); // flag missing
    EXPECT_EQ(c.user, "keep");
    EXPECT_FALSE(c.introduce);
}

} // namespace
} // namespace kw::proto
