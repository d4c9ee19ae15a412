// The writer of the log lines: callers (the event loop above all) queue a line and go on; one
// thread formats and writes what has queued up, in order, with one write for all of it. The
// queue is bounded: when the writer falls behind (a slow terminal, a stalled pipe), further
// lines are dropped and counted instead of waiting, and the writer says how many it lost
// before its next line.
#pragma once

#include "server/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kw::server {

// Lines that may wait for the writer: at a few hundred bytes each, about 2 MiB.
inline constexpr std::size_t kLogQueueLines = 8192;
// A writer that wrote less than this long ago lets lines gather for the rest of it before it
// writes again (unless the queue is half full or someone flushes): a busy loop then pays for at
// most a hundred thread wake-ups a second instead of one a line, while a line after a quiet
// spell is written at once.
inline constexpr auto kLogBatchDelay = std::chrono::milliseconds(10);

class LogQueue {
public:
    // sink gets the formatted text of one or more whole lines, on the writer's thread.
    using Sink = std::function<void(std::string_view text)>;
    LogQueue(Sink sink, bool journal, std::size_t capacity = kLogQueueLines);
    // Writes what is queued, then joins the writer.
    ~LogQueue();
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Never waits for the writer: false (and counted) when the queue is full.
    bool push(LogLevel level, std::string_view text, std::chrono::system_clock::time_point when);
    // Waits until every line pushed before the call is written (exit paths, tests).
    void flush();
    std::uint64_t dropped() const { return m_dropped.load(std::memory_order_relaxed); }

private:
    struct Entry {
        LogLevel level;
        std::chrono::system_clock::time_point when;
        std::string text;
    };
    void run();

    Sink m_sink;
    const bool m_journal;
    const std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_wake, m_written;
    std::vector<Entry> m_queue;
    std::uint64_t m_pushed = 0, m_done = 0; // lines taken in / written or dropped
    bool m_flushing = false;                // a flush waits: write without the batch delay
    bool m_stop = false;
    std::atomic<std::uint64_t> m_dropped{0};
    std::uint64_t m_droppedTold = 0; // on the writer's thread
    std::thread m_thread;
};

// The total of log lines that the process's writer has dropped so far (status, metrics).
std::uint64_t droppedLogLines();
// Waits until every line logged so far is written.
void flushLog();

} // namespace kw::server
