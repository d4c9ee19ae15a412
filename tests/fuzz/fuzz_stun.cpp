// STUN and ChannelData from a TURN server: everything the TURN client decodes.
#include "proto/stun.h"

#include <cstddef>
#include <cstdint>

using namespace kw::proto;

namespace {

void exercise(ByteView in) {
    if (auto frame = stun::decodeChannelData(in)) (void)frame->data.size();
    const auto message = stun::decode(in);
    if (!message) return;
    for (const auto& a : message->attributes) {
        (void)message->xorAddress(a.type);
        (void)message->xorAddresses(a.type);
        (void)message->u32(a.type);
        (void)message->string(a.type);
    }
    (void)message->errorCode();
    static const std::uint8_t key[16] = {};
    (void)stun::verifyIntegrity(in, *message, ByteView(key, sizeof key));
    // What decodes must encode again to a message with the same attributes.
    stun::Message copy = *message;
    copy.integrityOffset.reset();
    const auto again = stun::decode(stun::encode(copy));
    if (!again || again->attributes.size() != message->attributes.size()) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    exercise(ByteView(data, size));
    // The same bytes behind a valid header (type bits, length, magic cookie), so that short
    // runs reach the attribute parser without first guessing the cookie.
    if (size >= stun::kHeaderSize) {
        Bytes framed(data, data + stun::kHeaderSize + (size - stun::kHeaderSize) / 4 * 4);
        const std::size_t body = framed.size() - stun::kHeaderSize;
        framed[0] &= 0x3F;
        framed[2] = static_cast<std::uint8_t>(body >> 8);
        framed[3] = static_cast<std::uint8_t>(body);
        framed[4] = 0x21, framed[5] = 0x12, framed[6] = 0xA4, framed[7] = 0x42;
        exercise(framed);
    }
    return 0;
}
