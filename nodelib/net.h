// Addresses, clocks and the services that the node gives its protocol parts. Everything declared
// here is used on the node's I/O thread only.
#pragma once

#include "nodelib/log.h"
#include "proto/crypto.h"
#include "proto/endpoint.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::node {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
// Endpoints as text (proto/endpoint.h): candidates and addresses from the server are literal.
using proto::canonical;
using proto::Endpoint;
using proto::endpointText;
using proto::parseEndpoint;

// The earliest of the deadlines an engine considers; none while it waits for nothing.
class Earliest {
public:
    void consider(TimePoint t) {
        if (!m_at || t < *m_at) m_at = t;
    }
    void consider(const std::optional<TimePoint>& t) {
        if (t) consider(*t);
    }
    const std::optional<TimePoint>& at() const { return m_at; }

private:
    std::optional<TimePoint> m_at;
};

// What the node offers its protocol parts (ServerLink, Peers).
class NodeContext {
public:
    virtual asio::io_context& io() = 0;
    virtual const Logger& log() const = 0;
    // Sends one datagram; failures are logged, never thrown (UDP gives no guarantee anyway).
    virtual void sendTo(const Endpoint& to, proto::ByteView datagram) = 0;
    // A receiver index that no other session of this node uses; 0 is never returned.
    virtual std::uint32_t claimIndex() = 0;
    virtual void releaseIndex(std::uint32_t index) = 0;
    // Queues handler calls for RunEvents.
    virtual void reply(const std::string& object, unsigned code, const std::string& data,
                       const std::string& param) = 0;
    virtual void notify(const std::string& object, unsigned method, const std::string& data,
                        const std::string& peer) = 0;
    virtual bool socketIsIpv6() const = 0;
    // The clock for stamps taken inside a call. Only differences of it are used; tests stop it
    // so that stamps stay exact.
    virtual TimePoint clockNow() const { return Clock::now(); }
    // Sends like sendTo and returns when the datagram left on clockNow's clock: the system's
    // transmit stamp where it gives one (udp_stamps.h), else the clock right before the send.
    virtual TimePoint sendStamped(const Endpoint& to, proto::ByteView datagram) {
        const TimePoint left = clockNow();
        sendTo(to, datagram);
        return left;
    }

    // An engine's deadline moved outside a call that the node made into it (a resolver
    // answered): the node looks at every engine's next deadline again.
    virtual void deadlinesChanged() {}

    // Spare sockets (birthday.h): up to n more UDP sockets, each on a port of its own, for one
    // attempt at a time; returns how many it opened (0 while another attempt holds them).
    // Datagrams that arrive on a spare go where the main socket's go, and sendTo answers an
    // address from the socket that heard it last, so that a path found through a spare lives on
    // it.
    virtual unsigned openSpares(unsigned n) {
        (void)n;
        return 0;
    }
    virtual void sendFromSpare(unsigned spare, const Endpoint& to, proto::ByteView datagram) {
        (void)spare;
        (void)to;
        (void)datagram;
    }
    // Closes every spare but the one that last heard keepFor (all with nullopt).
    virtual void closeSpares(const std::optional<Endpoint>& keepFor) { (void)keepFor; }

protected:
    ~NodeContext() = default;
};

} // namespace kw::node
