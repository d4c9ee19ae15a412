// The key pool alone: every job runs, the queue is bounded, stop() drops what has not started,
// waits for what runs and joins.
#include "server/key_pool.h"

#include "tests/support/kwserver_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace kw::server {
namespace {

using namespace std::chrono_literals;
using test::waitFor;

TEST(KeyPool, RunsEveryJobOnItsThreads) {
    KeyPool pool(3, 1000);
    ASSERT_EQ(pool.threads(), 3u);
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
    EXPECT_TRUE(waitFor([&] { return ran.load() == 200; }, 5s));
}

TEST(KeyPool, RefusesWorkWhileTheQueueIsFull) {
    KeyPool pool(1, 2);
    std::atomic<bool> started{false}, release{false};
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.submit([&] {
        started = true;
        waitFor([&] { return release.load(); }, 10s);
    }));
    ASSERT_TRUE(waitFor([&] { return started.load(); }, 5s));
    // The one worker is busy: two jobs wait, the third finds the queue full.
    EXPECT_TRUE(pool.submit([&] { ++ran; }));
    EXPECT_TRUE(pool.submit([&] { ++ran; }));
    EXPECT_FALSE(pool.submit([&] { ++ran; }));
    release = true;
    EXPECT_TRUE(waitFor([&] { return ran.load() == 2; }, 5s));
    EXPECT_TRUE(pool.submit([&] { ++ran; })) << "room again once the queue drains";
    EXPECT_TRUE(waitFor([&] { return ran.load() == 3; }, 5s));
}

TEST(KeyPool, StopDropsQueuedWorkAndWaitsForRunningWork) {
    KeyPool pool(1, 10);
    std::atomic<bool> started{false}, finished{false};
    std::atomic<int> ran{0};
    // The running job goes on until stop() has dropped the queue, so stop() must wait for it.
    ASSERT_TRUE(pool.submit([&] {
        started = true;
        waitFor([&] { return pool.discarded() > 0; }, 10s);
        finished = true;
    }));
    ASSERT_TRUE(waitFor([&] { return started.load(); }, 5s));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
    pool.stop();
    EXPECT_TRUE(finished.load()) << "stop() returned while a job was running";
    EXPECT_EQ(pool.discarded(), 3u);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(pool.threads(), 0u);
    EXPECT_FALSE(pool.submit([&] { ++ran; }));
    pool.stop(); // again: nothing left to do
    EXPECT_EQ(ran.load(), 0);
}

TEST(KeyPool, UsableCpusFollowsTheAffinityMask) {
    const std::size_t cpus = usableCpus();
    EXPECT_GE(cpus, 1u);
    EXPECT_LE(cpus, static_cast<std::size_t>(std::thread::hardware_concurrency()));
}

} // namespace
} // namespace kw::server
