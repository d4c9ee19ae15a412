// `kwserver --front --cluster URLS`: a server that takes no sessions of its own. It listens to
// the members' heartbeats (membership.h) and answers each login with the protocol's redirect
// to the least loaded live member; with no live member that has room, the login is refused
// with BadStatus (6, "not now"), as a full session table refuses it on one server.
//
// The front heartbeats too, with capacity 0, so that the others see it and never pick it.
// main opens it before the server starts and attaches it; it runs on the server's loop.
#pragma once

#include "server/cluster/bus.h"
#include "server/cluster/membership.h"
#include "server/cluster_hooks.h"
#include "server/config.h"
#include "server/login.h"

#include <asio/io_context.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kw::server {
class Server;
}

namespace kw::server::cluster {

class Front final : private ClusterHooks {
public:
    // Connects to NATS; nullptr with a sentence in error and the exit status in exitCode
    // (kExitBusUnreachable when NATS cannot be reached, 2 for a bad --cluster or credentials
    // file). The front's heartbeats are signed with staticKey, which must outlive it.
    static std::unique_ptr<Front> open(asio::io_context& io, const ServerConfig& config,
                                       const proto::EcKeyPair& staticKey, std::string& error,
                                       int& exitCode);
    ~Front();
    Front(const Front&) = delete;
    Front& operator=(const Front&) = delete;

    // Makes the server redirect every login; before server.start().
    void attach(Server& server);
    // The member for the next login, counted against its load until its next heartbeat.
    std::optional<MemberChoice> pick();

private:
    Front(asio::io_context& io, const ServerConfig& config, const proto::EcKeyPair& staticKey)
        : m_io(io), m_config(config), m_staticKey(staticKey) {}
    bool listening(std::uint16_t port, std::string& error) override;
    void loggedIn(Session&) override {} // a front's logins all end in a redirect
    void stopping() override;
    void report(ClusterStatus& status) const override;

    asio::io_context& m_io;
    ServerConfig m_config;
    const proto::EcKeyPair& m_staticKey;
    std::shared_ptr<const MemberKeys> m_memberKeys; // null: no members file
    std::unique_ptr<Bus> m_bus;
    std::unique_ptr<Membership> m_membership;
    std::set<std::string> m_unreachable; // members whose address was logged as unusable
    std::string m_name;
    std::map<std::string, std::uint64_t> m_redirects; // member -> logins sent there
    std::uint64_t m_refusedNoMember = 0;
    // Until then the table may still lack members whose first heartbeat is on its way: every
    // login is held, so that the first ones are neither refused nor all sent to whichever
    // member was heard first.
    MemberClock::time_point m_warmUntil{};
};

// How long a fresh front holds logins: one heartbeat interval for every member's first beat,
// and a quarter more for the bus's delay.
inline std::chrono::milliseconds frontWarmUp(std::chrono::milliseconds interval) {
    return interval + interval / 4;
}

// Whether nodes elsewhere can log in at HOST:PORT: not a wildcard address such as 0.0.0.0.
bool reachableAddress(const std::string& address);

} // namespace kw::server::cluster
