// Every message decoder. A message that decodes must encode back to the same bytes: one
// spelling per value, which also keeps the server's replay-by-equality of login messages sound.
#include "proto/messages.h"

#include <cstddef>
#include <cstdint>

using namespace kw::proto;

namespace {

template <class M>
void roundTrip(ByteView in) {
    M m;
    if (!decode(in, m)) return;
    const Bytes again = encode(m);
    if (again.size() != in.size() || !std::equal(again.begin(), again.end(), in.begin()))
        __builtin_trap();
}

// Ping and Pong padding may hold any bytes; only its length survives the round trip.
template <class M>
void echo(ByteView in) {
    M m;
    if (decode(in, m) && encode(m).size() != in.size()) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    (void)messageType(in);
    roundTrip<LoginStart>(in);
    roundTrip<LoginChallenge>(in);
    roundTrip<LoginProof>(in);
    roundTrip<LoginResult>(in);
    roundTrip<LoginRefused>(in);
    roundTrip<RedirectKey>(in);
    roundTrip<MemberList>(in);
    roundTrip<Connect>(in);
    roundTrip<Disconnect>(in);
    roundTrip<Intro>(in);
    roundTrip<PeerOffline>(in);
    roundTrip<NatReport>(in);
    roundTrip<PeerNat>(in);
    echo<Ping>(in);
    echo<Pong>(in);
    (void)decodeEmpty(in, MessageType::Bye);
    return 0;
}
