// What the path layer needs of a relay: one TURN allocation (TurnClient), seen through an
// interface so that the path layer runs against a double on an injected clock in tests.
#pragma once

#include "nodelib/turn_client.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kw::node {

class RelayPort {
public:
    virtual ~RelayPort() = default;
    virtual const Endpoint& server() const = 0;
    virtual void start(TimePoint now) = 0;
    virtual void stop() = 0;
    virtual void setCredentials(const std::string& username, const std::string& password) = 0;
    virtual bool allocated() const = 0;
    virtual std::optional<Endpoint> relayedAddress() const = 0;
    // One relayed address per family (RFC 8656 section 7.2), relayedAddress() first; and why a
    // family is missing.
    virtual std::vector<Endpoint> relayedAddresses() const {
        auto r = relayedAddress();
        return r ? std::vector<Endpoint>{*r} : std::vector<Endpoint>{};
    }
    virtual std::string familyProblem() const { return {}; }
    virtual void permit(const Endpoint& peer, TimePoint now) = 0;
    virtual void forget(const Endpoint& peer) = 0;
    virtual bool sendTo(const Endpoint& peer, proto::ByteView data, TimePoint now) = 0;
    virtual void onDatagram(proto::ByteView datagram, TimePoint now) = 0;
    virtual void onTimer(TimePoint now) = 0;
    virtual std::optional<TimePoint> nextDeadline() const = 0;
    // TurnClient::answered and TurnClient::probe.
    virtual bool answered() const { return true; }
    virtual void probe(TimePoint) {}
};

// Makes the relay for one TURN server; returns nullptr when this build has no TURN client.
using RelayFactory = std::function<std::unique_ptr<RelayPort>(
    NodeContext& ctx, TurnServerConfig config, TurnClient::Callbacks callbacks)>;
RelayFactory turnRelayFactory();

} // namespace kw::node
