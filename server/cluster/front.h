// `kwserver --front --cluster URLS`: a server that takes no sessions of its own. It listens to
// the members' heartbeats (membership.h) and answers each login with the protocol's redirect
// to the least loaded live member; with no live member that has room, the login is refused
// with BadStatus (6, "not now"), as a full session table refuses it on one server.
//
// The front heartbeats too, with capacity 0, so that the others see it and never pick it.
// Runs on the server's loop, like the membership it owns.
#pragma once

#include "server/cluster/bus.h"
#include "server/cluster/membership.h"
#include "server/login.h"

#include <asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace kw::server {
class Server;
}

namespace kw::server::cluster {

struct FrontOptions {
    std::string name;                                // its member name
    std::string address;                             // where nodes reach the front
    std::chrono::milliseconds interval{500};         // its heartbeat, and the bound it judges by
};

class Front {
public:
    Front(asio::io_context& io, Bus& bus, Server& server, FrontOptions options);
    Front(const Front&) = delete;
    Front& operator=(const Front&) = delete;
    ~Front();

    // Starts the membership and makes the server redirect; false with a reason.
    bool start(std::string& error);
    // Says goodbye on the bus; logins are refused from now on.
    void stop();
    // The member for the next login, counted against its load until its next heartbeat.
    std::optional<MemberChoice> pick();

private:
    Server& m_server;
    Membership m_membership;
    std::set<std::string> m_unreachable;   // members whose address was logged as unusable
};

// Whether nodes elsewhere can log in at HOST:PORT: not a wildcard address such as 0.0.0.0.
bool reachableAddress(const std::string& address);

} // namespace kw::server::cluster
