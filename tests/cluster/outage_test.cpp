// Direct paths outlive the control plane: pairs of nodes on different members ping each other
// at 5 pings a second with the real library while a member stops (SIGTERM, which tells its
// nodes goodbye), the whole NATS cluster is down for 5 s, or one member is cut from NATS for
// 20 s. Not one ping may be lost. Real nats-server cluster, real kwserver members, real nodes.
#include "harness.h"
#include "tests/cluster/cluster_test.h"
#include "tests/cluster/members.h"
#include "tests/cluster/tcp_cut.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kw::test {
namespace {

using namespace kw::itest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One node of a pair: its pings by param, and what came back.
struct Side {
    std::string user, peer;
    int member = 0;
    Recorder recorder;
    std::unique_ptr<TestNode> node;
    std::mutex mutex;
    std::map<std::string, Clock::time_point> outstanding;
    int answered = 0;
    std::vector<std::string> failures; // the replies of failed pings
};

// Pairs across members, each side pinging the other every 200 ms from a thread of the test.
class PingingPairs {
public:
    PingingPairs(ClusterMembers& members, int pairs) {
        for (int i = 0; i < pairs; ++i) {
            for (int s = 0; s < 2; ++s) {
                auto side = std::make_unique<Side>();
                side->user = (s ? "b" : "a") + std::to_string(i);
                side->peer = (s ? "a" : "b") + std::to_string(i);
                side->member = (i + s) % members.size();
                Side* raw = side.get();
                side->recorder.onCall = [raw](const Call& c) {
                    if (!c.isReply) return;
                    std::lock_guard lock(raw->mutex);
                    if (raw->outstanding.erase(c.extra) == 0) return;
                    if (c.code == 0)
                        ++raw->answered;
                    else
                        raw->failures.push_back(c.extra + ": " + c.data);
                };
                side->node = std::make_unique<TestNode>(NodeOptions{members.address(side->member)},
                                                        &side->recorder);
                m_sides.push_back(std::move(side));
            }
        }
    }
    ~PingingPairs() { stop(); }

