// The MemberList that a member sends a node after its login and a front sends before a
// redirect (docs/protocol.md 8.7): the live members that take logins, each with the address
// nodes log in to and its static key's fingerprint, so that a node whose member goes silent
// logs in again at another one, pinned. At most proto::kMaxListedMembers, the least loaded
// first; a member without a key in its heartbeat, or with an address no node can use or that
// does not fit the message, is left out.
#pragma once

#include "server/cluster/member_table.h"

#include "proto/messages.h"

namespace kw::server::cluster {

proto::MemberList listMembers(const MemberTable& table);
// The encoded message, or empty when no member qualifies.
proto::Bytes encodeMemberList(const MemberTable& table);

} // namespace kw::server::cluster
