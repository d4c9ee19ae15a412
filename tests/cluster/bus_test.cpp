// The bus against a real three-node NATS cluster: messages cross the routes in order and
// arrive on the loop's thread, a killed NATS node is left behind by libnats with the loss and
// the rejoin logged once each, and an unreachable or refusing cluster is a clear error.
#include "tests/cluster/cluster_test.h"

#include "server/log_queue.h"

#include <nats/nats.h>

#include <atomic>
#include <thread>

namespace kw::test {
namespace {

using server::cluster::Bus;
using server::cluster::BusMessage;
using server::cluster::BusOptions;

class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        KW_NEEDS_NATS_SERVER();
        m_cluster = std::make_unique<NatsCluster>(3);
    }
    // A subscription that is known to be routed: the publisher sends probes until one comes
    // through, since interest crosses the routes asynchronously.
    bool routed(Bus& from, const std::string& subject, const std::vector<BusMessage>& got) {
        return runUntil(m_io, [&] {
            if (!got.empty()) return true;
            from.publish(subject, "probe");
            return false;
        });
    }
    asio::io_context m_io;
    std::unique_ptr<NatsCluster> m_cluster;
};

TEST_F(BusTest, MessagesCrossTheClusterInOrderOnTheLoop) {
    auto a = connectBus(m_io, *m_cluster, {m_cluster->url(0)}, "member-a");
    auto b = connectBus(m_io, *m_cluster, {m_cluster->url(1)}, "member-b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->connectedUrl(), m_cluster->url(0));
    EXPECT_EQ(b->connectedUrl(), m_cluster->url(1));
    std::vector<BusMessage> got;
    bool offLoop = false;
    const auto loopThread = std::this_thread::get_id();
    ASSERT_NE(b->subscribe("kw.test.>",
                           [&](const BusMessage& m) {
                               offLoop = offLoop || std::this_thread::get_id() != loopThread;
                               got.push_back(m);
                           }),
              0u);
    ASSERT_TRUE(routed(*a, "kw.test.probe", got));
    ASSERT_TRUE(runUntil(m_io, [&] { return a->flush(std::chrono::seconds(1)); }));
    runUntil(
        m_io, [] { return false; }, std::chrono::milliseconds(50));
    got.clear();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(a->publish("kw.test.seq", std::to_string(i)));
    // Probes of the route check that were still on their way may come in between: only the
    // sequence's own order counts.
    std::vector<std::string> seq;
    ASSERT_TRUE(runUntil(m_io, [&] {
        seq.clear();
        for (const auto& m : got)
            if (m.subject == "kw.test.seq") seq.push_back(m.data);
        return seq.size() >= 200;
    })) << seq.size();
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seq[static_cast<std::size_t>(i)], std::to_string(i));
    EXPECT_FALSE(offLoop) << "a delivery ran on a libnats thread";
}

TEST_F(BusTest, UnsubscribedAndDestroyedBusesDeliverNothing) {
    auto a = connectBus(m_io, *m_cluster, {m_cluster->url(0)}, "member-a");
    auto b = connectBus(m_io, *m_cluster, {m_cluster->url(0)}, "member-b");
    ASSERT_TRUE(a && b);
    std::vector<BusMessage> kept, dropped;
    b->subscribe("kw.test.kept", [&](const BusMessage& m) { kept.push_back(m); });
    const auto id = b->subscribe("kw.test.dropped",
                                 [&](const BusMessage& m) { dropped.push_back(m); });
    ASSERT_TRUE(routed(*a, "kw.test.dropped", dropped));
    b->unsubscribe(id);
    ASSERT_TRUE(b->flush(std::chrono::seconds(2)));
    const std::size_t before = dropped.size();
    a->publish("kw.test.dropped", "after");
    a->publish("kw.test.kept", "marker");
    ASSERT_TRUE(runUntil(m_io, [&] { return !kept.empty(); }));
    EXPECT_EQ(dropped.size(), before);
    // Deliveries already posted to the loop when the bus goes away are dropped, not run.
    for (int i = 0; i < 50; ++i) a->publish("kw.test.kept", "late");
    a->flush(std::chrono::seconds(2));
    b.reset();
    const std::size_t atReset = kept.size();
    runUntil(
        m_io, [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(kept.size(), atReset);
}

// libnats 3.4 looks a message's subscription up, lets go of the connection's lock and locks
// the subscription later: a subscription freed in between was a use after free, which crashed
// or hung this test within a few rounds.
TEST_F(BusTest, UnsubscribingWhileMessagesPourInIsSafe) {
    auto a = connectBus(m_io, *m_cluster, {m_cluster->url(0)}, "member-a");
    auto b = connectBus(m_io, *m_cluster, {m_cluster->url(0)}, "member-b");
    ASSERT_TRUE(a && b);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop) {
            for (int i = 0; i < 100; ++i) a->publish("kw.test.flood", "x");
            a->flush(std::chrono::seconds(2));
        }
    });
    std::size_t delivered = 0;
    for (int round = 0; round < 100; ++round) {
        std::size_t got = 0;
        const auto id = b->subscribe("kw.test.flood", [&](const BusMessage&) { ++got; });
        ASSERT_NE(id, 0u) << b->lastError();
        ASSERT_TRUE(runUntil(m_io, [&] { return got > 0; })) << "round " << round;
        b->unsubscribe(id);
        delivered += got;
    }
    stop = true;
    flood.join();
    EXPECT_GE(delivered, 100u);
    // The link still works after all that.
    std::vector<BusMessage> last;
    b->subscribe("kw.test.last", [&](const BusMessage& m) { last.push_back(m); });
    EXPECT_TRUE(routed(*a, "kw.test.last", last));
}

