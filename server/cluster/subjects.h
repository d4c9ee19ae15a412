// The cluster's subjects, laid out so that the sender is always the subject's last part and a
// NATS permission can pin it: member NAME may publish only subjects that end in NAME.
//   broadcast: kw.<kind>.<sender>                    (heartbeat, leave, online, offline, sync)
//   directed:  kw.<kind>.<hex receiver>.<sender>     (state, intro, introreply, cand)
// The receiver goes in lowercase hex so that it is one subject token whatever dots its name
// holds; `kw.intro.*.NAME` then matches exactly what NAME sends. Receivers check that the name
// in a body is the sender of its subject (namesOnlySender), so a credential that may publish
// more than it should still cannot speak for another member.
// scripts/nats-cluster and tests/cluster/nats_cluster.cpp write the permissions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kw::server::cluster {

inline constexpr std::string_view kHeartbeatKind = "kw.member.heartbeat";
inline constexpr std::string_view kLeaveKind = "kw.member.leave";
inline constexpr std::string_view kOnlineKind = "kw.presence.online";
inline constexpr std::string_view kOfflineKind = "kw.presence.offline";
inline constexpr std::string_view kSyncKind = "kw.presence.sync";
inline constexpr std::string_view kStateKind = "kw.presence.state";
inline constexpr std::string_view kIntroKind = "kw.intro";
inline constexpr std::string_view kIntroReplyKind = "kw.introreply";
inline constexpr std::string_view kCandidatesKind = "kw.cand";

std::string broadcastSubject(std::string_view kind, std::string_view sender);
// What a member subscribes to for a broadcast kind: every sender's.
std::string broadcastFilter(std::string_view kind);
std::string directedSubject(std::string_view kind, std::string_view receiver,
                            std::string_view sender);
// What a member subscribes to for a directed kind: everything sent to it.
std::string directedFilter(std::string_view kind, std::string_view receiver);

// The sender that a subject of the broadcast kind (or, with a receiver, the directed kind)
// names; nullopt when the subject is not of that kind or its last part is not a member name.
std::optional<std::string> broadcastSender(std::string_view subject, std::string_view kind);
std::optional<std::string> directedSender(std::string_view subject, std::string_view kind,
                                          std::string_view receiver);

// Whether every `member=`, `from=` and `name=` field in body's lines names `sender` (a line
// with none is left to the body's parser, which refuses it as malformed).
bool namesOnlySender(std::string_view body, std::string_view sender);

} // namespace kw::server::cluster
