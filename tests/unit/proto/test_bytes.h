// Small helpers shared by the protocol tests; only proto/crypto.h, so the Windows build can use
// them as well.
#pragma once

#include "proto/crypto.h"

#include <string>
#include <string_view>

namespace kw::proto::test {

inline Bytes fromHex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    int hi = -1;
    for (char c : hex) {
        const int v = nibble(c);
        if (v < 0) continue; // spaces as in the RFC listings
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <std::size_t N>
std::array<std::uint8_t, N> arrayFromHex(std::string_view hex) {
    const Bytes b = fromHex(hex);
    std::array<std::uint8_t, N> a{};
    for (std::size_t i = 0; i < N && i < b.size(); ++i) a[i] = b[i];
    return a;
}

} // namespace kw::proto::test