TEST_F(BusTest, KilledNatsNodeIsLeftBehindAndTheLinkComesBack) {
    auto publisher = connectBus(m_io, *m_cluster, m_cluster->urlList(), "member-a");
    ASSERT_TRUE(publisher);
    const std::string first = publisher->connectedUrl();
    int victim = -1;
    for (int i = 0; i < 3; ++i)
        if (m_cluster->url(i) == first) victim = i;
    ASSERT_GE(victim, 0) << first;
    const int other = (victim + 1) % 3;
    auto subscriber = connectBus(m_io, *m_cluster, {m_cluster->url(other)}, "member-b");
    ASSERT_TRUE(subscriber);
    std::vector<BusMessage> got;
    subscriber->subscribe("kw.test.>", [&](const BusMessage& m) { got.push_back(m); });
    ASSERT_TRUE(routed(*publisher, "kw.test.probe", got));
    std::vector<bool> links;
    publisher->onLinkChange([&](bool up) { links.push_back(up); });

    testing::internal::CaptureStderr();
    m_cluster->kill(victim);
    // The member keeps publishing throughout; libnats buffers while it reconnects.
    int sent = 0;
    const bool back = runUntil(
        m_io,
        [&] {
            publisher->publish("kw.test.during", std::to_string(sent++));
            return links.size() >= 2;
        },
        std::chrono::seconds(15));
    // Now up again through another node: everything from here on must arrive.
    got.clear();
    for (int i = 0; i < 100; ++i) publisher->publish("kw.test.after", std::to_string(i));
    const bool all = runUntil(m_io, [&] {
        return std::count_if(got.begin(), got.end(), [](const BusMessage& m) {
                   return m.subject == "kw.test.after";
               }) == 100;
    });
    runUntil(
        m_io, [] { return false; }, std::chrono::milliseconds(100));
    server::flushLog(); // lines are written by the log's own thread
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back) << "links seen: " << links.size() << "\n" << log;
    EXPECT_EQ(links, (std::vector<bool>{false, true}));
    EXPECT_TRUE(publisher->up());
    EXPECT_NE(publisher->connectedUrl(), first);
    EXPECT_FALSE(publisher->connectedUrl().empty());
    EXPECT_TRUE(all);
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("lost the link to NATS"), 1u) << log;
    EXPECT_EQ(count("rejoined NATS through nats://127.0.0.1:"), 1u) << log;
}

TEST_F(BusTest, TheClustersCredentialsAloneMayPublish) {
    auto member = connectBus(m_io, *m_cluster, {m_cluster->url(0)}, "member");
    ASSERT_TRUE(member);
    std::vector<BusMessage> got;
    member->subscribe("kw.member.>", [&](const BusMessage& m) { got.push_back(m); });
    ASSERT_TRUE(member->flush(std::chrono::seconds(2)));

    BusOptions options;
    options.urls = {m_cluster->url(0)};
    options.credentials.user = m_cluster->users().observer;
    options.credentials.password = m_cluster->users().observerPassword;
    std::string error;
    auto observer = Bus::connect(m_io, options, error);
    ASSERT_TRUE(observer) << error;
    observer->publish("kw.member.heartbeat", "forged");
    observer->flush(std::chrono::seconds(2));
    // The server refuses it and says so to the sender.
    EXPECT_TRUE(runUntil(m_io, [&] {
        return observer->lastError().find("Permissions Violation") != std::string::npos;
    })) << observer->lastError();
    member->publish("kw.member.heartbeat", "genuine");
    ASSERT_TRUE(runUntil(m_io, [&] { return !got.empty(); }));
    for (const auto& m : got) EXPECT_EQ(m.data, "genuine");
}

TEST_F(BusTest, RefusedAndUnreachableClusterIsAClearError) {
    struct Case {
        std::vector<std::string> urls;
        std::string user, password;
        const char* errorPart;
    };
    NatsCluster& c = *m_cluster;
    const std::string deadUrl = "nats://127.0.0.1:" + std::to_string(unusedPort());
    const Case cases[] = {
        {{deadUrl}, c.users().member, c.users().memberPassword, "cannot reach any NATS server"},
        {{c.url(0)}, c.users().member, "wrong-password", "refused the cluster credentials"},
        {{c.url(0)}, "nobody", c.users().memberPassword, "refused the cluster credentials"},
    };
    for (const auto& k : cases) {
        BusOptions options;
        options.urls = k.urls;
        options.credentials.user = k.user;
        options.credentials.password = k.password;
        options.connectTimeout = std::chrono::milliseconds(1000);
        std::string error;
        const auto started = std::chrono::steady_clock::now();
        auto bus = Bus::connect(m_io, options, error);
        EXPECT_FALSE(bus);
        EXPECT_NE(error.find(k.errorPart), std::string::npos) << error;
        EXPECT_EQ(error.find(k.password), std::string::npos) << "the password leaked: " << error;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
            << "connecting hung";
    }
}

} // namespace
} // namespace kw::test
