// One full SCRAM exchange with channel binding, run the way a node and the server run it, for
// tests that check a stored verifier against a password.
#pragma once

#include "proto/scram.h"

#include <string>

namespace kw::test {

inline bool scramLogin(const proto::ScramVerifier& stored, const std::string& user,
                       const std::string& password) {
    const proto::Bytes binding(32, 0x5a);
    proto::ScramClient client(user, proto::scramMakeNonce(), std::string(proto::kScramGs2Header),
                              binding);
    auto first = proto::scramParseClientFirst(client.clientFirst());
    if (!first) return false;
    proto::ScramServer server(*first, stored, proto::scramMakeNonce(), binding);
    std::string clientFinal, serverFinal;
    return client.serverFirst(server.serverFirst(), password, clientFinal) &&
           server.clientFinal(clientFinal, serverFinal) && client.serverFinal(serverFinal);
}

} // namespace kw::test
