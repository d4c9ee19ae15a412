// What members read from the cluster's bus and bucket: presence lines (kw.presence.online),
// heartbeats, account keys and verifier values. The first byte picks the codec, the rest is
// the line or value. Anything decodes or is refused; what decodes is encoded again and decodes
// to the same fields, so no member can read a line differently from the one that wrote it.
#include "server/cluster/accounts_kv.h"
#include "server/cluster/member_table.h"
#include "server/cluster/remote_presence.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace kw;
using namespace kw::server::cluster;

namespace {

void online(std::string_view line) {
    const auto entry = decodeOnline(line);
    if (!entry) return;
    const auto again = decodeOnline(encodeOnline(*entry));
    if (!again || again->member != entry->member || again->user != entry->user ||
        again->node != entry->node || again->session != entry->session || again->at != entry->at)
        std::abort();
}

void heartbeat(std::string_view line) {
    const auto beat = decodeHeartbeat(line);
    if (!beat) return;
    const auto again = decodeHeartbeat(encodeHeartbeat(*beat));
    if (!again || again->name != beat->name || again->boot != beat->boot ||
        again->seq != beat->seq || again->sessions != beat->sessions ||
        again->capacity != beat->capacity || again->interval != beat->interval ||
        again->address != beat->address || again->key != beat->key)
        std::abort();
}

void verifier(std::string_view value) {
    const auto v = decodeVerifier(value);
    if (!v) return;
    const auto again = decodeVerifier(encodeVerifier(*v));
    if (!again || again->salt != v->salt || again->iterations != v->iterations ||
        again->storedKey != v->storedKey || again->serverKey != v->serverKey)
        std::abort();
}

void key(std::string_view text) {
    if (const auto k = accountKey(text)) {
        const auto user = userOfKey(*k);
        if (!user || *user != text) std::abort();
    }
    (void)userOfKey(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0: online(text); break;
    case 1: heartbeat(text); break;
    case 2: verifier(text); break;
    case 3: key(text); break;
    default: (void)parseFields(text); break;
    }
    return 0;
}
