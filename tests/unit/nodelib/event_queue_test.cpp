// The queue between the I/O thread and RunEvents: order, the blocking wait, and the wake-up
// that Stop relies on.
#include "nodelib/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using kw::node::Event;
using kw::node::EventQueue;

Event numbered(unsigned n, unsigned producer = 0) {
    Event e;
    e.kind = Event::Kind::Reply;
    e.object = "p" + std::to_string(producer);
    e.code = n;
    return e;
}

TEST(EventQueue, DeliversInTheOrderPushed) {
    EventQueue q;
    for (unsigned i = 0; i < 100; ++i) q.push(numbered(i));
    for (unsigned i = 0; i < 100; ++i) {
        auto e = q.pop(false);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->code, i);
    }
    EXPECT_FALSE(q.pop(false).has_value());
}

TEST(EventQueue, EachProducersOrderSurvivesConcurrentPushes) {
    EventQueue q;
    constexpr unsigned kProducers = 4, kEach = 2000;
    std::vector<std::thread> producers;
    for (unsigned p = 0; p < kProducers; ++p)
        producers.emplace_back([&q, p] {
            for (unsigned i = 0; i < kEach; ++i) q.push(numbered(i, p));
        });
    std::vector<unsigned> next(kProducers, 0);
    unsigned received = 0;
    while (received < kProducers * kEach) {
        auto e = q.pop(true);
        ASSERT_TRUE(e.has_value());
        unsigned p = static_cast<unsigned>(std::stoul(e->object.substr(1)));
        ASSERT_EQ(e->code, next[p]) << "producer " << p;
        ++next[p];
        ++received;
    }
    for (auto& t : producers) t.join();
}

TEST(EventQueue, BlockingPopWakesForAPush) {
    EventQueue q;
    auto waiter = std::async(std::launch::async, [&q] { return q.pop(true); });
    q.push(numbered(7));
    auto e = waiter.get();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code, 7u);
}

TEST(EventQueue, CloseWakesEveryWaiterAndDropsTheRest) {
    EventQueue q;
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (!q.pop(true)) ++woke;
        });
    q.close();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke.load(), 3);
    EXPECT_TRUE(q.closed());

    EventQueue q2;
    q2.push(numbered(1));
    q2.close();
    EXPECT_FALSE(q2.pop(false).has_value()); // a stopped node delivers nothing more
    q2.push(numbered(2));
    EXPECT_FALSE(q2.pop(true).has_value()); // and never blocks once closed
}

} // namespace
