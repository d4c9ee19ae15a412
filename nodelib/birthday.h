// The birthday case: one side's NAT maps every destination to a new random port
// (endpoint-dependent), the other's keeps one mapping for all (endpoint-independent) and lets
// in only what answers a flow. No check from either side gets through, since the mapped port
// of the first side toward the second is unknown to both. So the first side (the opener) opens
// spare sockets, each of which sends one authenticated datagram to the second side's mapped
// address and so makes its NAT map a port of its own toward it; the second side (the prober)
// sends authenticated datagrams to distinct random ports of the first side's public address.
// One probe that lands on a port of an opener's spare passes the opener's NAT as the answer to
// that flow, and opens the prober's NAT for the spare's datagrams: the pair has met. With k
// spares and m probes over a range of N ports the chance to meet is 1 - (1 - k/N)^m; see
// docs/protocol.md 9.11 for the figures and the budget.
//
// It runs on a relayed session only, so it sends only toward a peer that has proven itself with
// the introduction's handshake and whose NAT report says it takes the other part; the relayed
// path carries the traffic until a direct datagram moves the session (Peers::heard).
#pragma once

#include "nodelib/net.h"
#include "proto/messages.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kw::node {

enum class BirthdayRole {
    None,   // the NATs leave no birthday to play, or one is not known
    Opener, // this node's NAT maps per destination: it opens the spare sockets
    Prober, // the peer's does: this node probes the ports of its public address
};
const char* birthdayRoleName(BirthdayRole role);
BirthdayRole birthdayRole(const proto::NatBehaviour& own, const proto::NatBehaviour& peer);

// NodeCfg Birthday and BirthdayPorts.
struct BirthdayConfig {
    bool enabled = true;
    // Where the prober looks: the ports that NATs draw random mappings from (Linux takes
    // 1024-65535 for a source port above 1023).
    std::uint16_t firstPort = 1024;
    std::uint16_t lastPort = 65535;
};

// The probability to meet, in percent: k spares, m distinct probes, over `range` ports.
double birthdayChancePercent(unsigned spares, unsigned probes, unsigned range);

// One peer's birthday: its state, and for the prober the ports still to probe and their pace.
class Birthday {
public:
    enum class State {
        Idle,    // not playing (again after path::kBirthdayRetry, on a relayed path)
        Opening, // the spares are open and wait for a probe, until the window ends
        Probing, // probes go out, paced, until one meets or the budget or window ends
        Kept,    // met as opener: the spare that met carries the direct path
    };
    State state() const { return m_state; }
    BirthdayRole role() const { return m_role; }
    const Endpoint& target() const { return m_target; }
    TimePoint started() const { return m_started; }
    TimePoint until() const { return m_until; }
    std::size_t sent() const { return m_sent; }
    bool probesLeft() const { return m_sent < m_ports.size(); }

    void open(const Endpoint& target, TimePoint now);
    // The ports to probe are drawn now, without repetition, at most path::kBirthdayProbes.
    void probe(const Endpoint& target, const BirthdayConfig& config, TimePoint now);
    // How many probes are due now (the pace of path::kBirthdayProbesPerSecond), taken.
    std::vector<std::uint16_t> dueProbes(TimePoint now);
    std::optional<TimePoint> nextProbe() const;
    void keep() { set(State::Kept); }
    void end() { set(State::Idle); }
    std::optional<TimePoint> lastPlayed() const { return m_lastPlayed; }

private:
    void set(State state) { m_state = state; }
    State m_state = State::Idle;
    BirthdayRole m_role = BirthdayRole::None;
    Endpoint m_target;
    TimePoint m_started{};
    TimePoint m_until{};
    std::optional<TimePoint> m_lastPlayed;
    std::vector<std::uint16_t> m_ports; // to probe, in the order drawn; m_sent of them went
    std::size_t m_sent = 0;
};

} // namespace kw::node
