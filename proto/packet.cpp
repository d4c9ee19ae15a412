/*
 * Recognises datagrams by type and size, and seals and opens encrypted Data packets. receiverIndex
 * and openData go through packetType first, and its size check is what lets them read fixed
 * offsets without bounds checks of their own. Both transport classes pass their cipher as a lambda
 * to the shared sealData and openData templates, so header layout, counter handling and replay
 * order are the same for both. Sealing advances the send counter only on success; opening
 * authenticates, then consults the replay window, and only then hands out plaintext.
 */
#include "packet.h"

#include "wire.h"

namespace kw::proto {

namespace {

// Data is the one type with a range: header plus tag is 32 bytes, so 32 is an empty payload and
// 1400 the largest datagram. A type without a case here is rejected.
bool sizeFits(PacketType type, std::size_t size) {
    switch (type) {
    case PacketType::ServerInit: return size == kServerInitSize;
    case PacketType::ServerResponse: return size == kServerResponseSize;
    case PacketType::CookieReply: return size == kCookieReplySize;
    case PacketType::Data: return size >= kDataOverhead && size <= kMaxDatagram;
    case PacketType::PeerInit: return size == kPeerInitSize;
    case PacketType::PeerResponse: return size == kPeerResponseSize;
    case PacketType::SessionUnknown: return size == kSessionUnknownSize;
    }
    return false;
}

} // namespace

std::optional<PacketType> packetType(ByteView datagram) {
    // Four bytes cover the type and the reserved bytes; each size check below is then exact.
    if (datagram.size() < 4) return std::nullopt;
    const std::uint8_t t = datagram[0];
    // The range test relies on the enumerators running from 1 to 7 without a gap. A new type must
    // move the upper bound and get a size in sizeFits, or its datagrams are dropped.
    if (t < static_cast<std::uint8_t>(PacketType::ServerInit) ||
        t > static_cast<std::uint8_t>(PacketType::SessionUnknown))
        return std::nullopt;
    if (datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0) return std::nullopt;
    const auto type = static_cast<PacketType>(t);
    if (!sizeFits(type, datagram.size())) return std::nullopt;
    return type;
}

std::optional<std::uint32_t> receiverIndex(ByteView datagram) {
    // Validating first keeps the reads below in bounds: the shortest packet read is
    // SessionUnknown, 8 bytes, whose index fills bytes 4 to 7.
    const auto type = packetType(datagram);
    if (!type) return std::nullopt;
    switch (*type) {
    case PacketType::Data:
    case PacketType::SessionUnknown:
    case PacketType::CookieReply: return u32At(datagram, 4);
    case PacketType::ServerResponse:
    case PacketType::PeerResponse: return u32At(datagram, 8); // after the sender's own index
    case PacketType::ServerInit:
    case PacketType::PeerInit: break; // an initiation is addressed to no session yet
    }
    return std::nullopt;
}

Bytes buildSessionUnknown(std::uint32_t receiverIndex) {
    ByteWriter w;
    w.u8(static_cast<std::uint8_t>(PacketType::SessionUnknown));
    w.raw(std::array<std::uint8_t, 3>{});
    w.u32(receiverIndex);
    return w.take();
}

namespace {

// Data packets of either transport. seal(counter, header, payload, out) appends the sealed
// payload to out; open(counter, header, sealed, plain) replaces plain with the plaintext.
template <class Seal>
bool sealData(std::uint32_t remoteIndex, std::uint64_t& counter, ByteView payload, Bytes& datagram,
              Seal&& seal) {
    // Subtracting the overhead from the constant, not adding it to the payload size, cannot
    // overflow. The largest payload is 1400 - 32 = 1368 bytes.
    if (counter >= kCounterLimit || payload.size() > kMaxDatagram - kDataOverhead) return false;
    std::array<std::uint8_t, kDataHeaderSize> header{};
    header[0] = static_cast<std::uint8_t>(PacketType::Data);
    for (int i = 0; i < 4; ++i)
        header[4 + i] = static_cast<std::uint8_t>(remoteIndex >> (24 - 8 * i));
    // Most significant byte first, as for the index above: counter 258 puts 1 in header[14] and 2
    // in header[15]. openData must read back the same number, since it selects the nonce.
    for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    Bytes out;
    out.reserve(kDataOverhead + payload.size());
    out.assign(header.begin(), header.end());
    // On failure the counter and the caller's datagram are both unchanged, because the packet is
    // built in a local buffer.
    if (!seal(counter, header, payload, out)) return false;
    ++counter;
    datagram = std::move(out);
    return true;
}

template <class Window, class Open>
bool openData(ByteView datagram, Bytes& payload, Window& replay, Open&& open) {
    // Also guarantees at least kDataOverhead bytes, so the counter read and the subspans below
    // stay inside the datagram.
    if (packetType(datagram) != PacketType::Data) return false;
    ByteReader header8(datagram.subspan(8));
    std::uint64_t counter = 0;
    header8.u64(counter);
    if (counter >= kCounterLimit) return false;
    const ByteView header = datagram.first(kDataHeaderSize);
    Bytes plain;
    // Authenticate before the window records anything: a forged counter must not be able to
    // move the window and make genuine packets look old.
    if (!open(counter, header, datagram.subspan(kDataHeaderSize), plain)) return false;
    if (!replay.accept(counter)) {
        // The plaintext is genuine but a repeat or too old, so it is erased here and payload keeps
        // its former contents.
        secureWipe(plain.data(), plain.size());
        return false;
    }
    payload = std::move(plain);
    return true;
}

} // namespace

// The two ends hold the keys crossed: one end's sendKey must be the other's recvKey. firstCounter
// is the number the first sealed packet carries.
Transport::Transport(const AeadKey& sendKey, const AeadKey& recvKey, std::uint32_t remoteIndex,
                     std::uint64_t firstCounter)
    : m_seal(sendKey), m_open(recvKey), m_remoteIndex(remoteIndex), m_sendCounter(firstCounter) {}

Transport::~Transport() = default;

bool Transport::seal(ByteView payload, Bytes& datagram) {
    return sealData(m_remoteIndex, m_sendCounter, payload, datagram,
                    [this](std::uint64_t n, ByteView ad, ByteView plain, Bytes& out) {
                        return m_seal.seal(n, ad, plain, out);
                    });
}

bool Transport::open(ByteView datagram, Bytes& payload) {
    return openData(datagram, payload, m_replay,
                    [this](std::uint64_t n, ByteView ad, ByteView sealed, Bytes& out) {
                        return m_open.open(n, ad, sealed, out);
                    });
}

CompactTransport::CompactTransport(const AeadKey& sendKey, const AeadKey& recvKey,
                                   std::uint32_t remoteIndex, std::uint64_t firstCounter)
    : m_sendKey(sendKey), m_recvKey(recvKey), m_remoteIndex(remoteIndex),
      m_sendCounter(firstCounter) {}

// This class holds the raw keys for the whole session, so they must be erased before their memory
// is released.
CompactTransport::~CompactTransport() {
    secureWipe(m_sendKey.data(), m_sendKey.size());
    secureWipe(m_recvKey.data(), m_recvKey.size());
}

bool CompactTransport::seal(ByteView payload, Bytes& datagram) {
    return sealData(m_remoteIndex, m_sendCounter, payload, datagram,
                    [this](std::uint64_t n, ByteView ad, ByteView plain, Bytes& out) {
                        return aesGcmSeal(m_sendKey, n, ad, plain, out);
                    });
}

bool CompactTransport::open(ByteView datagram, Bytes& payload) {
    return openData(datagram, payload, m_replay,
                    [this](std::uint64_t n, ByteView ad, ByteView sealed, Bytes& out) {
                        return aesGcmOpen(m_recvKey, n, ad, sealed, out);
                    });
}

} // namespace kw::proto
