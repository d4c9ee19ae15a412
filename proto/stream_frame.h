// The kw protocol over a byte stream (TCP, or TLS on TCP), for networks that let no UDP
// through: every datagram of the UDP protocol travels unchanged as one frame, a u16 length
// (big-endian) and then that many bytes. A length of 0 or above kMaxFrame is a protocol error
// that closes the stream, since nothing after it can be trusted to start a frame
// (docs/protocol.md, section 15).
#pragma once

#include "proto/crypto.h"
#include "proto/packet.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kw::proto {

inline constexpr std::size_t kFrameHeader = 2;
// The same limit as a datagram, so that a message means the same on either transport.
inline constexpr std::size_t kMaxFrame = kMaxDatagram;

// Appends the frame of one datagram to out; false (and nothing appended) for an empty or
// oversized datagram, which no sender may send.
bool appendFrame(ByteView datagram, Bytes& out);

// Splits a stream into frames, whatever the pieces it arrives in. Holds at most one frame.
class FrameReader {
public:
    enum class Result { NeedMore, Frame, Invalid };

    // Takes bytes from in (advancing it) until one frame is whole: then Frame and frame() holds
    // it until the next call. Invalid stays Invalid: the stream is to be closed.
    Result next(ByteView& in);
    ByteView frame() const { return ByteView(m_buffer.data() + kFrameHeader, m_length); }
    // A frame has begun and is not whole yet (what a slowloris keeps up).
    bool partial() const { return m_have != 0 && !m_ready; }

private:
    std::array<std::uint8_t, kFrameHeader + kMaxFrame> m_buffer{};
    std::size_t m_have = 0;   // bytes of the current frame, header included
    std::size_t m_length = 0; // the current frame's length, once its header is whole
    bool m_ready = false;     // frame() holds a whole frame
    bool m_invalid = false;
};

} // namespace kw::proto
