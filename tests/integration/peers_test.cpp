// Two nodes and a real server: introductions, the verified path, pings, a peer that vanishes
// and comes back, handlers that sleep, requests from other threads, and a server restart.
#include "two_peers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kw::itest;
using kw::test::KwServerProcess;

std::string addrOf(const Call& c) {
    auto p = c.data.find("(Addr){");
    if (p == std::string::npos) return {};
    auto e = c.data.find('}', p);
    return c.data.substr(p + 7, e - p - 7);
}

void expectUpReport(const Call& up, const std::string& peer) {
    EXPECT_EQ(up.object, peer);
    EXPECT_EQ(up.code, 0u);
    EXPECT_EQ(up.extra, peer) << "the peer argument is the authenticated user";
    EXPECT_EQ(up.data.rfind("(Action){1}(Path){direct}(Addr){127.0.0.1:", 0), 0u) << up.data;
    EXPECT_NE(addrOf(up), "127.0.0.1:0");
}

class TwoNodes : public ::testing::TestWithParam<bool> {};

TEST_P(TwoNodes, ConnectAndPing) {
    bool peerLogsInFirst = GetParam();
    PeerPair pair;
    ASSERT_TRUE(pair.connect({.bobLogsInLate = !peerLogsInFirst}));
    TestNode& alice = pair.alice;
    TestNode& bob = pair.bob;
    expectUpReport(pair.up.aliceSawBob, "bob");
    // bob did not ask for alice; it is told about the path that alice opened all the same.
    expectUpReport(pair.up.bobSawAlice, "alice");

    for (int i = 1; i <= 3; ++i) {
        auto reply = alice.pingOnce("bob", "ping" + std::to_string(i));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->object, "bob");
        EXPECT_EQ(reply->code, 0u) << reply->data;
        double rtt = rttOf(reply->data);
        EXPECT_GT(rtt, 0.0) << reply->data;
        EXPECT_NE(reply->data.find("(Path){direct}(Seq){" + std::to_string(i) + "}"),
                  std::string::npos)
            << reply->data;
    }
    // bob never made a peer object for alice, so it cannot ping her by that name.
    EXPECT_EQ(bob.ping("alice", "x"), 5);
}

INSTANTIATE_TEST_SUITE_P(PeerLogsIn, TwoNodes, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Before" : "After"; });

TEST(Peers, PeerReleasedThenBack) {
    KwServerProcess server;
    TestNode alice({server.address()});
    {
        TestNode bob({server.address()});
        ASSERT_TRUE(connectPair(alice, bob, {.bobLogsInLate = true}));
        ASSERT_EQ(alice.pingOnce("bob", "before")->code, 0u);
    } // bob's node is stopped and released: Logout and Bye
    std::size_t mark = alice.recorder().size();
    auto down = alice.recorder().waitForAction("bob", "0", 10s);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->extra, "bob");
    auto gone = alice.pingOnce("bob", "gone", 500);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->code, 11u);

    TestNode bob2({server.address()});
    ASSERT_EQ(bob2.login("bob", "")->code, 0u);
    auto again = alice.recorder().waitForAction("bob", "1", 15s, mark);
    ASSERT_TRUE(again.has_value()) << "the path never came back";
    expectUpReport(*again, "bob");
    EXPECT_EQ(alice.pingOnce("bob", "after")->code, 0u);
}

