#include "server/log_queue.h"

namespace kw::server {

LogQueue::LogQueue(Sink sink, bool journal, std::size_t capacity)
    : m_sink(std::move(sink)), m_journal(journal), m_capacity(capacity) {
    m_queue.reserve(64);
    m_thread = std::thread([this] { run(); });
}

LogQueue::~LogQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

bool LogQueue::push(LogLevel level, std::string_view text,
                    std::chrono::system_clock::time_point when) {
    bool wasEmpty = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_queue.size() >= m_capacity) {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        wasEmpty = m_queue.empty();
        m_queue.push_back({level, when, std::string(text)});
        ++m_pushed;
    }
    // The writer sleeps only on an empty queue: a line behind others wakes nobody.
    if (wasEmpty) m_wake.notify_one();
    return true;
}

void LogQueue::flush() {
    std::unique_lock lock(m_mutex);
    const std::uint64_t target = m_pushed;
    m_flushing = true;
    m_wake.notify_one();
    m_written.wait(lock, [&] { return m_done >= target; });
    m_flushing = false;
}

void LogQueue::run() {
    std::vector<Entry> batch;
    std::string text;
    std::chrono::steady_clock::time_point lastWrite{};
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty() && m_stop) return;
        if (const auto since = std::chrono::steady_clock::now() - lastWrite; since < kLogBatchDelay)
            m_wake.wait_for(lock, kLogBatchDelay - since, [&] {
                return m_stop || m_flushing || m_queue.size() >= m_capacity / 2;
            });
        batch.swap(m_queue);
        lock.unlock();
        text.clear();
        const std::uint64_t dropped = m_dropped.load(std::memory_order_relaxed);
        if (dropped != m_droppedTold) {
            text += formatLogLine(LogLevel::Warning,
                                  std::to_string(dropped - m_droppedTold) +
                                      " log lines were dropped: the log's reader fell behind",
                                  m_journal, batch.front().when);
            m_droppedTold = dropped;
        }
        for (const Entry& e : batch) text += formatLogLine(e.level, e.text, m_journal, e.when);
        m_sink(text);
        lastWrite = std::chrono::steady_clock::now();
        const std::size_t count = batch.size();
        batch.clear();
        lock.lock();
        m_done += count;
        m_written.notify_all();
    }
}

} // namespace kw::server
