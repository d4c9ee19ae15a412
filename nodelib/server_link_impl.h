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
// A node that knows another member of its cluster (docs/protocol.md 8.7) keeps its idle
// Keepalive closer, so that it finds its member dead within 5 s of its death where the host
// reports the closed port (3 s, then 1 s for the ICMP error's confirmation), and within
// 6 s where it stays silent. It costs members 5/3 of the Keepalives; a single server's nodes
// keep kKeepaliveIdle.
inline constexpr Duration kClusterKeepaliveIdle = 3s;
using proto::timing::kSessionSilence;
// A Keepalive whose ack is missing this long is sent again, so that lost datagrams alone do not
// cost the session: the server counts as gone only when six in a row went unanswered.
inline constexpr Duration kKeepaliveRetry = 500ms;
// A Keepalive with no authenticated packet from the server this long after it (the resends
// above included) loses the session: a member that died is left within kKeepaliveIdle plus
// this, not kSessionSilence. At a fifth of the datagrams lost each way, six round trips fail
// in a row about once in 450 tries (one every 40 minutes at one Keepalive every 5 s), and a
// false loss costs a silent resume.
inline constexpr Duration kKeepaliveAnswer = 3s;
// Logging in again by itself to one target: retried after these, doubling (server_targets.h).
inline constexpr Duration kBackoffMin = failover::kRetryMin;
inline constexpr Duration kBackoffMax = failover::kRetryMax;
// A login by itself gives a target this long to answer its handshake before the next target
// is tried, when there is another; the only one gets the whole kLoginDeadline.
inline constexpr Duration kTargetAnswer = 2s;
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
