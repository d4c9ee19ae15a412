// The protocol's timers: the ones that both ends of a session, or both peers of a pair, rely on
// the other to keep. Each side's own pacing (resends of its requests, back-off, probe budgets)
// stays with that side: nodelib/path_limits.h, nodelib/server_link.cpp, server/sessions.h and
// server/presence.h. Log lines format their figures from these (secondsText), so what a line
// says and what the code does cannot drift apart.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace kw::proto::timing {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// ---- Node and server -----------------------------------------------------------------------
// A login has this long: the server drops a session that has not logged in this long after its
// handshake (half-open), and the node gives up an attempt that has no answer by then (code 12).
inline constexpr Millis kHalfOpenLifetime = 10s;
// The node sends Keepalive when it has sent nothing to the server for this long (NATs may drop
// idle UDP mappings after 20 s), and counts its session lost after kSessionSilence without an
// authenticated packet from the server.
inline constexpr Millis kKeepaliveIdle = 5s;
inline constexpr Millis kSessionSilence = 15s;
// The server drops an online session after this without an authenticated packet from its node,
// telling its watchers PeerOffline. A node cut off for between kSessionSilence and this logs in
// again into the session it had (resume).
inline constexpr Millis kIdleTimeout = 30s;
static_assert(3 * kKeepaliveIdle <= kSessionSilence && kSessionSilence < kIdleTimeout,
              "several Keepalives fit into the silence limit, and a node notices the loss of the "
              "server before the server forgets its session");

// ---- Introductions -------------------------------------------------------------------------
// The server introduces the same pair at most once in this time, unless an address of the pair
// has changed since; a node that asks again sooner is answered by the introduction it has.
inline constexpr Millis kIntroRateLimit = 2s;
// An Intro is resent until the node acknowledges it: after 0.2, 0.4, 0.8, 1.6 and 3.2 s.
inline constexpr Millis kIntroFirstResend = 200ms;
inline constexpr int kIntroResends = 5;

// ---- Peer to peer --------------------------------------------------------------------------
// Each peer sends PeerKeepalive when it has sent nothing on the session for this long, so an
// idle path carries a packet at least this often; the other side counts from it.
inline constexpr Millis kPeerKeepaliveIdle = 10s;
// Both peers check the pairs of an introduction for this long: the initiator's PeerInits and
// the responder's punches end together.
inline constexpr Millis kCheckLifetime = 20s;

// "10 s", "0.2 s": a timer as the log lines write it.
inline std::string secondsText(std::chrono::duration<double> d) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", d.count());
    return text;
}

} // namespace kw::proto::timing
