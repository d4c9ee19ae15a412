// Outer packet formats. Every UDP datagram starts with a one-byte type; see docs/protocol.md.
//
//   Data (type 4): type(1) 0(3) receiver_index(4) counter(8) | AES-256-GCM(payload) tag(16)
//   The 16-byte header is the associated data; the nonce is derived from the counter.
#pragma once

#include "crypto.h"
#include "replay.h"

#include <optional>

namespace kw::proto {

enum class PacketType : std::uint8_t {
    ServerInit = 1,     // node -> server, handshake message 1
    ServerResponse = 2, // server -> node, handshake message 2
    CookieReply = 3,    // server -> node, proof-of-address challenge
    Data = 4,           // any session, encrypted
    PeerInit = 5,       // node -> node, handshake message 1 (pair key)
    PeerResponse = 6,   // node -> node, handshake message 2
    SessionUnknown = 7, // server -> node, clear hint that a receiver index is not known
};

inline constexpr std::size_t kDataHeaderSize = 16;
inline constexpr std::size_t kDataOverhead = kDataHeaderSize + kAeadTagSize;
inline constexpr std::size_t kMaxDatagram = 1400; // nothing larger is ever sent
// A session's send counter stops well before the AES-GCM limit; the owner must rekey.
inline constexpr std::uint64_t kCounterLimit = (std::uint64_t{1} << 60);

// Exact sizes of the fixed-size packets (layouts in handshake.h and docs/protocol.md).
inline constexpr std::size_t kServerInitSize = 89;
inline constexpr std::size_t kCookieReplySize = 24;
inline constexpr std::size_t kServerResponseSize = 174;
inline constexpr std::size_t kPeerInitSize = 97;
inline constexpr std::size_t kPeerResponseSize = 93;
inline constexpr std::size_t kSessionUnknownSize = 8; // type(1) 0(3) receiver_index(4)

// The type of a well-formed datagram: a known type byte, three zero bytes, and the exact size
// of that type (Data: at least kDataOverhead, at most kMaxDatagram). nullopt otherwise.
std::optional<PacketType> packetType(ByteView datagram);
// receiver_index of Data and SessionUnknown, the receiver field of the response types.
std::optional<std::uint32_t> receiverIndex(ByteView datagram);
// The clear SessionUnknown hint naming the receiver index that the sender does not know.
Bytes buildSessionUnknown(std::uint32_t receiverIndex);

// Keys and counters of one established session (either end). Not thread-safe: it lives on the
// thread that owns the socket.
class Transport {
public:
    // firstCounter is 0 for a new session; tests of the counter limit start close to it.
    Transport(const AeadKey& sendKey, const AeadKey& recvKey, std::uint32_t remoteIndex,
              std::uint64_t firstCounter = 0);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Builds a Data datagram addressed to the remote index. False when the counter is used up.
    bool seal(ByteView payload, Bytes& datagram);
    // Authenticates a Data datagram addressed to us and checks the replay window; on success
    // payload holds the plaintext. The caller looked the session up by receiverIndex first.
    bool open(ByteView datagram, Bytes& payload);

    static constexpr std::uint64_t kReplayWindow = ReplayWindow::kWindowSize;

    std::uint32_t remoteIndex() const { return m_remoteIndex; }
    std::uint64_t sent() const { return m_sendCounter; }
    // Frees both key schedules (AeadCipher::release) until the next seal or open.
    void releaseCiphers() {
        m_seal.release();
        m_open.release();
    }

private:
    AeadCipher m_seal; // one key schedule per direction for the session's life
    AeadCipher m_open;
    std::uint32_t m_remoteIndex;
    std::uint64_t m_sendCounter = 0;
    ReplayWindow m_replay;
};

// The same packets for an owner that holds a great many mostly quiet sessions (the server):
// the two keys and nothing built from them, about a hundred bytes and no allocation. Each seal
// and open schedules its key on the thread's own cipher context (aesGcmSeal, aesGcmOpen), which
// costs a fraction of a microsecond more than a kept schedule, where keeping one costs about
// 1.2 KiB per direction. Its window is CompactReplayWindow. Not thread-safe, as Transport.
class CompactTransport {
public:
    CompactTransport(const AeadKey& sendKey, const AeadKey& recvKey, std::uint32_t remoteIndex,
                     std::uint64_t firstCounter = 0);
    ~CompactTransport(); // wipes both keys
    CompactTransport(const CompactTransport&) = delete;
    CompactTransport& operator=(const CompactTransport&) = delete;

    bool seal(ByteView payload, Bytes& datagram);
    bool open(ByteView datagram, Bytes& payload);

    static constexpr std::uint64_t kReplayWindow = CompactReplayWindow::kWindowSize;

    std::uint32_t remoteIndex() const { return m_remoteIndex; }
    std::uint64_t sent() const { return m_sendCounter; }

private:
    AeadKey m_sendKey;
    AeadKey m_recvKey;
    std::uint32_t m_remoteIndex;
    std::uint64_t m_sendCounter = 0;
    CompactReplayWindow m_replay;
};

} // namespace kw::proto
