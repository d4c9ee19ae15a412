// The fuzzer's input read as a script of events: one byte at a time, or a run of bytes whose
// length the byte before it gives. Past the end every byte reads as 0 and every run as empty,
// so any input is a whole script.
#pragma once

#include "proto/crypto.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kw::fuzz {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    bool empty() const { return size == 0; }
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // A run of at most `max` bytes (and at most what is left).
    proto::Bytes bytes(std::size_t max = 255) {
        std::size_t n = std::min<std::size_t>({byte(), size, max});
        proto::Bytes out(data, data + n);
        data += n;
        size -= n;
        return out;
    }
};

} // namespace kw::fuzz
