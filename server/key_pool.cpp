#include "server/key_pool.h"

#include <pthread.h>
#include <sched.h>

namespace kw::server {

KeyPool::KeyPool(std::size_t threads, std::size_t queueLimit) : m_queueLimit(queueLimit) {
    m_threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { work(); });
}

KeyPool::~KeyPool() { stop(); }

bool KeyPool::submit(Job job) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_queue.size() >= m_queueLimit) return false;
        m_queue.push_back(std::move(job));
    }
    m_ready.notify_one();
    return true;
}

void KeyPool::stop() {
    std::deque<Job> unstarted;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping && m_threads.empty()) return;
        m_stopping = true;
        m_discarded += m_queue.size();
        unstarted.swap(m_queue);
    }
    m_ready.notify_all();
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
    // Destroyed here, outside the lock: a job may own things whose destructors take time.
    unstarted.clear();
}

std::size_t KeyPool::discarded() const {
    std::lock_guard lock(m_mutex);
    return m_discarded;
}

void KeyPool::work() {
    // So that top -H and perf tell the workers from the event loop.
    ::pthread_setname_np(::pthread_self(), "kwserver-key");
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        job();
    }
}

std::size_t usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

} // namespace kw::server
