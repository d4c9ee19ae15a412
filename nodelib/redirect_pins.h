// The server keys that redirects named, for the node that follows the redirect. A front names
// the member's key fingerprint in its redirect ((Param){(Redirect){...(Key){HEX}}}); the
// application usually starts a new node for the new address with a ServerCfg of only Name and
// Addr (the console client does), so the pin travels here, inside the library: a node whose
// ServerCfg has no Key= and whose Name and Addr are those of a redirect this process was given
// pins that key as if ServerCfg had said Key=. A ServerCfg Key= of its own always wins.
//
// Process-wide and thread-safe: redirects arrive on one node's I/O thread, and the node that
// follows is started from the application's thread.
#pragma once

#include "proto/crypto.h"

#include <optional>
#include <string>

namespace kw::node {

// Keeps at most kMaxRedirectPins targets, the latest; the same target again takes the new key.
inline constexpr std::size_t kMaxRedirectPins = 64;

void rememberRedirectKey(const std::string& object, const std::string& address,
                         const proto::Digest& fingerprint);
// address as the node's ServerCfg gave it, in the HostPort text form.
std::optional<proto::Digest> redirectKeyFor(const std::string& object, const std::string& address);

} // namespace kw::node
