// Where cluster mode (server/cluster/member.h) plugs into one server. A single server has no
// hooks and behaves as it always did; a member gets them attached before it starts.
#pragma once

#include "server/accounts.h"
#include "server/sessions.h"
#include "server/status.h"

#include "proto/scram.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kw::server {

// Account lookups for the login, when they come from elsewhere than the SQLite file.
using AccountFinder =
    std::function<AccountStore::Result(std::string_view user, proto::ScramVerifier& verifier)>;

class ClusterHooks {
public:
    // The socket is bound to `port`; called before the port file is written, so whoever waits
    // for that file finds the member in the cluster. false with a reason fails the start.
    virtual bool listening(std::uint16_t port, std::string& error) = 0;
    // A login has just succeeded here, before the server ends or resumes an older local
    // session of the same user and introduces the watchers.
    virtual void loggedIn(Session& session) = 0;
    // The server is stopping (a signal): say goodbye and let go of the loop.
    virtual void stopping() = 0;
    // Fills the cluster's part of the status report, on the loop.
    virtual void report(ClusterStatus& /*status*/) const {}

protected:
    ~ClusterHooks() = default;
};

// What a member may do to the server's own sessions (implemented by Server).
class ClusterHost {
public:
    // Ends an online session: with `replaced` the node is told Replaced first and its
    // watchers PeerOffline, as for a second login on one server; without, the session is
    // dropped silently (its node resumed on another member, the user is still online).
    virtual void endForCluster(Session& session, bool replaced, const std::string& detail) = 0;
    virtual std::size_t onlineCount() const = 0;
    // Sends one message on a session of this server (a member's MemberList after a login).
    virtual void sendToSession(Session& session, const proto::Bytes& payload) = 0;

protected:
    ~ClusterHost() = default;
};

} // namespace kw::server
