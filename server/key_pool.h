// Worker threads for the login's key work. A handshake's scalar multiplications need nothing of
// the server's shared state (the static key is only read), so they run here while the session
// and presence tables stay on the one event-loop thread: a job computes, then posts its result
// back to the loop, which inserts the session and sends.
//
// The queue is bounded: a job that finds it full is refused at once (the caller counts it),
// so a flood costs a counter instead of memory. stop() drops the jobs not yet started, waits
// for those running and joins every thread; after it, submit refuses everything.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kw::server {

class KeyPool {
public:
    using Job = std::function<void()>;

    KeyPool(std::size_t threads, std::size_t queueLimit);
    ~KeyPool();
    KeyPool(const KeyPool&) = delete;
    KeyPool& operator=(const KeyPool&) = delete;

    // Queues the job for the next free worker; false when the queue is full or the pool
    // stopped (the job is then destroyed without running). From any thread.
    bool submit(Job job);
    // From any thread but a worker's own.
    void stop();
    std::size_t threads() const { return m_threads.size(); }
    // Jobs that were queued and never ran because the pool stopped first.
    std::size_t discarded() const;

private:
    void work();

    const std::size_t m_queueLimit;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Job> m_queue;
    bool m_stopping = false;
    std::size_t m_discarded = 0;
    std::vector<std::thread> m_threads;
};

// The number of CPUs this process may run on (its affinity mask), at least 1.
std::size_t usableCpus();
// Event loops when none are asked for: one per usable CPU from 4 CPUs on; below, one loop with
// the key pool, which measured faster there (on 2 CPUs 18.9k anonymous logins a second against
// 15.5-16.7k for two loops, whose home loop also holds every table).
inline std::size_t defaultLoops() {
    const std::size_t cpus = usableCpus();
    return cpus >= 4 ? cpus : 1;
}

} // namespace kw::server