// A kwnode_peer process; with pinging, it also asks for that user and pings it as the console
// client does (peer_main.cpp).
pid_t spawnPeer(const std::string& server, const std::string& user,
                const std::string& password = "", const std::string& pinging = "") {
    pid_t pid = fork();
    if (pid == 0) {
        if (!pinging.empty())
            execl(KW_NODE_PEER_PATH, KW_NODE_PEER_PATH, server.c_str(), user.c_str(),
                  password.c_str(), pinging.c_str(), static_cast<char*>(nullptr));
        else if (password.empty())
            execl(KW_NODE_PEER_PATH, KW_NODE_PEER_PATH, server.c_str(), user.c_str(),
                  static_cast<char*>(nullptr));
        else
            execl(KW_NODE_PEER_PATH, KW_NODE_PEER_PATH, server.c_str(), user.c_str(),
                  password.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

void killPeer(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A server where bob has an account: his new node, started while the server still holds the
// session of the one that vanished, proves with the password that it may replace it (an
// anonymous login could not take an online name from another node).
std::string bobsAccounts(const kw::test::TempDir& dir) { return accountsFor(dir, {"bob"}); }

TEST(Peers, PeerProcessKilledThenBack) {
    kw::test::TempDir dir;
    KwServerProcess server({"--db", bobsAccounts(dir)});
    TestNode alice({server.address()});
    ASSERT_EQ(alice.login("alice", "")->code, 0u);
    ASSERT_NE(alice.node()->AddObject("bob", "KW_CLASS_Peer", "", 0x10000), 0u);
    pid_t bob = spawnPeer(server.address(), "bob", "bob-secret");
    ASSERT_GT(bob, 0);
    bool up = alice.recorder().waitForAction("bob", "1", 15s).has_value();
    if (!up) killPeer(bob);
    ASSERT_TRUE(up);
    ASSERT_EQ(alice.pingOnce("bob", "alive")->code, 0u);

    std::size_t mark = alice.recorder().size();
    killPeer(bob); // no Logout, no Bye: only silence
    auto lost = alice.pingOnce("bob", "lost", 300);
    ASSERT_TRUE(lost.has_value());
    EXPECT_TRUE(lost->code == 12u || lost->code == 11u) << lost->code;
    auto down = alice.recorder().waitForAction("bob", "0", 15s, mark);
    ASSERT_TRUE(down.has_value()) << "the silent path was never reported down";
    auto noPath = alice.pingOnce("bob", "nopath", 300);
    ASSERT_TRUE(noPath.has_value());
    EXPECT_EQ(noPath->code, 11u);

    mark = alice.recorder().size();
    bob = spawnPeer(server.address(), "bob", "bob-secret");
    bool back = alice.recorder().waitForAction("bob", "1", 20s, mark).has_value();
    if (back) {
        EXPECT_EQ(alice.pingOnce("bob", "back")->code, 0u);
    }
    killPeer(bob);
    EXPECT_TRUE(back);
}

// Every ping that ObjectRequest accepted, each with a param of its own, and the OnReply calls
// that each got.
class PingLedger {
public:
    // Pings peer; true when ObjectRequest accepted the ping.
    bool send(TestNode& node, const std::string& peer, const std::string& kind,
              unsigned timeoutMs) {
        std::string param;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            param = kind + std::to_string(++m_sent);
        }
        if (node.ping(peer, param, timeoutMs) != 0) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies.emplace(param, 0); // its reply may have come already
        return true;
    }
    void replied(const Call& c) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_replies[c.extra];
        if (c.code == 0) ++m_answered[c.extra.substr(0, c.extra.find_first_of("0123456789"))];
    }
    // Pings of that kind answered with an RTT.
    int answered(const std::string& kind) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_answered.find(kind);
        return it == m_answered.end() ? 0 : it->second;
    }
    // The accepted pings that got no reply so far, and those that got more than one.
    std::string unanswered() const {
        return listed([](int n) { return n == 0; });
    }
    std::string repeated() const {
        return listed([](int n) { return n > 1; });
    }
    std::size_t accepted() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_replies.size();
    }

private:
    template <class Pred>
    std::string listed(Pred pred) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string out;
        int listedSoFar = 0, more = 0;
        for (const auto& [param, n] : m_replies) {
            if (!pred(n)) continue;
            if (++listedSoFar > 20) {
                ++more;
                continue;
            }
            out += param + " (" + std::to_string(n) + " replies) ";
        }
        if (more > 0) out += "and " + std::to_string(more) + " more";
        return out;
    }
    mutable std::mutex m_mutex;
    int m_sent = 0;
    std::map<std::string, int> m_answered;
    std::map<std::string, int> m_replies; // param -> OnReply calls for it
};

