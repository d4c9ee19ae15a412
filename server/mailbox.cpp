#include "server/mailbox.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace kw::server {
namespace {

// The mailboxes whose wake-up this thread owes, while a WakeLater lives on it.
thread_local bool t_later = false;
thread_local std::vector<Mailbox*> t_owed;

int makeEventFd() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("eventfd failed"); // out of descriptors: a bug here
    return fd;
}

} // namespace

Mailbox::Mailbox(asio::io_context& io)
    : m_wake(io, makeEventFd()), m_head(&m_stub), m_tail(&m_stub) {}

Mailbox::~Mailbox() {
    while (Task* task = pop()) delete task;
}

void Mailbox::push(Task* task) {
    task->next.store(nullptr, std::memory_order_relaxed);
    Task* previous = m_head.exchange(task, std::memory_order_acq_rel);
    previous->next.store(task, std::memory_order_release);
    // The consumer clears the flag before it looks at the queue, so either it sees this task
    // or the exchange here finds the flag clear and wakes it again.
    if (!m_signalled.exchange(true, std::memory_order_acq_rel)) {
        if (t_later)
            t_owed.push_back(this);
        else
            wake();
    }
}

void Mailbox::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(m_wake.native_handle(), &one, sizeof one);
}

Mailbox::WakeLater::WakeLater() : m_outer(!t_later) { t_later = true; }

Mailbox::WakeLater::~WakeLater() {
    if (!m_outer) return;
    t_later = false;
    for (Mailbox* m : t_owed) m->wake();
    t_owed.clear();
}

Mailbox::Task* Mailbox::pop() {
    Task* tail = m_tail;
    Task* next = tail->next.load(std::memory_order_acquire);
    if (tail == &m_stub) {
        if (!next) return nullptr;
        m_tail = next;
        tail = next;
        next = next->next.load(std::memory_order_acquire);
    }
    if (next) {
        m_tail = next;
        return tail;
    }
    // tail is the last task, or a producer is between its exchange and its link: then it
    // has not signalled yet, and its signal brings the consumer back.
    if (tail != m_head.load(std::memory_order_acquire)) return nullptr;
    m_stub.next.store(nullptr, std::memory_order_relaxed);
    Task* previous = m_head.exchange(&m_stub, std::memory_order_acq_rel);
    previous->next.store(&m_stub, std::memory_order_release);
    next = tail->next.load(std::memory_order_acquire);
    if (next) {
        m_tail = next;
        return tail;
    }
    return nullptr;
}

void Mailbox::start(std::function<void(const std::function<void()>&)> drain) {
    m_drain = std::move(drain);
    m_runAll = [this] { runAll(); };
    wait();
}

void Mailbox::close() {
    m_closed = true;
    asio::error_code ec;
    m_wake.close(ec);
}

void Mailbox::runAll() {
    // Only what is queued now: tasks posted while these run wait for the next wake-up, so a
    // busy producer cannot keep the loop from its socket.
    Task* last = m_head.load(std::memory_order_acquire);
    while (Task* task = pop()) {
        const bool end = task == last;
        task->run();
        delete task;
        if (end) break;
    }
}

void Mailbox::wait() {
    m_wake.async_wait(asio::posix::stream_descriptor::wait_read, [this](
                                                                     const asio::error_code& ec) {
        if (ec || m_closed) return;
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(m_wake.native_handle(), &count, sizeof count);
        m_signalled.exchange(false, std::memory_order_acq_rel);
        // A task posted after the exchange above finds the flag clear and signals again.
        m_drain(m_runAll);
        wait();
    });
}

} // namespace kw::server
