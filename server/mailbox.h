// Work handed to one event loop from other threads: an intrusive multi-producer, single-consumer
// queue (D. Vyukov's, with a stub node), so that posting never takes a lock and never waits,
// and an eventfd that wakes the loop's io_context. A producer writes the eventfd only when
// the loop has not been woken since it last looked, so a burst of tasks costs one write.
//
// Tasks run on the loop's thread in the order each producer posted them. A task still queued
// when the mailbox goes away is destroyed without running (it owns what it carries).
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

namespace kw::server {

class Mailbox {
public:
    struct Task {
        std::atomic<Task*> next{nullptr};
        virtual ~Task() = default;
        virtual void run() {}
    };

    explicit Mailbox(asio::io_context& io);
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // From any thread.
    template <class F>
    void post(F&& f) {
        push(new Job<std::decay_t<F>>(std::forward<F>(f)));
    }

    // On the loop's thread: runs every task that arrives, calling drain(runAll) on each
    // wake-up, where runAll runs what is queued now (the loop batches its sends around it).
    void start(std::function<void(const std::function<void()>&)> drain);
    // On the loop's thread: stops waiting; queued tasks are destroyed with the mailbox.
    void close();

    // While one lives on a thread, the wake-ups that its posts owe are written when it ends,
    // one per mailbox: a loop handling a batch of datagrams wakes each other loop once for the
    // batch. The tasks themselves are queued at once.
    class WakeLater {
    public:
        WakeLater();
        ~WakeLater();
        WakeLater(const WakeLater&) = delete;
        WakeLater& operator=(const WakeLater&) = delete;

    private:
        bool m_outer;
    };

private:
    template <class F>
    struct Job final : Task {
        explicit Job(F f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };
    void push(Task* task);
    void wake();
    Task* pop();
    void wait();
    void runAll();

    asio::posix::stream_descriptor m_wake;
    std::function<void(const std::function<void()>&)> m_drain;
    std::function<void()> m_runAll;
    std::atomic<Task*> m_head;
    Task* m_tail; // the consumer's end
    Task m_stub;
    std::atomic<bool> m_signalled{false};
    bool m_closed = false;
};

} // namespace kw::server
