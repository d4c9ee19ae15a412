// What a server's redirect may name, and the addresses that only a redirect named. A server
// that redirects chooses where the node sends next: its fields are checked before anyone prints
// or follows them, and an address that has not answered yet gets a handshake only a few times,
// so a redirect cannot aim the node's resends at a victim. Internal to the node library.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kw::node {

// ServerInits a redirect target gets before it first answers (a CookieReply or a
// ServerResponse); then the attempt waits kRedirectTargetWait after the last one and fails.
inline constexpr std::size_t kRedirectTargetHandshakes = 3;
inline constexpr std::chrono::milliseconds kRedirectTargetWait{1000};

// An object name a node can log in to: 1 to 255 bytes of valid UTF-8 without control
// characters (C0, DEL or C1).
bool validRedirectName(std::string_view name);
// A HOST:PORT as ServerCfg takes it (proto/endpoint.h), in printable ASCII.
bool validRedirectAddress(std::string_view address);
// The text with every byte that validRedirectName refuses written as \xNN, for a log line.
std::string printableText(std::string_view text);

// The process's record of redirect targets that have not answered yet, shared by every node of
// the process (an application follows a redirect with a new node) and kept across kwCPPClean.
// Addresses are compared as HostPort::text() writes them. Thread-safe; at most 16 are kept.
void noteRedirectTarget(std::string_view address);
bool unansweredRedirectTarget(const std::string& addressText);
void redirectTargetAnswered(const std::string& addressText);

} // namespace kw::node
