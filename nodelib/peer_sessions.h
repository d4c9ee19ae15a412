// The sessions of one peer, as WireGuard keeps current, previous and next keypairs: the current
// session carries the peer's traffic; pending ones were answered as responder and wait for the
// initiator's first packet; retired ones were replaced and still take Pongs on their way for a
// while. Each session holds its receiver index as a lease, so an index is given back exactly
// when its session ends, however it ends.
#pragma once

#include "nodelib/net.h"
#include "nodelib/ping.h"
#include "proto/packet.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kw::node {

// How a datagram reached this node, or how one goes out: straight over the node's socket,
// or through this node's own TURN allocation.
enum class Route { Direct, Relay };

class IndexBook;

// When the next round of checks (or of the initiator's first packet) goes out.
class CheckPacer {
public:
    // The first round goes out now; the next one kCheckFirstGap later.
    void start(TimePoint now);
    // Fast rounds again, the first one at once (the relayed pairs joining).
    void restart(TimePoint now);
    TimePoint next() const { return m_next; }
    bool due(TimePoint now) const { return now >= m_next; }
    // A round went out now: the next one follows after a longer gap.
    void advance(TimePoint now);

private:
    TimePoint m_next{};
    Duration m_gap{};
};

// A receiver index of this node's, claimed for one peer; given back when the lease ends.
class IndexLease {
public:
    IndexLease() = default;
    IndexLease(IndexBook& book, std::uint32_t index) : m_book(&book), m_index(index) {}
    IndexLease(IndexLease&& other) noexcept;
    IndexLease& operator=(IndexLease&& other) noexcept;
    IndexLease(const IndexLease&) = delete;
    IndexLease& operator=(const IndexLease&) = delete;
    ~IndexLease() { release(); }

    std::uint32_t index() const { return m_index; }

private:
    void release();
    IndexBook* m_book = nullptr;
    std::uint32_t m_index = 0;
};

// Which peer each receiver index belongs to.
class IndexBook {
public:
    explicit IndexBook(NodeContext& ctx) : m_ctx(ctx) {}
    IndexLease claim(const std::string& user);
    // The user whose session or handshake holds index, or nullptr.
    const std::string* owner(std::uint32_t index) const;
    bool owns(std::uint32_t index) const { return m_owners.count(index) != 0; }

private:
    friend class IndexLease;
    void release(std::uint32_t index);

    NodeContext& m_ctx;
    std::unordered_map<std::uint32_t, std::string> m_owners;
};

struct Session {
    IndexLease index;
    std::unique_ptr<proto::Transport> transport;
    Endpoint addr;
    Route route = Route::Direct;
    PathKind kind = PathKind::Direct;
    std::uint64_t introOrder = 0; // local arrival order of the introduction it came from
    TimePoint created{};
    TimePoint lastHeard{};
    TimePoint lastSent{};
    TimePoint retireAt{};
    std::optional<TimePoint> unansweredSince; // the first Ping sent since the peer was heard
    // The initiator's first packet is what makes the responder take the session: until the
    // peer is heard on it, it goes again, paced like the checks.
    std::optional<CheckPacer> unconfirmed;
};

class SessionSet {
public:
    enum class Slot { Current, Pending, Retired };

    Session* current() const { return m_current.get(); }
    Session* find(std::uint32_t index, Slot* slot = nullptr) const;

    void addPending(std::unique_ptr<Session> session);
    std::unique_ptr<Session> takePending(std::uint32_t index);
    // session becomes the current one; the one it replaces is retired.
    void makeCurrent(std::unique_ptr<Session> session, TimePoint now);
    // Pongs already on their way over a replaced session still count for kRetiredGrace.
    void retire(std::unique_ptr<Session> session, TimePoint now);
    std::unique_ptr<Session> takeCurrent() { return std::move(m_current); }
    void dropRetired(std::uint32_t index);
    void dropPending() { m_pending.clear(); }
    void clear();

    // Pending sessions whose initiator never sent a packet, and retired ones past their grace.
    void expire(TimePoint now);
    std::optional<TimePoint> nextDeadline() const;
    bool empty() const { return !m_current && m_pending.empty() && m_retired.empty(); }
    bool hasRetired() const { return !m_retired.empty(); }

private:
    std::unique_ptr<Session> m_current;
    std::vector<std::unique_ptr<Session>> m_pending;
    std::vector<std::unique_ptr<Session>> m_retired;
};

} // namespace kw::node
