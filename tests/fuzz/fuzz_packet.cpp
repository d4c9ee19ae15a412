// Outer datagram parsers and the Data receive path: whatever arrives on the socket first.
#include "proto/handshake.h"
#include "proto/packet.h"

#include <cstddef>
#include <cstdint>

using namespace kw::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    (void)packetType(in);
    (void)receiverIndex(in);
    (void)parseServerInit(in);
    (void)parsePeerInit(in);
    (void)ServerHandshakeInitiator::parseCookieReply(in, 0);

    static Transport transport(AeadKey{}, AeadKey{}, 1);
    Bytes payload;
    if (transport.open(in, payload))
        __builtin_trap(); // nobody can forge a tag under a key the fuzzer does not use
    return 0;
}
