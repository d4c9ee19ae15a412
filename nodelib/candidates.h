// Candidates: the endpoints a node offers its peers (host addresses with the socket's port;
// the server adds the address it observes, and the relay adds a relayed one later), and the
// consent rules for the endpoints that an introduction asks this node to probe.
#pragma once

#include "nodelib/net.h"

#include <asio/ip/address.hpp>

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace kw::node {

// True for the addresses that are never offered to or probed for a peer off this host:
// unspecified, loopback, multicast and link-local ones (also as IPv4-mapped IPv6).
bool isLocalOnly(const asio::ip::address& address);

struct CandidatePolicy {
    // A node whose server is on loopback talks to peers on this host only: it offers and probes
    // loopback endpoints and nothing else.
    bool serverOnLoopback = false;
    bool ipv6 = false; // the socket reaches IPv6 endpoints
};

// What this node lists at login: each interface address with the socket's port (IPv4 first),
// and the LocalCfg address; loopback only when the server is on loopback. At most max entries.
std::vector<std::string> hostCandidates(const std::vector<asio::ip::address>& interfaces,
                                        const std::string& localCfgIpv4, std::uint16_t port,
                                        const CandidatePolicy& policy, std::size_t max);

// The host candidates with the router's port mapping after them (a mapped address is the
// better guess than the server-observed one, which the server puts first, and the worse one
// than a host address, which a peer on the same LAN reaches without any NAT). When the list is
// full the mapping takes the last host candidate's place.
std::vector<std::string> withMapped(std::vector<std::string> candidates, const Endpoint& mapped,
                                    std::size_t max);

// The endpoints of an introduction that this node may send checks to: IP literals outside
// loopback, link-local, unspecified and multicast, the server-observed one (the first)
// included (only loopback ones when the server is on loopback). Duplicates are dropped;
// refused counts the rest.
struct ConsentedCandidates {
    std::vector<Endpoint> endpoints;
    std::string list; // "a, b, c" for log lines
    unsigned refused = 0;
};
ConsentedCandidates consentedCandidates(const std::vector<std::string>& texts,
                                        const CandidatePolicy& policy);

// Whether a datagram from source may be answered or move a path there. A source that this
// node would never send checks to (port 0, unspecified, multicast, link-local, and loopback
// unless the server is on loopback) gets nothing, so that a forged source address cannot
// direct this node's answers at its own host or link.
bool mayAnswer(const Endpoint& source, const CandidatePolicy& policy);

// The total budget of check datagrams per second, over every introduction. It holds over any
// one second (a sliding window): fixed windows would let a burst at the end of one and another
// at the start of the next double it.
class ProbeBudget {
public:
    explicit ProbeBudget(unsigned perSecond) : m_perSecond(perSecond) {}
    // True when n more datagrams fit in the second that ends now (and counts them).
    bool take(TimePoint now, unsigned n);

private:
    unsigned m_perSecond;
    std::deque<std::pair<TimePoint, unsigned>> m_taken; // at most m_perSecond entries
    unsigned m_used = 0;                                // the sum over m_taken
};

} // namespace kw::node
