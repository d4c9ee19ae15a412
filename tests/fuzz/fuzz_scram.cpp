// The SCRAM text parsers on both sides and the base64 decoder under them.
#include "proto/scram.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace kw::proto;

namespace {

struct State {
    ScramVerifier verifier;
    ScramClientKeys kept;
    State() {
        const Bytes salt{1, 2, 3, 4};
        verifier = *scramMakeVerifier("pw", salt, kScramMinIterations);
        kept.salt = salt;
        kept.iterations = kScramMinIterations;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static State s;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Bytes decoded;
    if (base64Decode(text, decoded) && base64Encode(decoded) != text)
        __builtin_trap(); // strict decoding: only the canonical spelling is accepted
    (void)scramUnescapeName(text);

    if (auto first = scramParseClientFirst(text)) {
        ScramServer server(*first, s.verifier, "srv", Bytes(32, 7));
        std::string final;
        (void)server.clientFinal(text, final);
    }
    // Kept keys avoid a PBKDF2 run per input.
    ScramClient client("u", "abc", std::string(kScramGs2Header), {});
    std::string clientFinal;
    (void)client.serverFirst(text, s.kept, clientFinal);
    (void)client.serverFinal(text);

    static ScramServer server(*scramParseClientFirst("p=kw-nx,,n=u,r=abc"), s.verifier, "srv",
                              Bytes(32, 7));
    std::string serverFinal;
    if (server.clientFinal(text, serverFinal))
        __builtin_trap(); // a proof for a password the fuzzer does not know
    return 0;
}
