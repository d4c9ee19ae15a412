// TURN over a stream: the bytes that a TCP or TLS connection to the relay delivers, in pieces
// whose sizes the input chooses, split into STUN and ChannelData messages (turn_stream.cpp).
// However the bytes are cut, the same messages come out, each exactly as long as its header
// says, and nothing is held back but the start of one message.
#include "nodelib/turn_client_impl.h"

#include <cstddef>
#include <cstdint>

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const proto::ByteView stream(data + 1, size - 1);

    proto::Bytes whole(stream.begin(), stream.end());
    std::vector<proto::Bytes> atOnce;
    const bool framedAtOnce = node::turn::takeStreamMessages(whole, atOnce);

    proto::Bytes buffer;
    std::vector<proto::Bytes> inPieces;
    bool framed = true;
    for (std::size_t at = 0; at < stream.size() && framed; at += piece) {
        const auto part = stream.subspan(at, std::min(piece, stream.size() - at));
        buffer.insert(buffer.end(), part.begin(), part.end());
        framed = node::turn::takeStreamMessages(buffer, inPieces);
    }
    if (framed != framedAtOnce || inPieces != atOnce) __builtin_trap();
    for (const auto& m : atOnce) {
        if (m.size() < 4) __builtin_trap();
        const std::size_t length = (std::size_t{m[2]} << 8) | m[3];
        const std::size_t want = (m[0] >> 6) == 0 ? 20 + length : 4 + ((length + 3) & ~3u);
        if (m.size() != want) __builtin_trap();
    }
    if (framed && buffer.size() > 20 + 65535) __builtin_trap();
    return 0;
}
