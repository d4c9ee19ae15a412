#include "wire.h"

#include <algorithm>

namespace kw::proto {

void ByteWriter::u8(std::uint8_t v) { m_buf.push_back(v); }

void ByteWriter::u16(std::uint16_t v) {
    m_buf.push_back(static_cast<std::uint8_t>(v >> 8));
    m_buf.push_back(static_cast<std::uint8_t>(v));
}

void ByteWriter::u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        m_buf.push_back(static_cast<std::uint8_t>(v >> shift));
}

void ByteWriter::u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
        m_buf.push_back(static_cast<std::uint8_t>(v >> shift));
}

void ByteWriter::raw(ByteView data) { m_buf.insert(m_buf.end(), data.begin(), data.end()); }

void ByteWriter::blob(ByteView data) {
    // The length field is 16 bits; longer input is cut rather than written with a length that
    // lies. Message encoders check their limits before they get here.
    const std::size_t n = std::min<std::size_t>(data.size(), 0xffff);
    u16(static_cast<std::uint16_t>(n));
    raw(data.first(n));
}

void ByteWriter::str(std::string_view s) { blob(view(s)); }

bool ByteReader::take(std::size_t n, const std::uint8_t*& p) {
    if (!m_ok || m_data.size() - m_pos < n) {
        m_ok = false;
        return false;
    }
    p = m_data.data() + m_pos;
    m_pos += n;
    return true;
}

bool ByteReader::u8(std::uint8_t& v) {
    const std::uint8_t* p = nullptr;
    if (!take(1, p)) return false;
    v = p[0];
    return true;
}

bool ByteReader::u16(std::uint16_t& v) {
    const std::uint8_t* p = nullptr;
    if (!take(2, p)) return false;
    v = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    return true;
}

bool ByteReader::u32(std::uint32_t& v) { return bigEndian(v); }

bool ByteReader::u64(std::uint64_t& v) { return bigEndian(v); }

bool ByteReader::raw(std::span<std::uint8_t> out) {
    const std::uint8_t* p = nullptr;
    if (!take(out.size(), p)) return false;
    std::copy(p, p + out.size(), out.begin());
    return true;
}

bool ByteReader::lengthPrefixed(std::size_t maxSize, const std::uint8_t*& p, std::uint16_t& n) {
    if (!u16(n)) return false;
    if (n > maxSize) {
        m_ok = false;
        return false;
    }
    return take(n, p);
}

bool ByteReader::blob(Bytes& out, std::size_t maxSize) {
    std::uint16_t n = 0;
    const std::uint8_t* p = nullptr;
    if (!lengthPrefixed(maxSize, p, n)) return false;
    out.assign(p, p + n);
    return true;
}

bool ByteReader::str(std::string& out, std::size_t maxSize) {
    std::uint16_t n = 0;
    const std::uint8_t* p = nullptr;
    if (!lengthPrefixed(maxSize, p, n)) return false;
    out.assign(reinterpret_cast<const char*>(p), n);
    return true;
}

ByteView ByteReader::rest() {
    if (!m_ok) return {};
    ByteView r = m_data.subspan(m_pos);
    m_pos = m_data.size();
    return r;
}

std::uint32_t u32At(ByteView data, std::size_t at) {
    if (at > data.size()) return 0;
    ByteReader r(data.subspan(at));
    std::uint32_t v = 0;
    r.u32(v);
    return v;
}

} // namespace kw::proto
