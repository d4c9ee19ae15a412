// STUN and ChannelData from a TURN server: everything the TURN client decodes.
#include "proto/stun.h"

#include <cstddef>
#include <cstdint>

using namespace kw::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    if (auto frame = stun::decodeChannelData(in))
        (void)frame->data.size();
    const auto message = stun::decode(in);
    if (!message)
        return 0;
    for (const auto& a : message->attributes) {
        (void)message->xorAddress(a.type);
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
    if (!again || again->attributes.size() != message->attributes.size())
        __builtin_trap();
    return 0;
}