    // Logs everyone in and waits for every direct path; the reason when one is missing.
    std::string connect(std::chrono::milliseconds deadline) {
        for (auto& s : m_sides) {
            const auto reply = s->node->login(s->user, "");
            if (!reply || reply->code != 0) return s->user + " did not log in";
        }
        for (auto& s : m_sides)
            s->node->node()->AddObject(s->peer.c_str(), "KW_CLASS_Peer", "", 0x10000);
        for (auto& s : m_sides) {
            const auto up = s->recorder.waitForAction(s->peer, "1", deadline);
            if (!up) return s->user + " never had a path to " + s->peer;
            if (up->data.find("(Path){direct}") == std::string::npos)
                return s->user + "'s path is not direct: " + up->data;
        }
        return {};
    }
    void start() {
        m_thread = std::thread([this] {
            // The pace of the pings, not a wait for something.
            for (auto tick = Clock::now(); m_running; tick += 200ms) {
                std::this_thread::sleep_until(tick);
                for (auto& s : m_sides) {
                    const std::string param = "p" + std::to_string(++m_sequence);
                    {
                        std::lock_guard lock(s->mutex);
                        s->outstanding[param] = Clock::now();
                    }
                    if (s->node->ping(s->peer, param, 1000) != 0) {
                        std::lock_guard lock(s->mutex);
                        s->outstanding.erase(param);
                        s->failures.push_back(param + ": refused");
                    }
                }
                ++m_rounds;
            }
        });
    }
    // Waits until `more` rounds of pings have gone out from now.
    bool waitRounds(long more, std::chrono::milliseconds deadline) {
        const long until = m_rounds + more;
        return waitFor([&] { return m_rounds >= until; }, deadline);
    }
    // Stops pinging and waits for the answers still due (each ping's own 1 s and room).
    void stop() {
        if (!m_thread.joinable()) return;
        m_running = false;
        m_thread.join();
        waitFor([&] { return outstanding() == 0; }, 5s);
    }
    std::size_t outstanding() {
        std::size_t n = 0;
        for (auto& s : m_sides) {
            std::lock_guard lock(s->mutex);
            n += s->outstanding.size();
        }
        return n;
    }
    // Failed and unanswered pings, with the replies of the failed ones.
    int lost(std::string& detail) {
        int n = 0;
        for (auto& s : m_sides) {
            std::lock_guard lock(s->mutex);
            n += static_cast<int>(s->failures.size() + s->outstanding.size());
            for (const auto& f : s->failures) detail += s->user + " " + f + "\n";
        }
        return n;
    }
    int answered() {
        int n = 0;
        for (auto& s : m_sides) {
            std::lock_guard lock(s->mutex);
            n += s->answered;
        }
        return n;
    }
    // Notices a console would print: a path down, or the login ended.
    int downNotices() {
        int n = 0;
        for (auto& s : m_sides)
            for (const Call& c : s->recorder.calls())
                n += !c.isReply && c.data.rfind("(Action){0}", 0) == 0;
        return n;
    }
    std::vector<std::unique_ptr<Side>>& sides() { return m_sides; }

private:
    std::vector<std::unique_ptr<Side>> m_sides;
    std::atomic<bool> m_running{true};
    std::atomic<long> m_rounds{0};
    long m_sequence = 0;
    std::thread m_thread;
};

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

bool allStatus(const ClusterMembers& members, const std::string& text,
               std::chrono::milliseconds deadline) {
    for (int i = 0; i < members.size(); ++i)
        if (!members.waitForStatus(i, text, deadline)) return false;
    return true;
}

enum class Fault { MemberSigterm, NatsRestarted, MemberCutFromNats };

struct Case {
    const char* name;
    Fault fault;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// One case per test, so that ctest runs them side by side, each within its own time limit.
class Outage : public ::testing::TestWithParam<Case> {};

TEST_P(Outage, DirectPathsLoseNoPing) {
    KW_NEEDS_NATS_SERVER();
    const Case c = GetParam();
    {
        const bool cut = c.fault == Fault::MemberCutFromNats;
        // Not advertised, m1 knows only its proxy: libnats would otherwise reconnect to a
        // node it learned from the cluster and never be cut off.
        NatsCluster nats(3, cut ? NatsCluster::Advertise::Nothing : NatsCluster::Advertise::Routes);
        std::unique_ptr<TcpCut> proxy;
        MemberOptions options;
        options.heartbeat = 500ms; // the default, whose bound the other members keep
        if (cut) {
            proxy = std::make_unique<TcpCut>(nats.clientPort(0));
            options.natsUrls = {proxy->url()};
        }
        ClusterMembers members(nats, 3, options);
        PingingPairs pairs(members, 3);
        const std::string why = pairs.connect(15s);
        ASSERT_TRUE(why.empty()) << why << "\n" << members.allLogs() << capturedLog();
        pairs.start();
        ASSERT_TRUE(pairs.waitRounds(5, 5s));

        const auto faultAt = Clock::now();
        switch (c.fault) {
        case Fault::MemberSigterm: {
            const std::string goodbye = "The server says it is stopping";
            const int goodbyes = countLogLines(goodbye);
            members.stop(1);
            const double stopped = secondsSince(faultAt);
            // m2's nodes (a1 and b0) are logged in at m1 or m3 again, without the application
            // hearing of it.
            std::vector<std::string> moved;
            for (auto& s : pairs.sides())
                if (s->member == 1) moved.push_back(s->user);
            const bool elsewhere = waitFor(
                [&] {
                    const std::string logs = members.log(0) + members.log(2);
                    for (const auto& user : moved)
                        if (logs.find("login " + user + " ") == std::string::npos &&
                            logs.find("resumed " + user + " ") == std::string::npos)
                            return false;
                    return true;
                },
                5s);
            std::printf(
                "[ outage ] m2 exited %.3f s after SIGTERM; its %zu nodes were logged in "
                "elsewhere %.3f s after it\n",
                stopped, moved.size(), secondsSince(faultAt));
            EXPECT_TRUE(elsewhere) << members.allLogs() << capturedLog();
            EXPECT_EQ(countLogLines(goodbye) - goodbyes, static_cast<int>(moved.size()))
                << capturedLog();
            break;
        }
        case Fault::NatsRestarted: {
            for (int i = 0; i < nats.size(); ++i) nats.kill(i);
            ASSERT_TRUE(allStatus(members, "NATS link down", 10s)) << members.allLogs();
            ASSERT_TRUE(pairs.waitRounds(25, 10s)); // 5 s of pings without NATS
            std::string notReady;
            ASSERT_TRUE(nats.restartKilled(notReady)) << notReady;
            ASSERT_TRUE(allStatus(members, "NATS connected to", 15s)) << members.allLogs();
            std::printf(
                "[ outage ] NATS down and back; every member rejoined %.2f s after the "
                "stop\n",
                secondsSince(faultAt));
            break;
        }
        case Fault::MemberCutFromNats:
            proxy->cut();
            ASSERT_TRUE(members.waitForStatus(0, "NATS link down", 10s)) << members.allLogs();
            // m1 is declared down by the others, who tell their nodes that its users went
            // offline: the paths prove themselves and stay.
            ASSERT_TRUE(members.waitForStatus(1, memberLine("m1", members.address(0), false),
                                              members.bound() + 5s))
                << members.status(1);
            ASSERT_TRUE(pairs.waitRounds(100, 30s)); // 20 s of pings
            proxy->heal();
            ASSERT_TRUE(members.waitForStatus(0, "NATS connected to", 15s)) << members.allLogs();
            ASSERT_TRUE(members.waitForStatus(1, memberLine("m1", members.address(0), true), 10s))
                << members.status(1);
            std::printf("[ outage ] m1 cut from NATS and back: rejoined %.2f s after the cut\n",
                        secondsSince(faultAt));
            break;
        }
        ASSERT_TRUE(pairs.waitRounds(10, 5s)); // 2 s of pings after the fault
        pairs.stop();
        std::string failures;
        const int lost = pairs.lost(failures);
        std::printf("[ outage ] %s: %d pings answered, %d lost\n", c.name, pairs.answered(), lost);
        EXPECT_EQ(lost, 0) << failures << members.allLogs() << capturedLog();
        EXPECT_EQ(pairs.downNotices(), 0) << capturedLog();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Outage,
    ::testing::Values(Case{"a member stopped with SIGTERM", Fault::MemberSigterm},
                      Case{"the whole NATS cluster down for 5 s", Fault::NatsRestarted},
                      Case{"member m1 cut from NATS for 20 s", Fault::MemberCutFromNats}),
    [](const auto& info) {
        switch (info.param.fault) {
        case Fault::MemberSigterm: return std::string("MemberSigterm");
        case Fault::NatsRestarted: return std::string("NatsRestarted");
        case Fault::MemberCutFromNats: return std::string("MemberCutFromNats");
        }
        return std::string();
    });

} // namespace
} // namespace kw::test
