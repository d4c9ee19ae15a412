// The run state's hand-over of the current client between the event thread and other threads.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "client_test.h"

namespace {

using RunStateTest = ClientTest;

TEST_F(RunStateTest, SlotHandsTheClientToExactlyOneOwner) {
    EXPECT_FALSE(demoState().LeaseClient());
    EXPECT_EQ(demoState().TakeClient(), nullptr);

    CDEMOClient* pClient = startCurrent();
    {
        CDEMOClientLease lease = demoState().LeaseClient();
        ASSERT_TRUE(lease);
        EXPECT_EQ(lease.Get(), pClient);
        CDEMOClientLease moved = std::move(lease);
        EXPECT_FALSE(lease);
        EXPECT_EQ(moved.Get(), pClient);
        EXPECT_EQ(pClient->m_iLeases, 1);
    }
    EXPECT_EQ(pClient->m_iLeases, 0);

    // Retiring another client leaves the current one alone.
    CDEMOClient other;
    demoState().RetireClient(&other);
    EXPECT_EQ(demoState().Client(), pClient);

    EXPECT_EQ(demoState().TakeClient(), pClient);
    EXPECT_EQ(demoState().TakeClient(), nullptr) << "taken once only";
    EXPECT_FALSE(demoState().LeaseClient());
    demoStop(pClient);
}

TEST_F(RunStateTest, TeardownWaitsForAThreadThatIsUsingTheClient) {
    demoState().SetCallerd("bob");
    CDEMOClient* pClient = startCurrent();
    fake::FakeNode* n = fake::node(1);

    // The handler's thread is inside a node call when the event thread tears the client down.
    std::mutex gateLock;
    std::condition_variable gateCv;
    bool inCall = false;
    bool open = false;
    n->onObjectRequest = [&] {
        std::unique_lock<std::mutex> lock(gateLock);
        inCall = true;
        gateCv.notify_all();
        gateCv.wait(lock, [&] { return open; });
    };
    std::thread handler([&] {
        CDEMOClientLease lease = demoState().LeaseClient();
        ASSERT_TRUE(lease);
        captureStdout([&] { demoPing(lease.Get()); });
    });
    {
        std::unique_lock<std::mutex> lock(gateLock);
        ASSERT_TRUE(gateCv.wait_for(lock, std::chrono::seconds(10), [&] { return inCall; }));
    }
    std::future<void> teardown = std::async(std::launch::async, [&] { demoStop(pClient); });
    // The teardown first takes the client out of the slot, then must wait for the lease.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (demoState().Client() != nullptr && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(demoState().Client(), nullptr);
    EXPECT_FALSE(n->released()) << "released while another thread was inside a node call";
    {
        std::lock_guard<std::mutex> lock(gateLock);
        open = true;
    }
    gateCv.notify_all();
    handler.join();
    ASSERT_EQ(teardown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(n->released());
    // Release with a call in progress would have been recorded as a violation (TearDown).
}

} // namespace
