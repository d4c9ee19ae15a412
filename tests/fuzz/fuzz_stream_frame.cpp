// The stream's frame reader (proto/stream_frame.h), which reads whatever a TCP or TLS peer
// sends: the first input byte chooses how the rest is cut into reads, and the frames must be
// the same whatever the cuts, as they are when the whole input comes in one read; every frame
// is 1 to 1400 bytes and goes back to the same bytes through appendFrame.
#include "proto/stream_frame.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace kw::proto;

namespace {

struct Outcome {
    std::vector<Bytes> frames;
    bool invalid = false;
};

Outcome readAll(ByteView input, std::size_t piece) {
    Outcome out;
    FrameReader reader;
    while (!input.empty() && !out.invalid) {
        ByteView chunk = input.first(std::min(piece, input.size()));
        input = input.subspan(chunk.size());
        for (;;) {
            const auto result = reader.next(chunk);
            if (result == FrameReader::Result::Invalid) {
                out.invalid = true;
                break;
            }
            if (result == FrameReader::Result::NeedMore) break;
            out.frames.emplace_back(reader.frame().begin(), reader.frame().end());
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const ByteView input(data + 1, size - 1);
    const Outcome whole = readAll(input, input.size() + 1);
    const Outcome cut = readAll(input, piece);
    if (whole.invalid != cut.invalid || whole.frames != cut.frames) __builtin_trap();
    Bytes again;
    for (const Bytes& frame : whole.frames) {
        if (frame.empty() || frame.size() > kMaxFrame) __builtin_trap();
        if (!appendFrame(frame, again)) __builtin_trap();
    }
    // What the frames say is the input's start, byte for byte.
    if (again.size() > input.size() || !std::equal(again.begin(), again.end(), input.begin()))
        __builtin_trap();
    return 0;
}