// A kwnode_peer process that is killed (SIGKILL) when it is replaced and at the end.
class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { kill(); }
    void start(const std::string& server, const std::string& user, const std::string& password,
               const std::string& pinging) {
        kill();
        m_pid = spawnPeer(server, user, password, pinging);
    }
    void kill() {
        killPeer(m_pid);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// How bob's process is replaced in one round: how long after the kill the new process starts,
// and whether that one is killed again a tenth of a second after its start, while it logs in
// or checks its pairs, before the one that stays.
struct Replacement {
    std::chrono::milliseconds gone;
    bool diesWhileConnecting;
};

// bob's process is killed while pings are in flight and a new process logs in as bob, round
// after round. alice pings as the console client does (the next ping from inside the reply
// handler a second after each reply, one more half a second after each up report), bob's
// processes ping her the same way, and another thread pings bob every 20 ms whatever the
// replies do. Every ping that ObjectRequest accepted gets exactly one OnReply: an RTT, 12 or
// 11, never silence, and the chain of replies and pings never stops.
TEST(Peers, EveryPingGetsOneReplyWhileThePeerProcessIsReplaced) {
    const Replacement rounds[] = {
        {0ms, false},   // the new login replaces bob's silent session at once
        {700ms, false}, // pings to the dead process are in flight when the new one logs in
        {0ms, true},    // the new process dies as well, while it connects
        {4s, false},    // longer than a ping's timeout: Timeouts first, then the replacement
        {10s, false},   // longer than the path's silence limit: the path is down meanwhile
        {0ms, false},
    };
    kw::test::TempDir dir;
    KwServerProcess server({"--db", bobsAccounts(dir)});
    PingLedger ledger;
    std::atomic<bool> pinging{true}, chainStarted{false};
    TestNode* alicePtr = nullptr;
    Recorder aliceRec;
    aliceRec.onCall = [&](const Call& c) {
        if (c.isReply && c.object == "bob") ledger.replied(c);
        // The first up report starts the chain, and each of its replies sends its next ping.
        // The console starts one more chain at each up report; here the later ones send one
        // ping each, so that the handler's sleeps cannot pile up round after round.
        const bool chained = c.isReply && c.extra.rfind("chain", 0) == 0;
        const bool up = !c.isReply && c.object == "bob" && c.data.rfind("(Action){1}", 0) == 0;
        if (!chained && !up) return;
        std::this_thread::sleep_for(chained ? 1000ms : 500ms);
        const bool next = chained || !chainStarted.exchange(true);
        if (pinging.load() && alicePtr) ledger.send(*alicePtr, "bob", next ? "chain" : "up", 3000);
    };
    TestNode alice({server.address()}, &aliceRec);
    alicePtr = &alice;
    ASSERT_EQ(alice.login("alice", "")->code, 0u);
    ASSERT_NE(alice.node()->AddObject("bob", "KW_CLASS_Peer", "", 0x10000), 0u);
    PeerProcess bob;
    std::jthread stream([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            ledger.send(alice, "bob", "stream", 1000);
            std::this_thread::sleep_for(20ms);
        }
    });

    std::string failure;
    for (std::size_t round = 0; round <= std::size(rounds) && failure.empty(); ++round) {
        const std::string which = "bob's process " + std::to_string(round);
        const std::size_t mark = alice.recorder().size();
        if (round > 0) {
            // No Logout, no Bye: the server still holds the dead process's session, and alice
            // its path, when the new process logs in. These waits are the fault, not waits for
            // a condition.
            bob.kill();
            std::this_thread::sleep_for(rounds[round - 1].gone);
            if (rounds[round - 1].diesWhileConnecting) {
                bob.start(server.address(), "bob", "bob-secret", "alice");
                std::this_thread::sleep_for(100ms);
                bob.kill();
            }
        }
        bob.start(server.address(), "bob", "bob-secret", "alice");
        if (!alice.recorder().waitForAction("bob", "1", 20s, mark)) {
            failure = "the path to " + which + " never came up";
            break;
        }
        // The kill comes only once the chain has had an answer over this path.
        const int streamBefore = ledger.answered("stream"), chainBefore = ledger.answered("chain");
        if (!kw::test::waitFor(
                [&] {
                    return ledger.answered("stream") >= streamBefore + 5 &&
                           ledger.answered("chain") >= chainBefore + 1;
                },
                10s))
            failure = "pings to " + which + " were not answered (chain stopped?)";
    }
    pinging = false;
    stream.request_stop();
    stream.join();
    // A ping is answered within its timeout (3 s at most) and the tick after it; alice's
    // handler may still sleep over the last of them.
    const bool allAnswered = kw::test::waitFor([&] { return ledger.unanswered().empty(); }, 10s);
    EXPECT_TRUE(failure.empty()) << failure;
    EXPECT_TRUE(allAnswered) << ledger.accepted() << " pings accepted; these never got an OnReply: "
                             << ledger.unanswered();
    EXPECT_EQ(ledger.repeated(), "") << "pings that got more than one OnReply";
}

