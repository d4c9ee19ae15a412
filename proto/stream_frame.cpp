#include "proto/stream_frame.h"

#include <algorithm>

namespace kw::proto {

bool appendFrame(ByteView datagram, Bytes& out) {
    if (datagram.empty() || datagram.size() > kMaxFrame) return false;
    out.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(datagram.size() & 0xff));
    out.insert(out.end(), datagram.begin(), datagram.end());
    return true;
}

FrameReader::Result FrameReader::next(ByteView& in) {
    if (m_invalid) return Result::Invalid;
    if (m_ready) m_have = m_length = 0; // the caller has taken the last frame
    m_ready = false;
    while (!in.empty()) {
        const std::size_t want = m_have < kFrameHeader ? kFrameHeader : kFrameHeader + m_length;
        const std::size_t take = std::min(want - m_have, in.size());
        std::copy_n(in.begin(), take, m_buffer.begin() + static_cast<std::ptrdiff_t>(m_have));
        m_have += take;
        in = in.subspan(take);
        if (m_have < want) break;
        if (m_have == kFrameHeader) {
            m_length = std::size_t{m_buffer[0]} << 8 | m_buffer[1];
            if (m_length == 0 || m_length > kMaxFrame) {
                m_invalid = true;
                return Result::Invalid;
            }
            continue;
        }
        m_ready = true;
        return Result::Frame;
    }
    return Result::NeedMore;
}

} // namespace kw::proto
