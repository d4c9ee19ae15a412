// The server keys that redirects named, for the node that follows the redirect. A front names
// the member's key fingerprint in its redirect ((Param){(Redirect){...(Key){HEX}}}); the
// application usually starts a new node for the new address with a ServerCfg of only Name and
// Addr (the console client does), so the pin travels here, inside the library: a node whose
// ServerCfg has no Key= and whose Name and Addr are those of a redirect this process was given
// pins that key as if ServerCfg had said Key=. A ServerCfg Key= of its own always wins.
//
// With the pin it keeps where the redirect came from (the front, with the key it proved) and
// the cluster's members that the front listed, so that the node that follows can log in
// again by itself at the front or another member when its member goes silent
// (server_targets.h).
//
// Process-wide and thread-safe: redirects arrive on one node's I/O thread, and the node that
// follows is started from the application's thread.
#pragma once

#include "proto/crypto.h"
#include "proto/messages.h"

#include <optional>
#include <string>
#include <vector>

namespace kw::node {

// Keeps at most kMaxRedirectPins targets, the latest; the same target again takes the new key.
inline constexpr std::size_t kMaxRedirectPins = 64;

struct RedirectRecord {
    proto::Digest key{}; // the target's
    std::string origin;  // HOST:PORT of the server that redirected; empty: unknown
    proto::Digest originKey{};
    std::vector<proto::ListedMember> members; // what the front listed, maybe nothing
};

void rememberRedirect(const std::string& object, const std::string& address, RedirectRecord record);
// address as the node's ServerCfg gave it, in the HostPort text form.
std::optional<RedirectRecord> redirectFor(const std::string& object, const std::string& address);

} // namespace kw::node
