// Big-endian byte writer and bounds-checked reader for everything that goes on the wire.
// A reader that fails once stays failed, so a decoder may read a whole message and check ok()
// at the end.
#pragma once

#include "crypto.h"

#include <string>
#include <string_view>

namespace kw::proto {

class ByteWriter {
public:
    void u8(std::uint8_t v);
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void raw(ByteView data);      // bytes as they are
    void blob(ByteView data);     // u16 length, then the bytes (max 65535)
    void str(std::string_view s); // u16 length, then the bytes (max 65535)
    Bytes& bytes() { return m_buf; }
    Bytes take() { return std::move(m_buf); }

private:
    Bytes m_buf;
};

class ByteReader {
public:
    explicit ByteReader(ByteView data) : m_data(data) {}
    bool u8(std::uint8_t& v);
    bool u16(std::uint16_t& v);
    bool u32(std::uint32_t& v);
    bool u64(std::uint64_t& v);
    bool raw(std::span<std::uint8_t> out); // exactly out.size() bytes
    bool blob(Bytes& out, std::size_t maxSize);
    bool str(std::string& out, std::size_t maxSize);
    ByteView rest(); // everything left; the reader is then at the end
    std::size_t remaining() const { return m_ok ? m_data.size() - m_pos : 0; }
    bool ok() const { return m_ok; }
    bool atEnd() const { return m_ok && m_pos == m_data.size(); }

private:
    bool take(std::size_t n, const std::uint8_t*& p);
    // A u16 length of at most maxSize, then that many bytes.
    bool lengthPrefixed(std::size_t maxSize, const std::uint8_t*& p, std::uint16_t& n);
    template <class T>
    bool bigEndian(T& v) {
        const std::uint8_t* p = nullptr;
        if (!take(sizeof(T), p)) return false;
        v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
        return true;
    }
    ByteView m_data;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

// The big-endian u32 at offset at: for the clear fields of a datagram whose exact size was checked
// (packetType). 0 when the data ends before it.
std::uint32_t u32At(ByteView data, std::size_t at);

} // namespace kw::proto
