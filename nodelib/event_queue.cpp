#include "nodelib/event_queue.h"

namespace kw::node {

void EventQueue::push(Event event) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) return;
        m_events.push_back(std::move(event));
    }
    m_ready.notify_one();
}

std::optional<Event> EventQueue::pop(bool wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (wait) m_ready.wait(lock, [this] { return m_closed || !m_events.empty(); });
    if (m_closed || m_events.empty()) return std::nullopt;
    Event e = std::move(m_events.front());
    m_events.pop_front();
    return e;
}

std::optional<Event> EventQueue::popUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ready.wait_until(lock, deadline, [this] { return m_closed || !m_events.empty(); });
    if (m_closed || m_events.empty()) return std::nullopt;
    Event e = std::move(m_events.front());
    m_events.pop_front();
    return e;
}

void EventQueue::close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_events.clear();
    }
    m_ready.notify_all();
}

bool EventQueue::closed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

} // namespace kw::node
