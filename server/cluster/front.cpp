#include "server/cluster/front.h"

#include "server/config.h"
#include "server/log.h"
#include "server/server.h"

#include <asio/ip/address.hpp>

namespace kw::server::cluster {

bool reachableAddress(const std::string& address) {
    const auto parsed = parseHostPort(address, false);
    if (!parsed) return false;
    asio::error_code ec;
    const auto ip = asio::ip::make_address(parsed->host, ec);
    return ec || !ip.is_unspecified();   // a name is for the node to resolve
}

Front::Front(asio::io_context& io, Bus& bus, Server& server, FrontOptions options)
    : m_server(server),
      m_membership(io, bus,
                   MembershipOptions{.name = options.name,
                                     .address = options.address,
                                     .capacity = 0,
                                     .publicKey = {},
                                     .interval = options.interval,
                                     .missedHeartbeats = kDefaultMissedHeartbeats},
                   [] { return std::uint32_t{0}; }, nullptr) {}

Front::~Front() { stop(); }

bool Front::start(std::string& error) {
    if (!m_membership.start(error)) return false;
    m_server.setMemberPicker([this] { return pick(); });
    logLine("cluster: this server is a front: every login is redirected to the least loaded "
            "live member");
    return true;
}

void Front::stop() {
    m_server.setMemberPicker([] { return std::optional<MemberChoice>{}; });
    m_membership.stop(true);
}

std::optional<MemberChoice> Front::pick() {
    const auto member = m_membership.pickLeastLoaded();
    if (!member) return std::nullopt;
    const std::string& name = member->last.name;
    if (!reachableAddress(member->last.address)) {
        // A redirect there would strand the node; one line per member says what to fix.
        if (m_unreachable.insert(name).second)
            logLine("cluster: member " + name + " names " + member->last.address +
                    " as its address, which no node can log in to; start it with a "
                    "--listen address that nodes reach");
        return std::nullopt;
    }
    m_unreachable.erase(name);
    return MemberChoice{name, member->last.address};
}

} // namespace kw::server::cluster
