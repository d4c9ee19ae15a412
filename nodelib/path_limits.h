// The path layer's timers and limits in one place; those that the peer relies on too are the
// protocol's (proto/timing.h). Log lines format their figures from these, so what a line says
// and what the node does cannot drift apart.
#pragma once

#include "nodelib/net.h"
#include "proto/timing.h"

#include <chrono>
#include <cstddef>

namespace kw::node::path {

using namespace std::chrono_literals;

// Checks: PeerInit (initiator) and punches (responder) go to every candidate at once, first
// 20 ms apart, each gap half as long again as the one before, at most 500 ms apart, for
// kCheckLifetime.
inline constexpr Duration kCheckFirstGap = 20ms;
inline constexpr Duration kCheckMaxGap = 500ms;
inline constexpr int kCheckGapGrowthPercent = 150;
using proto::timing::kCheckLifetime;
inline constexpr std::size_t kMaxIncoming = 4; // introductions a responder waits on per peer
// A PeerInit that arrives before its own Intro (the two take different roads) is kept this
// long, a few per introduction id and a bounded number in all, and answered when the Intro comes.
inline constexpr Duration kEarlyInitHold = 500ms;
inline constexpr std::size_t kEarlyInitsPerIntro = 4;
inline constexpr std::size_t kMaxEarlyInits = 64;

// Consent: what one introduction can make this node send.
inline constexpr unsigned kProbesPerIntro = 256;  // datagrams for one introduction
inline constexpr unsigned kProbesPerSecond = 400; // datagrams for all introductions together
// Introductions for users that are not peer objects here (anyone who can log in may ask for
// this node, and a called party answers callers it never added) get a smaller share: enough to
// open this node's NAT for the caller's handshake in its first seconds, too little to make this
// node a useful source of traffic at ports that strangers name.
inline constexpr unsigned kStrangerProbesPerIntro = 96;
inline constexpr unsigned kStrangerProbesPerSecond = 64;
// And before its path is verified, a stranger's introduction gets at most this many times the
// bytes that came for it, to any address but the one where the server sees the stranger (the
// server has proven that one with its cookie): the LAN and relayed candidates that it names
// could be anyone's.
inline constexpr std::size_t kStrangerAmplification = 3;

// The relay: after P2PTryTime without a direct path the relayed pairs are checked too; the
// verdict "no path at all" waits this much longer for an allocation that is still on its way.
inline constexpr Duration kRelayVerdictGrace = 4s;
// While a peer is reached through the relay, a new introduction now and then checks direct
// pairs again (the server introduces a pair at most once per kIntroRateLimit): first after
// kDirectRecheck, each gap twice the last, up to kDirectRecheckMax. A recheck sends
// kRecheckRounds rounds (about a quarter of a second of the pacing above); an address that was
// in kSilentRechecks rechecks without a direct path is left out of later ones, and when none
// is left the rechecks stop. Either side's addresses changing starts this over.
inline constexpr Duration kDirectRecheck = 6s;
inline constexpr Duration kDirectRecheckMax = 96s;
inline constexpr unsigned kRecheckRounds = 6;
inline constexpr unsigned kSilentRechecks = 2;
static_assert(kDirectRecheck > proto::timing::kIntroRateLimit);
static_assert(kDirectRecheckMax >= 60s);

// Keepalives: an idle path carries a packet at least every kPeerKeepaliveIdle (NATs may forget
// a mapping after 20 s of silence).
using proto::timing::kPeerKeepaliveIdle;
// A path is in doubt when an answer (Pong) is this late or nothing was heard for this long
// past the peer's keepalive interval; then it is probed every kProbeGap, and after
// kRecheckAfter in doubt the node asks for a new introduction while it keeps the path.
inline constexpr Duration kAnswerOverdue = 500ms;
inline constexpr Duration kSilenceOverdue = kPeerKeepaliveIdle + 2s;
inline constexpr Duration kProbeGap = 250ms;
inline constexpr Duration kRecheckAfter = 250ms;
// Asked again this often while the doubt lasts: the server introduces a pair at most once per
// kIntroRateLimit unless an address of the pair has changed since.
inline constexpr Duration kRecheckRepeat = 250ms;
// In doubt this long with nothing heard: the path is down.
inline constexpr Duration kDownAfterDoubt = 8s;
// The server says the peer went offline: the path is probed at once and stays if it answers
// within this long (a path that answers end to end outlives the control plane: a server or
// cluster member restarting, a bus outage); it is down if it does not.
inline constexpr Duration kOfflineProof = 1s;
inline constexpr Duration kRetiredGrace = 3s; // Pongs already on their way over a replaced session

// Signalling through the server: Connect and CandidateOffer are resent, first after 250 ms,
// doubling up to 4 s apart, until acknowledged; Connect again every 10 s while no path is up.
inline constexpr Duration kSignalFirstResend = 250ms;
inline constexpr Duration kSignalMaxResend = 4s;
inline constexpr int kOfferResends = 8;
// Direct endpoints (a port mapping) that PeerCandidates may add to one introduction.
inline constexpr unsigned kOfferedDirect = 2;
// A node with a port mapping sends no direct check of an introduction for this long after the
// introduction (or the mapping) came, so that the peer's checks arrive through the mapping first
// (peer_checks.cpp says why).
inline constexpr Duration kMappedKnockFirst = 200ms;
inline constexpr Duration kConnectRepeat = 10s;
inline constexpr std::size_t kRememberedIntros = 32; // ids seen, so a resent Intro is acked only
inline constexpr std::size_t kMaxPeerNats = 256;     // PeerNat reports kept for users

// The birthday case (birthday.h, docs/protocol.md 9.11): the opener's spare sockets, at most
// this many open on the node at a time, each sending one datagram to the peer's mapped
// address; the prober's datagrams to distinct ports of the peer's public address, this many
// per relayed session, this many a second. The spares that did not meet close when the window
// ends; a peer plays again at most once per kBirthdayRetry, each time its session is relayed.
inline constexpr unsigned kBirthdaySpares = 256;
inline constexpr unsigned kBirthdayProbes = 1024;
inline constexpr unsigned kBirthdayProbesPerSecond = 256;
inline constexpr Duration kBirthdayWindow = 6s;
inline constexpr Duration kBirthdayRetry = 60s;
static_assert(kBirthdayWindow > kBirthdayProbes / kBirthdayProbesPerSecond * 1s);

inline double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace kw::node::path
