// The server link's timers, shared by its parts: server_link.cpp (the state machine and its
// dispatch), server_connect.cpp (resolving, the handshake, the cookie and resends),
// server_login.cpp (SCRAM, results, redirects) and server_session.cpp (keepalives, silence,
// SessionUnknown, logging in again). Internal to the node library.
#pragma once

#include "nodelib/server_link.h"
#include "proto/timing.h"

namespace kw::node {
namespace serverlink {

using namespace std::chrono_literals;

// A login that the server has not completed by then cannot complete: its half-open session
// is gone.
inline constexpr Duration kLoginDeadline = proto::timing::kHalfOpenLifetime;
// Resent quickly so that a lost datagram on a lossy uplink costs the login a fraction of a
// second, not its 10 s budget: at 20 % loss each way a third of the exchanges fail, and a
// login is three of them. The server answers a repeat with the same bytes, so a resend that
// crosses a slow answer costs one datagram and nothing else.
inline constexpr Duration kHandshakeFirstResend = 150ms;
inline constexpr Duration kHandshakeMaxResend = 300ms;
inline constexpr Duration kLoginResend = 300ms;
using proto::timing::kKeepaliveIdle;
using proto::timing::kSessionSilence;
// A Keepalive whose ack is missing this long is sent again, so that lost datagrams alone do not
// cost the session: kSessionSilence then means about ten Keepalives went unanswered.
inline constexpr Duration kKeepaliveRetry = 1s;
inline constexpr Duration kBackoffMin = 1s;
inline constexpr Duration kBackoffMax = 10s;
// How long a SessionUnknown waits for the authenticated answer that proves it false, with one
// resend of the Keepalive halfway.
inline constexpr Duration kLossConfirm = 1s;
// UDP to the server that has had no answer this long after the first ServerInit gives way to
// the stream (ServerCfg Stream, or the StreamEndpoint of an earlier login): long enough for any
// UDP round trip a login could live with, short enough that the login over TCP or TLS (a few
// round trips more) still ends within a second on a network that drops UDP.
inline constexpr Duration kStreamFallback = 500ms;
// A logged-in session whose Keepalive has gone unanswered this long (the first and two resends)
// moves to the stream, well before the 15 s of silence that would cost it the session.
inline constexpr Duration kStreamMoveAfter = 3s;
// Intros kept while the LoginResult they overtook is missing; the server resends the rest.
inline constexpr std::size_t kMaxEarlyIntros = 8;

} // namespace serverlink
} // namespace kw::node
