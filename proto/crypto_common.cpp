// The backend-independent half of crypto.h. No OpenSSL or CNG header may appear here: this file
// is built into both the Linux and the Windows library.
#include "crypto.h"

#include <algorithm>
#include <array>

namespace kw::proto {

EcKeyPair::~EcKeyPair() { secureWipe(priv.data(), priv.size()); }

void secureWipe(void* data, std::size_t size) {
    // Stores through a volatile pointer are observable behaviour, so the compiler cannot drop
    // them as dead stores the way it may drop a memset before free.
    volatile auto* p = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

bool constantTimeEqual(ByteView a, ByteView b) {
    // The lengths are not secret (they are fixed by the protocol); the contents are.
    if (a.size() != b.size()) return false;
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

Digest sha256(ByteView a, ByteView b) {
    Bytes joined;
    joined.reserve(a.size() + b.size());
    joined.insert(joined.end(), a.begin(), a.end());
    joined.insert(joined.end(), b.begin(), b.end());
    Digest d = sha256(joined);
    secureWipe(joined.data(), joined.size());
    return d;
}

bool hkdf(const Digest& ck, ByteView ikm, std::span<Digest> out) {
    // RFC 5869 extract (salt = ck) and expand with empty info, written out because Noise's
    // chaining key is the HMAC key of the extract: T(i) = HMAC(temp, T(i-1) || i).
    if (out.empty() || out.size() > 3) return false;
    Digest temp = hmacSha256(ck, ikm);
    std::array<std::uint8_t, 33> block{};
    std::size_t blockSize = 0; // T(0) is empty
    for (std::size_t i = 0; i < out.size(); ++i) {
        block[blockSize] = static_cast<std::uint8_t>(i + 1);
        out[i] = hmacSha256(temp, ByteView(block.data(), blockSize + 1));
        std::copy(out[i].begin(), out[i].end(), block.begin());
        blockSize = out[i].size();
    }
    secureWipe(temp.data(), temp.size());
    secureWipe(block.data(), block.size());
    return true;
}

std::pair<Digest, Digest> hkdf2(const Digest& ck, ByteView ikm) {
    std::array<Digest, 2> out{};
    hkdf(ck, ikm, out);
    std::pair<Digest, Digest> r{out[0], out[1]};
    secureWipe(out.data(), sizeof out);
    return r;
}

std::string toHex(ByteView data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 0x0f]);
    }
    return s;
}

bool fromHex(std::string_view text, Bytes& out) {
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return false;
    out.clear();
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

std::string base64Encode(ByteView data) {
    std::string s;
    s.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                                data[i + 2];
        s.push_back(kB64[(v >> 18) & 63]);
        s.push_back(kB64[(v >> 12) & 63]);
        s.push_back(kB64[(v >> 6) & 63]);
        s.push_back(kB64[v & 63]);
    }
    const std::size_t left = data.size() - i;
    if (left == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        s.push_back(kB64[(v >> 18) & 63]);
        s.push_back(kB64[(v >> 12) & 63]);
        s += "==";
    } else if (left == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        s.push_back(kB64[(v >> 18) & 63]);
        s.push_back(kB64[(v >> 12) & 63]);
        s.push_back(kB64[(v >> 6) & 63]);
        s.push_back('=');
    }
    return s;
}

bool base64Decode(std::string_view text, Bytes& out) {
    // RFC 4648 section 3.5 canonical form only: padded to a multiple of four, '=' only at the
    // end, and the unused low bits of the last symbol zero. SCRAM compares these texts, so
    // two spellings of one value must not both pass.
    out.clear();
    if (text.size() % 4 != 0) return false;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        pad = 1;
        if (text[text.size() - 2] == '=') pad = 2;
    }
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t symbols = last ? 4 - pad : 4;
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            int d = 0;
            if (j < symbols) {
                d = b64Value(text[i + j]);
                if (d < 0) {
                    out.clear();
                    return false;
                }
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (symbols == 4) out.push_back(static_cast<std::uint8_t>(v));
        if ((symbols == 2 && (v & 0xffff) != 0) || (symbols == 3 && (v & 0xff) != 0)) {
            out.clear();
            return false;
        }
    }
    return true;
}

} // namespace kw::proto
