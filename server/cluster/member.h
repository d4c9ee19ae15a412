// One kwserver as a member of a cluster: its NATS link, its copy of the account bucket, its
// heartbeat in the member table, and presence across the members (remote_presence.h). main
// opens it before the server starts and attaches it to the server; everything runs on the
// server's loop.
#pragma once

#include "server/cluster/accounts_kv.h"
#include "server/cluster/bus.h"
#include "server/cluster/membership.h"
#include "server/cluster/remote_presence.h"
#include "server/cluster_hooks.h"
#include "server/config.h"

#include "proto/crypto.h"

#include <asio/io_context.hpp>

#include <memory>
#include <string>

namespace kw::server {
class Server;
}

namespace kw::server::cluster {

// How long a member waits at start for its copy of the account bucket.
inline constexpr std::chrono::seconds kAccountsReadyDeadline{15};

class ClusterMember final : private ClusterHooks {
public:
    // Connects to NATS with the credentials file, opens the account bucket and fills the
    // member's copy of it (running the loop until it is complete). nullptr with a sentence in
    // error and the exit status in exitCode (kExitBusUnreachable when NATS cannot be reached;
    // 2 for a bad --cluster or credentials file).
    static std::unique_ptr<ClusterMember> open(asio::io_context& io, const ServerConfig& config,
                                               const proto::EcKeyPair& staticKey,
                                               std::string& error, int& exitCode);
    ~ClusterMember();
    ClusterMember(const ClusterMember&) = delete;
    ClusterMember& operator=(const ClusterMember&) = delete;

    // Hooks the member into the server; before server.start().
    void attach(Server& server);

private:
    ClusterMember(asio::io_context& io, const ServerConfig& config,
                  const proto::EcKeyPair& staticKey);
    bool listening(std::uint16_t port, std::string& error) override;
    void loggedIn(Session& session) override;
    void stopping() override;
    void report(ClusterStatus& status) const override;
    AccountStore::Result find(std::string_view user, proto::ScramVerifier& verifier) const;
    void onMemberEvent(const MemberEvent& event);
    void onLink(bool up);

    asio::io_context& m_io;
    ServerConfig m_config;
    const proto::EcKeyPair& m_staticKey;
    std::unique_ptr<Bus> m_bus;
    std::unique_ptr<AccountsKv> m_accounts;
    AccountMirror m_mirror;
    std::unique_ptr<AccountWatch> m_watch;
    std::unique_ptr<Membership> m_membership;
    std::unique_ptr<RemotePresence> m_presence;
    std::shared_ptr<const MemberKeys> m_memberKeys; // null: no members file
    Server* m_server = nullptr;
    std::string m_name;
    bool m_stopped = false;
};

} // namespace kw::server::cluster
