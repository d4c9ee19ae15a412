/*
 * Joins a server to the cluster in two phases. open() runs before the server does: it connects,
 * then drives the loop itself until the account mirror is filled, so that the first login already
 * finds its account. listening() follows once the port is known, and starts the membership and
 * then the remote presence on the same bus. From then on member events and link changes become
 * calls on the presence. Each part uses the ones created before it, which fixes the order of
 * stopping and destruction.
 */
#include "server/cluster/member.h"

#include "server/cluster/member_list.h"

#include "server/log.h"
#include "server/server.h"

#include <unistd.h>

namespace kw::server::cluster {
namespace {

std::string hostName() {
    // The buffer is zeroed and gethostname is given one byte less, so the name stays terminated
    // even if it is cut short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "kwserver";
    return name;
}

bool wildcard(const std::string& host) { return host == "0.0.0.0" || host == "::" || host.empty(); }

} // namespace

ClusterMember::ClusterMember(asio::io_context& io, const ServerConfig& config,
                             const proto::EcKeyPair& staticKey)
    : m_io(io), m_config(config), m_staticKey(staticKey) {}

ClusterMember::~ClusterMember() {
    // Closed first: stopping the account watch deletes its JetStream consumer, a request that
    // waits up to 5 s for an answer (forever, while NATS is unreachable); the consumer is an
    // ephemeral one that JetStream removes by itself once its subscriber is gone.
    if (m_bus) m_bus->close();
    // Users go before what they use: the presence was given the membership, the watch came from
    // m_accounts, and all of them rest on the bus.
    m_presence.reset();
    m_membership.reset();
    m_watch.reset();
    m_accounts.reset();
    m_bus.reset();
}

std::unique_ptr<ClusterMember> ClusterMember::open(asio::io_context& io, const ServerConfig& config,
                                                   const proto::EcKeyPair& staticKey,
                                                   std::string& error, int& exitCode) {
    // Holds for each return up to the key file, as these are configuration errors. From the
    // connect on, the status is kExitBusUnreachable, also when the bucket cannot be opened,
    // watched or read in time.
    exitCode = 2;
    if (config.member && !validMemberName(*config.member)) {
        error = "--member " + *config.member + ": a member name must be " + kMemberNameRule;
        return nullptr;
    }
    BusOptions options;
    auto urls = parseClusterUrls(config.cluster.value_or(""), error);
    if (!urls) {
        error = "--cluster: " + error;
        return nullptr;
    }
    options.urls = std::move(*urls);
    if (config.clusterCreds) {
        auto credentials = readCredentials(*config.clusterCreds, error);
        if (!credentials) return nullptr;
        options.credentials = std::move(*credentials);
    }
    options.clientName = config.member.value_or("kwserver " + hostName());
    std::unique_ptr<ClusterMember> member(new ClusterMember(io, config, staticKey));
    member->m_memberKeys = loadMemberKeys(config.clusterMembersFile, error);
    if (!error.empty()) return nullptr;
    exitCode = kExitBusUnreachable;
    member->m_bus = Bus::connect(io, options, error);
    if (!member->m_bus) return nullptr;
    member->m_accounts = AccountsKv::open(*member->m_bus, AccountsKvOptions{}, error);
    if (!member->m_accounts) return nullptr; // error names the bucket
    // The callbacks keep a reference to the mirror. It stays valid when the unique_ptr is
    // returned, because the member itself lives on the heap and does not move.
    AccountMirror& mirror = member->m_mirror;
    member->m_watch = member->m_accounts->watch([&mirror](
                                                    const AccountChange& c) { mirror.apply(c); },
                                                [&mirror] { mirror.setReady(); }, error);
    if (!member->m_watch) {
        error = "cannot watch the account bucket: " + error;
        return nullptr;
    }
    // The bus posts its deliveries to io, so the mirror fills only while this loop runs it. Slices
    // of 10 ms let ready() and the deadline be checked in between.
    const auto deadline = std::chrono::steady_clock::now() + kAccountsReadyDeadline;
    while (!mirror.ready() && std::chrono::steady_clock::now() < deadline) {
        // An io_context that ran out of work counts as stopped, and run_for would then return at
        // once without handling anything. The restart after the loop leaves it usable for the
        // server in the same way.
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    io.restart();
    if (!mirror.ready()) {
        error = "the account bucket did not answer within " +
                std::to_string(kAccountsReadyDeadline.count()) + " s";
        return nullptr;
    }
    logLine("cluster: connected to NATS through " + member->m_bus->connectedUrl() + "; " +
            std::to_string(mirror.size()) + " accounts in the bucket");
    exitCode = 0;
    return member;
}

void ClusterMember::attach(Server& server) {
    // listening() dereferences this pointer, so attach() has to come first.
    m_server = &server;
    server.attachCluster(*this, [this](std::string_view user, proto::ScramVerifier& v) {
        return find(user, v);
    });
}

AccountStore::Result ClusterMember::find(std::string_view user, proto::ScramVerifier& v) const {
    return m_mirror.find(user, v);
}

bool ClusterMember::listening(std::uint16_t port, std::string& error) {
    HostPort address = m_config.memberAddress.value_or(m_config.listen);
    if (!m_config.memberAddress) {
        address.port = port;
        if (wildcard(address.host)) address.host = hostName();
    }
    m_name = m_config.member.value_or(hostName() + ":" + std::to_string(port));
    // open() checked only a name given with --member. The default can still fail: a host name of
    // 62 characters plus ":7000" makes 67, over the limit of 64.
    if (!validMemberName(m_name)) {
        error = "the member name " + m_name + " must be " + std::string(kMemberNameRule);
        return false;
    }
    if (m_memberKeys && !checkListed(*m_memberKeys, m_name, m_staticKey.pub, error)) return false;
    MembershipOptions options;
    options.name = m_name;
    options.signingKey = &m_staticKey;
    options.memberKeys = m_memberKeys;
    options.address = address.text();
    // Clamped before the cast, since 4294967296 would otherwise become 0, the capacity of a member
    // that takes no logins.
    options.capacity = static_cast<std::uint32_t>(
        std::min<std::size_t>(m_config.maxSessions, UINT32_MAX));
    options.publicKey = proto::toHex(m_staticKey.pub);
    options.interval = std::chrono::milliseconds(m_config.clusterHeartbeatMs);
    ClusterHost& host = m_server->clusterHost();
    // The membership asks for the session count through the first callback. The second can find
    // m_presence still null, as it is created one statement later; onMemberEvent() checks for
    // that.
    m_membership = std::make_unique<Membership>(
        m_io, *m_bus, options, [&host] { return static_cast<std::uint32_t>(host.onlineCount()); },
        [this](const MemberEvent& e) { onMemberEvent(e); });
    m_presence = std::make_unique<RemotePresence>(m_io, *m_bus, *m_membership, m_server->presence(),
                                                  m_server->sessions(), host, m_staticKey, m_name);
    if (!m_membership->start(error) || !m_presence->start(error)) {
        error = "cannot join the cluster as " + m_name + ": " + error;
        return false;
    }
    // Set only after both starts succeeded, so the server's presence never relays into one that
    // failed to join.
    m_server->presence().setRelay(m_presence.get());
    m_bus->onLinkChange([this](bool up) { onLink(up); });
    logLine("cluster: member " + m_name + " at " + address.text() + ", heartbeat every " +
            std::to_string(m_config.clusterHeartbeatMs) + " ms");
    return true;
}

void ClusterMember::loggedIn(Session& session) {
    if (m_presence) m_presence->loggedIn(session);
    // Right after the LoginResult: where the node may log in again by itself if this member
    // goes silent (docs/protocol.md 8.7).
    if (m_membership)
        if (const proto::Bytes list = encodeMemberList(m_membership->table()); !list.empty())
            m_server->clusterHost().sendToSession(session, list);
}

void ClusterMember::onMemberEvent(const MemberEvent& event) {
    // Events about this member's own name are dropped, because its users are local and not remote
    // ones.
    if (!m_presence || event.name == m_name) return;
    switch (event.kind) {
    case MemberEvent::Kind::Up: m_presence->memberUp(event.name); break;
    // A restart is handled as gone and then up: what was known of the old run is dropped before
    // the new one is greeted. The reverse order would end with a running member marked as gone.
    case MemberEvent::Kind::Restarted:
        m_presence->memberGone(event.name);
        m_presence->memberUp(event.name);
        break;
    case MemberEvent::Kind::Down:
    case MemberEvent::Kind::Left: m_presence->memberGone(event.name); break;
    }
}

void ClusterMember::onLink(bool up) {
    if (up && m_presence) m_presence->rejoined();
}

void ClusterMember::report(ClusterStatus& status) const {
    status.role = "member";
    status.name = m_name;
    reportBus(*m_bus, status);
    if (m_membership) m_membership->report(status);
    if (m_presence) m_presence->report(status);
}

void ClusterMember::stopping() {
    // Makes a second call harmless. The relay is detached first, so that the server's presence
    // stops calling m_presence before that is stopped; the presence then stops before the
    // membership it uses.
    if (m_stopped) return;
    m_stopped = true;
    if (m_server) m_server->presence().setRelay(nullptr);
    if (m_presence) m_presence->stop();
    if (m_membership) m_membership->stop(true);
    // The handler captures this and would call rejoined() on a stopped presence if the link came
    // back later.
    m_bus->onLinkChange({});
}

} // namespace kw::server::cluster
