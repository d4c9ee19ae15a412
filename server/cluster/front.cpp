/*
 * Answers logins without taking them: pick() turns each into a redirect, a hold or a refusal, from
 * what the membership's table says about the other members. open() settles the configuration and
 * the NATS link, attach() hooks the front into the server, and listening() joins the cluster,
 * since the default name and address need the port. Until listening() has created the membership,
 * pick() has nothing to choose from and returns nullopt.
 */
#include "server/cluster/front.h"

#include "server/cluster/bus_setup.h"
#include "server/cluster/member_list.h"
#include "server/log.h"
#include "server/server.h"

#include "proto/endpoint.h"

#include <asio/ip/address.hpp>
#include <asio/ip/host_name.hpp>

namespace kw::server::cluster {

bool reachableAddress(const std::string& address) {
    const auto parsed = proto::parseHostPort(address, proto::kConfiguredAddress);
    if (!parsed) return false;
    asio::error_code ec;
    const auto ip = asio::ip::make_address(parsed->host, ec);
    return ec || !ip.is_unspecified(); // a name is for the node to resolve
}

std::unique_ptr<Front> Front::open(asio::io_context& io, const ServerConfig& config,
                                   const proto::EcKeyPair& staticKey, std::string& error,
                                   int& exitCode) {
    if (config.member && !validMemberName(*config.member)) {
        exitCode = 2;
        error = "--member " + *config.member + ": a front's name must be " + kMemberNameRule;
        return nullptr;
    }
    std::unique_ptr<Front> front(new Front(io, config, staticKey));
    front->m_memberKeys = loadMemberKeys(config.clusterMembersFile, error);
    // A null key list is also the valid result without a members file, so the text in error
    // decides whether loading failed.
    if (!error.empty()) {
        exitCode = 2;
        return nullptr;
    }
    front->m_bus = connectConfigured(io, config.cluster.value_or(""), config.clusterCreds,
                                     "kwserver front", error, exitCode);
    if (!front->m_bus) return nullptr;
    logLine("cluster: front connected to NATS through " + front->m_bus->connectedUrl());
    return front;
}

Front::~Front() {
    // The membership works on *m_bus, so it has to go while the bus still exists.
    m_membership.reset();
    m_bus.reset();
}

void Front::attach(Server& server) {
    // The empty second argument is where a member passes its account lookup. The picker captures
    // this, so the front must outlive the server's last login.
    server.attachCluster(*this, {});
    server.setMemberPicker([this] { return pick(); });
}

bool Front::listening(std::uint16_t port, std::string& error) {
    asio::error_code ec;
    std::string host = asio::ip::host_name(ec);
    if (ec || host.empty()) host = "kwserver";
    MembershipOptions options;
    options.name = m_config.member.value_or(host + ":" + std::to_string(port));
    m_name = options.name;
    HostPort address = m_config.listen;
    // The port passed in replaces the configured one, but a configured member address is taken
    // whole, with its own port.
    address.port = port;
    if (m_config.memberAddress) address = *m_config.memberAddress;
    options.address = address.text();
    options.capacity = 0;
    options.publicKey = proto::toHex(m_staticKey.pub);
    options.signingKey = &m_staticKey;
    options.memberKeys = m_memberKeys;
    if (m_memberKeys && !checkListed(*m_memberKeys, options.name, m_staticKey.pub, error))
        return false;
    options.interval = std::chrono::milliseconds(m_config.clusterHeartbeatMs);
    // No event handler is needed, because pick() reads the table afresh for each login.
    m_membership = std::make_unique<Membership>(
        m_io, *m_bus, options, [] { return std::uint32_t{0}; }, nullptr);
    if (!m_membership->start(error)) {
        error = "cannot join the cluster as the front " + options.name + ": " + error;
        return false;
    }
    // Counted from the successful start: with an interval of 2000 ms, logins are held for 2500 ms.
    m_warmUntil = MemberClock::now() + frontWarmUp(options.interval);
    logLine("cluster: front " + options.name +
            ": every login is redirected to the least "
            "loaded live member");
    return true;
}

void Front::report(ClusterStatus& status) const {
    status.role = "front";
    status.name = m_name;
    reportBus(*m_bus, status);
    if (m_membership) m_membership->report(status);
    status.redirects = m_redirects;
    status.refusedNoMember = m_refusedNoMember;
}

void Front::stopping() {
    if (m_membership) m_membership->stop(true);
}

std::optional<MemberChoice> Front::pick() {
    if (!m_membership) return std::nullopt;
    if (MemberClock::now() < m_warmUntil) {
        MemberChoice hold;
        hold.hold = true;
        return hold;
    }
    const auto member = m_membership->pickLeastLoaded();
    if (!member) {
        ++m_refusedNoMember;
        return std::nullopt;
    }
    const std::string& name = member->last.name;
    if (!reachableAddress(member->last.address)) {
        // A redirect there would strand the node; one line per member says what to fix.
        ++m_refusedNoMember;
        // insert() reports true only for a name not yet in the set, so repeated logins do not
        // repeat the line.
        if (m_unreachable.insert(name).second)
            logLine("cluster: member " + name + " names " + member->last.address +
                    " as its address, which no node can log in to; give it --member-address");
        return std::nullopt;
    }
    // Forgets the earlier complaint, so that a member whose address becomes unusable again is
    // logged again.
    m_unreachable.erase(name);
    ++m_redirects[name];
    // The node pins the member's key from the redirect (docs/protocol.md): a front that
    // checks heartbeats against the members file vouches for the key it names.
    const auto key = publicKeyFromHex(member->last.key);
    // With the redirect, the members where the node may log in again by itself later.
    return MemberChoice{name, member->last.address,
                        key ? proto::toHex(proto::sha256(*key)) : std::string(),
                        encodeMemberList(m_membership->table())};
}

} // namespace kw::server::cluster