TEST(Peers, SecondLoginOfTheSameUserReplacesTheFirst) {
    kw::test::TempDir dir;
    PeerPair pair({"--db", bobsAccounts(dir)});
    ASSERT_TRUE(pair.connect({.bobPassword = "bob-secret"}));
    TestNode& alice = pair.alice;
    std::size_t mark = alice.recorder().size();

    TestNode bob2({pair.server.address()});
    ASSERT_EQ(bob2.login("bob", "bob-secret")->code, 0u);
    ASSERT_TRUE(alice.recorder().waitForAction("bob", "0", 10s, mark));
    ASSERT_TRUE(alice.recorder().waitForAction("bob", "1", 15s, mark));
    EXPECT_TRUE(bob2.recorder().waitForAction("alice", "1", 10s));
    EXPECT_EQ(alice.pingOnce("bob", "new bob")->code, 0u);
    // The first bob's application hears that its login has ended.
    auto replaced = pair.bob.recorder().waitForAction("kwConnectSvr", "0", 10s);
    ASSERT_TRUE(replaced.has_value()) << "the replaced node was not told";
    EXPECT_EQ(replaced->data.rfind("(Action){0}(Reason){replaced: ", 0), 0u) << replaced->data;
}

// Both handlers sleep a second inside every call, as the console client does between pings.
// The echo and the timestamps live on the I/O threads, so the RTT stays far below a second.
TEST(Peers, SleepingHandlersDoNotInflateTheRtt) {
    Recorder aliceRec, bobRec;
    TestNode* alicePtr = nullptr;
    TestNode* bobPtr = nullptr;
    std::atomic<bool> pinging{true};
    std::mutex rttMutex;
    std::vector<double> rtts[2];
    auto chain = [&](int side, const std::string& peer, TestNode** self) {
        return [&, side, peer, self](const Call& c) {
            std::this_thread::sleep_for(1s);
            bool connected = !c.isReply && c.data.rfind("(Action){1}", 0) == 0;
            bool pong = c.isReply && c.extra == "chain";
            if (pong && c.code == 0) {
                std::lock_guard<std::mutex> lock(rttMutex);
                rtts[side].push_back(rttOf(c.data));
            }
            if ((connected || pong) && pinging.load() && *self) (*self)->ping(peer, "chain", 2000);
        };
    };
    aliceRec.onCall = chain(0, "bob", &alicePtr);
    bobRec.onCall = chain(1, "alice", &bobPtr);
    PeerPair pair({}, &aliceRec, &bobRec);
    alicePtr = &pair.alice;
    bobPtr = &pair.bob;
    ASSERT_TRUE(pair.connect({.bobAsksForAlice = true, .deadline = 20s}));
    bool enough = kw::test::waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(rttMutex);
            return rtts[0].size() >= 3 && rtts[1].size() >= 3;
        },
        30s);
    pinging = false;
    ASSERT_TRUE(enough) << "the ping chains did not run";
    std::lock_guard<std::mutex> lock(rttMutex);
    for (auto& side : rtts)
        for (double rtt : side) {
            EXPECT_GT(rtt, 0.0);
            EXPECT_LT(rtt, 200.0) << "a sleeping handler delayed the echo";
        }
}

// Requests from a thread other than the one in RunEvents (the console's control handler does
// this). Run under the tsan preset, it must be free of data races.
TEST(Peers, RequestsFromAnotherThreadWhileRunEventsRuns) {
    PeerPair pair;
    ASSERT_TRUE(pair.connect());
    TestNode& alice = pair.alice;

    constexpr int kPings = 100;
    std::atomic<int> refused{0};
    std::thread other([&] {
        IKWCPPNode* n = alice.node();
        for (int i = 0; i < kPings; ++i) {
            if (n->ObjectRequest("bob", 50, pingBody(3000).c_str(),
                                 ("t" + std::to_string(i)).c_str()) != 0)
                ++refused;
            // Other calls that the same thread may make meanwhile.
            std::string name = "extra" + std::to_string(i % 3);
            n->AddObject(name.c_str(), "KW_CLASS_Peer", "", 0x10000);
            n->DeleteObject(name.c_str());
            if (n->ReadValue("(A){1}", "A") != "1") ++refused;
        }
    });
    other.join();
    EXPECT_EQ(refused.load(), 0);
    bool all = alice.recorder().waitFor(
        [](const std::vector<Call>& calls) {
            int n = 0;
            for (const Call& c : calls) n += c.isReply && c.extra[0] == 't' && c.code == 0;
            return n == kPings;
        },
        15s);
    EXPECT_TRUE(all);
}

