// Handshake responders and initiators fed arbitrary datagrams: every path up to the first
// failed check, including point decoding and the curve checks.
#include "proto/handshake.h"
#include "proto/packet.h"

#include <cstddef>
#include <cstdint>

using namespace kw::proto;

namespace {

struct State {
    EcKeyPair serverKey;
    ServerHandshakeInitiator server;
    PeerHandshakeInitiator peer;
    State() {
        ecGenerate(serverKey);
        Bytes d;
        server.start(0, d);
        peer.start(Digest{}, 0, 0, d);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static State s;
    const ByteView in(data, size);
    Bytes out;
    if (auto init = parseServerInit(in)) (void)respondServerInit(s.serverKey, *init, 1, out);
    (void)respondPeerInit(Digest{}, in, 1, out);
    EcPublic proved{};
    (void)s.server.finish(in, proved);
    (void)s.peer.finish(in);
    return 0;
}
