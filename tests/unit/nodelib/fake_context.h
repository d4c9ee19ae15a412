// A NodeContext that records what a protocol part sends and reports, so that ServerLink and
// Peers can be driven with exact, injected times and no socket.
#pragma once

#include "nodelib/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace kw::node::test {

struct Sent {
    Endpoint to;
    proto::Bytes datagram;
};

struct Reported {
    bool isReply = false;
    std::string object;
    unsigned code = 0;
    std::string data;
    std::string extra;
};

class FakeContext : public NodeContext {
public:
    asio::io_context& io() override { return m_io; }
    const Logger& log() const override { return m_log; }
    void sendTo(const Endpoint& to, proto::ByteView datagram) override {
        sent.push_back(Sent{canonical(to), proto::Bytes(datagram.begin(), datagram.end())});
    }
    std::uint32_t claimIndex() override { return m_next++; }
    void releaseIndex(std::uint32_t) override {}
    void reply(const std::string& object, unsigned code, const std::string& data,
               const std::string& param) override {
        reports.push_back(Reported{true, object, code, data, param});
    }
    void notify(const std::string& object, unsigned method, const std::string& data,
                const std::string& peer) override {
        reports.push_back(Reported{false, object, method, data, peer});
    }
    bool socketIsIpv6() const override { return false; }
    // Time stands still inside a call: every stamp is one of the injected times.
    TimePoint clockNow() const override { return TimePoint{}; }

    // The reports that are not replies: the handler calls a peer's path changes make.
    std::vector<Reported> notifications() const {
        std::vector<Reported> out;
        for (const auto& r : reports)
            if (!r.isReply) out.push_back(r);
        return out;
    }

    std::vector<Sent> sent;
    std::vector<Reported> reports;

private:
    asio::io_context m_io;
    Logger m_log;
    std::uint32_t m_next = 100;
};

// The node's one timer on an injected clock: fires an engine's onTimer at each deadline that
// its nextDeadline reports, in order, as the node does, so that what a test sees is the
// schedule the product runs. A deadline that lies before the last instant given (an event the
// test injected later) fires at that instant. An engine that asks again for an instant it has
// just been given would spin the node's thread: that fails the test.
class DeadlineClock {
public:
    // after, if given, runs after each firing with its instant.
    template <class Engine, class After = void (*)(TimePoint)>
    void runUntil(
        Engine& engine, TimePoint until, After after = [](TimePoint) {}) {
        std::optional<TimePoint> previous;
        for (;;) {
            std::optional<TimePoint> due = engine.nextDeadline();
            if (!due || *due > until) return;
            const TimePoint at = std::max(*due, m_last);
            if (previous && at <= *previous) {
                ADD_FAILURE() << "the engine asks for the clock again at an instant it was given";
                return;
            }
            previous = m_last = at;
            fired.push_back(at);
            engine.onTimer(at);
            after(at);
        }
    }
    // Tells the clock of an event the test injected at t, so that no deadline fires earlier.
    void at(TimePoint t) { m_last = std::max(m_last, t); }
    TimePoint last() const { return m_last; }

    std::vector<TimePoint> fired; // every instant the timer fired at

private:
    TimePoint m_last{};
};

} // namespace kw::node::test
