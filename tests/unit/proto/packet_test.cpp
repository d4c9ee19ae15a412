/*
 * Checks how raw datagrams are classified and how the two transports seal and open Data packets.
 * The first half feeds hand-built buffers to packetType and receiverIndex, first from a table of
 * boundary sizes and then as prefixes of a long buffer. The second half runs one set of typed
 * tests over four pairings of Transport and CompactTransport, whose keys mirror each other.
 * Sealing advances the sender's counter and a successful open marks that counter in the receiver's
 * window, so the order of calls inside a test matters.
 */
#include "proto/packet.h"
#include "proto/wire.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

namespace kw::proto {
namespace {

using test::bytesOf;

// Each write is bounded by size, so empty and cut-off headers can be built too: size 6 gets the
// type, three zeros and only the top two index bytes. Whatever follows the index stays 0x5a.
Bytes packet(std::uint8_t type, std::size_t size, std::uint32_t index = 0x11223344) {
    Bytes p(size, 0x5a);
    if (size > 0) p[0] = type;
    for (std::size_t i = 1; i < 4 && i < size; ++i) p[i] = 0;
    // Big-endian: i = 0 shifts by 24 and puts 0x11 at offset 4, i = 3 shifts by 0 and puts 0x44 at
    // offset 7.
    for (std::size_t i = 0; i < 4 && 4 + i < size; ++i)
        p[4 + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
    return p;
}

// A nullopt type means the datagram must be refused. A type with a nullopt receiver is an init
// packet, which has no receiver index to report.
struct TypeCase {
    const char* name;
    Bytes datagram;
    std::optional<PacketType> type;
    std::optional<std::uint32_t> receiver;
};

class PacketTypeCases : public ::testing::TestWithParam<TypeCase> {};

TEST_P(PacketTypeCases, ParsesOnlyWellFormedHeaders) {
    const auto& c = GetParam();
    EXPECT_EQ(packetType(c.datagram), c.type);
    EXPECT_EQ(receiverIndex(c.datagram), c.receiver);
}

// Takes the packet by value, so the caller's copy is left alone. The offset is not checked and
// must lie inside the packet.
Bytes withByte(Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
}

// Responses carry sender(4) then receiver(4): the receiver is the second index.
Bytes response(std::uint8_t type, std::size_t size) {
    // The sender is 0xaaaaaaaa, so a parser that read offset 4 instead of 8 would not return the
    // expected 0x01020304. The size must be at least 12 for the writes below.
    Bytes p = packet(type, size, 0xaaaaaaaa);
    p[8] = 0x01;
    p[9] = 0x02;
    p[10] = 0x03;
    p[11] = 0x04;
    return p;
}

// Data is accepted over a range of sizes, so both ends and one byte beyond each are tried. The
// handshake kinds have one exact size, and a single byte more or less must give no type and no
// receiver.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketTypeCases,
    ::testing::Values(
        TypeCase{"empty", {}, std::nullopt, std::nullopt},
        TypeCase{"three_bytes", {4, 0, 0}, std::nullopt, std::nullopt},
        TypeCase{"type_zero", packet(0, 32), std::nullopt, std::nullopt},
        TypeCase{"type_eight", packet(8, 32), std::nullopt, std::nullopt},
        TypeCase{"type_ff", packet(0xff, 32), std::nullopt, std::nullopt},
        TypeCase{"reserved_1", withByte(packet(4, 32), 1, 1), std::nullopt, std::nullopt},
        TypeCase{"reserved_3", withByte(packet(4, 32), 3, 0x80), std::nullopt, std::nullopt},
        TypeCase{"data_min", packet(4, kDataOverhead), PacketType::Data, 0x11223344},
        TypeCase{"data_max", packet(4, kMaxDatagram), PacketType::Data, 0x11223344},
        TypeCase{"data_short", packet(4, kDataOverhead - 1), std::nullopt, std::nullopt},
        TypeCase{"data_long", packet(4, kMaxDatagram + 1), std::nullopt, std::nullopt},
        TypeCase{"server_init", packet(1, kServerInitSize), PacketType::ServerInit, std::nullopt},
        TypeCase{"server_init_short", packet(1, kServerInitSize - 1), std::nullopt, std::nullopt},
        TypeCase{"server_init_long", packet(1, kServerInitSize + 1), std::nullopt, std::nullopt},
        TypeCase{"server_response", response(2, kServerResponseSize), PacketType::ServerResponse,
                 0x01020304},
        TypeCase{"server_response_short", response(2, kServerResponseSize - 1), std::nullopt,
                 std::nullopt},
        TypeCase{"cookie_reply", packet(3, kCookieReplySize), PacketType::CookieReply, 0x11223344},
        TypeCase{"cookie_reply_long", packet(3, kCookieReplySize + 1), std::nullopt, std::nullopt},
        TypeCase{"peer_init", packet(5, kPeerInitSize), PacketType::PeerInit, std::nullopt},
        TypeCase{"peer_init_short", packet(5, kPeerInitSize - 1), std::nullopt, std::nullopt},
        TypeCase{"peer_response", response(6, kPeerResponseSize), PacketType::PeerResponse,
                 0x01020304},
        TypeCase{"peer_response_long", response(6, kPeerResponseSize + 1), std::nullopt,
                 std::nullopt},
        TypeCase{"session_unknown", buildSessionUnknown(0xdeadbeef), PacketType::SessionUnknown,
                 0xdeadbeef},
        TypeCase{"session_unknown_long", packet(7, 9), std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Types 0 and 8 are included although neither is valid, so that the refusing paths see each length
// as well.
TEST(PacketType, EveryTruncationOfEveryKindFailsCleanly) {
    // Run under ASan: no parser may read past the end at any length.
    for (std::uint8_t t = 0; t <= 8; ++t) {
        const Bytes full = packet(t, kMaxDatagram);
        for (std::size_t n = 0; n <= 200; ++n) {
            const ByteView part = ByteView(full).first(n);
            const auto type = packetType(part);
            // Only Data has a lower bound to check here; another kind may match when n reaches its
            // exact size.
            if (type && *type == PacketType::Data) {
                EXPECT_GE(n, kDataOverhead);
            }
            (void)receiverIndex(part);
        }
    }
}

// ---- Transport ---------------------------------------------------------------------------

AeadKey keyOf(std::uint8_t v) {
    AeadKey k{};
    k.fill(v);
    return k;
}

// A Data datagram sealed by hand, for counters that a Transport would take 2^60 sends to reach.
Bytes forge(const AeadKey& key, std::uint32_t index, std::uint64_t counter, ByteView payload) {
    // Writes the 16-byte header that seal would write: type 4, three zeros, the index, the
    // counter.
    ByteWriter w;
    w.u8(4);
    w.raw(std::array<std::uint8_t, 3>{});
    w.u32(index);
    w.u64(counter);
    Bytes out = w.take();
    // A separate copy, because out is also the destination of the call below and a view of it
    // could dangle once it grows.
    const Bytes header = out;
    EXPECT_TRUE(aesGcmSeal(key, counter, header, payload, out));
    return out;
}

// Each transport against itself and the node's against the server's, both ways round: they
// build and accept the same packets and differ only in how they hold the keys and the window.
template <class A, class B>
struct Pair {
    using Receiver = B;
    // The arguments are the sending key, the receiving key and the index written into sealed
    // packets. The keys are swapped between a and b, so what one seals the other opens.
    A a{keyOf(1), keyOf(2), 0xb0b0b0b0};
    B b{keyOf(2), keyOf(1), 0xa0a0a0a0};
};
template <class P>
class Transports : public ::testing::Test {};
using TransportPairs =
    ::testing::Types<Pair<Transport, Transport>, Pair<Transport, CompactTransport>,
                     Pair<CompactTransport, Transport>, Pair<CompactTransport, CompactTransport>>;
TYPED_TEST_SUITE(Transports, TransportPairs);

TYPED_TEST(Transports, RoundTripBothWaysWithHeaderLayout) {
    TypeParam p;
    Bytes d;
    ASSERT_TRUE(p.a.seal(bytesOf("hello"), d));
    // The payload is not padded: 5 bytes of text add exactly 5 bytes.
    ASSERT_EQ(d.size(), kDataOverhead + 5);
    EXPECT_EQ(toHex(ByteView(d).first(kDataHeaderSize)), "04000000b0b0b0b00000000000000000");
    EXPECT_EQ(receiverIndex(d), 0xb0b0b0b0u);
    Bytes out;
    ASSERT_TRUE(p.b.open(d, out));
    EXPECT_EQ(out, bytesOf("hello"));

    // An empty payload is still a full packet with its own counter, and d is replaced rather than
    // appended to. Byte 15 is the lowest byte of the big-endian counter.
    ASSERT_TRUE(p.a.seal({}, d));
    EXPECT_EQ(d[15], 1) << "the second packet carries counter 1";
    EXPECT_EQ(p.a.sent(), 2u);
    ASSERT_TRUE(p.b.open(d, out));
    EXPECT_TRUE(out.empty());

    ASSERT_TRUE(p.b.seal(bytesOf("back"), d));
    ASSERT_TRUE(p.a.open(d, out));
    EXPECT_EQ(out, bytesOf("back"));
}

TYPED_TEST(Transports, ReplayedAndReorderedPackets) {
    TypeParam p;
    std::vector<Bytes> sent(5);
    // The packets carry counters 0 to 4 in order, so the index into sent is also the counter.
    for (auto& d : sent) ASSERT_TRUE(p.a.seal(bytesOf("x"), d));
    Bytes out;
    EXPECT_TRUE(p.b.open(sent[3], out));
    EXPECT_TRUE(p.b.open(sent[0], out)) << "late but inside the window";
    EXPECT_FALSE(p.b.open(sent[3], out)) << "replay";
    EXPECT_FALSE(p.b.open(sent[0], out)) << "replay";
    EXPECT_TRUE(p.b.open(sent[4], out));
}

TYPED_TEST(Transports, ReorderedByTheReceiversWindowAndNoFurther) {
    TypeParam p;
    const std::uint64_t window = TypeParam::Receiver::kReplayWindow;
    // With counters 0 to window + 1, opening the last leaves counter 1 exactly window behind it
    // and counter 0 one further.
    std::vector<Bytes> sent(window + 2);
    for (auto& d : sent) ASSERT_TRUE(p.a.seal(bytesOf("x"), d));
    Bytes out;
    ASSERT_TRUE(p.b.open(sent.back(), out));
    EXPECT_FALSE(p.b.open(sent[0], out)) << "one counter further back than the window";
    EXPECT_TRUE(p.b.open(sent[1], out)) << "the oldest counter inside the window";
    // Stops before the last packet, which was opened first and would now be a replay.
    for (std::size_t i = 2; i + 1 < sent.size(); ++i) EXPECT_TRUE(p.b.open(sent[i], out)) << i;
    for (const Bytes& d : sent) EXPECT_FALSE(p.b.open(d, out));
}

// Side a seals under keyOf(1) but opens under keyOf(2), so its own packet fails authentication
// when it comes back.
TYPED_TEST(Transports, OwnPacketsAndWrongKeysDoNotOpen) {
    TypeParam p;
    Bytes d, out;
    ASSERT_TRUE(p.a.seal(bytesOf("x"), d));
    EXPECT_FALSE(p.a.open(d, out)) << "a reflected packet is under the other direction's key";
    typename TypeParam::Receiver stranger(keyOf(9), keyOf(9), 0);
    EXPECT_FALSE(stranger.open(d, out));
}

TYPED_TEST(Transports, EveryByteIsAuthenticatedAndTamperDoesNotBurnTheCounter) {
    TypeParam p;
    Bytes d;
    ASSERT_TRUE(p.a.seal(bytesOf("sixteen byte msg"), d));
    // Covers the header as well as the ciphertext and tag. The output is set afresh each time to
    // show that a failed open leaves it alone.
    for (std::size_t i = 0; i < d.size(); ++i) {
        for (std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            Bytes bad = d;
            bad[i] ^= bit;
            Bytes out = bytesOf("untouched");
            EXPECT_FALSE(p.b.open(bad, out)) << "byte " << i;
            EXPECT_EQ(out, bytesOf("untouched")) << "byte " << i;
        }
    }
    Bytes out;
    EXPECT_TRUE(p.b.open(d, out)) << "forgeries must not have marked the genuine counter as seen";
}

TYPED_TEST(Transports, EveryTruncationFails) {
    TypeParam p;
    Bytes d, out;
    ASSERT_TRUE(p.a.seal(bytesOf("payload"), d));
    for (std::size_t n = 0; n < d.size(); ++n)
        EXPECT_FALSE(p.b.open(ByteView(d).first(n), out)) << n;
    EXPECT_TRUE(p.b.open(d, out));
}

// The forged packets use the right key, so the two refusals come from the counter and not from the
// tag. The highest usable counter is kCounterLimit - 1.
TYPED_TEST(Transports, CounterLimitIsEnforcedOnReceive) {
    typename TypeParam::Receiver t(keyOf(7), keyOf(8), 1);
    Bytes out;
    EXPECT_TRUE(t.open(forge(keyOf(8), 1, kCounterLimit - 1, bytesOf("last")), out));
    EXPECT_EQ(out, bytesOf("last"));
    EXPECT_FALSE(t.open(forge(keyOf(8), 1, kCounterLimit, bytesOf("over")), out));
    EXPECT_FALSE(t.open(forge(keyOf(8), 1, ~std::uint64_t{0}, bytesOf("over")), out));
}

TYPED_TEST(Transports, RefusesPayloadsThatWouldExceedTheDatagramLimit) {
    TypeParam p;
    Bytes d;
    // The largest payload fills the datagram to exactly kMaxDatagram; one byte more is refused
    // before a counter is spent.
    EXPECT_TRUE(p.a.seal(Bytes(kMaxDatagram - kDataOverhead), d));
    EXPECT_EQ(d.size(), kMaxDatagram);
    EXPECT_FALSE(p.a.seal(Bytes(kMaxDatagram - kDataOverhead + 1), d));
    EXPECT_EQ(p.a.sent(), 1u) << "a refused seal uses no counter";
}

} // namespace
} // namespace kw::proto