// A server restart while two nodes ping: the nodes hear the stopping server's goodbye, log in
// again by themselves once their backoff has passed — with the kept SCRAM keys for accounts,
// since the password is gone — and the direct path carries the pings all the while. The
// server keeps its key in its database, without which the nodes would not take it back.
class ServerRestart : public ::testing::TestWithParam<bool> {};

TEST_P(ServerRestart, OnTheSamePort) {
    bool accounts = GetParam();
    kw::test::TempDir dir;
    const std::vector<std::string> users = accounts ? std::vector<std::string>{"alice", "bob"}
                                                    : std::vector<std::string>{};
    auto pass = [&](const char* user) { return accounts ? std::string(user) + "-secret" : ""; };
    Recorder aliceRec;
    TestNode* alicePtr = nullptr;
    std::atomic<bool> pinging{true};
    std::atomic<int> good{0}, bad{0};
    aliceRec.onCall = [&](const Call& c) {
        bool connected = !c.isReply && c.data.rfind("(Action){1}", 0) == 0;
        bool pong = c.isReply && c.extra == "chain";
        if (pong) ++(c.code == 0 ? good : bad);
        if (pong) std::this_thread::sleep_for(100ms);
        if ((connected || pong) && pinging.load() && alicePtr) alicePtr->ping("bob", "chain", 1000);
    };
    const std::string control = dir.file("control");
    PeerPair pair({"--db", accountsFor(dir, users), "--control", control}, &aliceRec);
    TestNode& alice = pair.alice;
    alicePtr = &alice;
    ASSERT_TRUE(pair.connect({.alicePassword = pass("alice"), .bobPassword = pass("bob")}));
    ASSERT_TRUE(kw::test::waitFor([&] { return good.load() >= 3; }, 10s));

    // The server says goodbye as it stops (ServerBye), so the nodes need no SessionUnknown
    // from its successor to find out.
    const std::string goodbye = "The server says it is stopping";
    const std::string hint = "The server says it does not know this node's session";
    const int goodbyesBefore = countLogLines(goodbye), hintsBefore = countLogLines(hint);
    pair.server.restart();
    ASSERT_TRUE(pair.server.running());
    // The new server knows nobody: whoever it lists online has logged in again by itself.
    std::string report;
    const auto bothOnline = [](const std::string& r) {
        return listedOnline(r, "alice") && listedOnline(r, "bob");
    };
    bool again = waitForStatus(control, bothOnline, 30s, report);
    int before = good.load();
    bool goingOn = kw::test::waitFor([&] { return good.load() >= before + 5; }, 10s);
    pinging = false;
    EXPECT_TRUE(again) << "the nodes did not log in again by themselves\n" << report;
    EXPECT_EQ(countLogLines(goodbye) - goodbyesBefore, 2) << capturedLog();
    EXPECT_EQ(countLogLines(hint) - hintsBefore, 0) << capturedLog();
    if (accounts) {
        EXPECT_NE(report.find("  alice (account)"), std::string::npos) << report;
        EXPECT_NE(report.find("  bob (account)"), std::string::npos) << report;
    }
    EXPECT_TRUE(goingOn) << "pings stopped";
    EXPECT_EQ(bad.load(), 0);
    for (const Call& c : aliceRec.calls())
        EXPECT_FALSE(!c.isReply && c.data.rfind("(Action){0}", 0) == 0)
            << "the peer path went down during the server restart";
    // The new server has alice's session: a new peer object is introduced through it.
    TestNode carol({pair.server.address()});
    ASSERT_EQ(carol.login("carol", "")->code, 0u);
    ASSERT_NE(alice.node()->AddObject("carol", "KW_CLASS_Peer", "", 0x10000), 0u);
    EXPECT_TRUE(alice.recorder().waitForAction("carol", "1", 10s));
    EXPECT_EQ(countLogLines("-secret"), 0) << "a password reached the log";
}

INSTANTIATE_TEST_SUITE_P(Users, ServerRestart, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Accounts" : "Anonymous"; });

} // namespace
