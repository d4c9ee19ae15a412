// Handler calls travel from the I/O thread to the application's RunEvents thread through this
// queue. The I/O thread only pushes and never waits for the application; the lock is held only
// to move an event in or out, never while a handler runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace kw::node {

struct Event {
    enum class Kind { Reply, ExtRequest };
    Kind kind = Kind::Reply;
    std::string object;
    unsigned code = 0; // reply: result code; request: method
    std::string data;
    std::string extra; // reply: the request's param; request: the peer's user name
};

class EventQueue {
public:
    // Dropped once the queue is closed: a stopped node delivers nothing more.
    void push(Event event);
    // The oldest event. With wait, blocks until there is one or the queue is closed; nullopt
    // when closed or (without wait) when empty.
    std::optional<Event> pop(bool wait);
    // As pop(true), but gives up at the deadline with nullopt.
    std::optional<Event> popUntil(std::chrono::steady_clock::time_point deadline);
    // Wakes every waiter; pop returns nullopt from then on.
    void close();
    bool closed() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Event> m_events;
    bool m_closed = false;
};

} // namespace kw::node
