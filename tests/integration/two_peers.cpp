/*
 * Brings two test nodes, alice and bob, to the point where each has reported the other connected,
 * and creates accounts on disk for such tests. connectPair chains small helpers for login, peer
 * request and connection report. Each returns an AssertionResult, so the first step that fails
 * ends the chain and its message says which one it was.
 */
#include "two_peers.h"

namespace kw::itest {
namespace {

::testing::AssertionResult loggedIn(TestNode& node, const std::string& user,
                                    const std::string& password,
                                    std::chrono::milliseconds deadline) {
    auto reply = node.login(user, password, deadline);
    if (!reply) return ::testing::AssertionFailure() << user << "'s login got no reply";
    if (reply->code != 0)
        return ::testing::AssertionFailure() << user << "'s login got code " << reply->code;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult askedFor(TestNode& node, const std::string& peer) {
    // A return of 0 means refused; anything else only shows that the request was taken, so sawUp
    // must still wait for the connection.
    if (node.node()->AddObject(peer.c_str(), "KW_CLASS_Peer", "", 0x10000) != 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the peer object " << peer << " was refused";
}

::testing::AssertionResult sawUp(TestNode& node, const std::string& self, const std::string& peer,
                                 std::chrono::milliseconds deadline, Call* report) {
    auto up = node.recorder().waitForAction(peer, "1", deadline);
    if (!up)
        return ::testing::AssertionFailure()
               << self << " never saw " << peer << " connected within "
               << std::chrono::duration_cast<std::chrono::seconds>(deadline).count() << " s";
    if (report) *report = *up;
    return ::testing::AssertionSuccess();
}

} // namespace

::testing::AssertionResult connectPair(TestNode& alice, TestNode& bob, const PairSteps& steps,
                                       PairUp* up) {
    if (!alice.started() || !bob.started())
        return ::testing::AssertionFailure() << "a node did not start";
    // Each wait gets the full deadline, not a share of it: two logins and two reports can take up
    // to four times d.
    const auto d = steps.deadline;
    if (auto r = loggedIn(alice, "alice", steps.alicePassword, d); !r) return r;
    if (!steps.bobLogsInLate)
        if (auto r = loggedIn(bob, "bob", steps.bobPassword, d); !r) return r;
    if (auto r = askedFor(alice, "bob"); !r) return r;
    // Logging bob in only here leaves alice's request for him made before his login.
    if (steps.bobLogsInLate)
        if (auto r = loggedIn(bob, "bob", steps.bobPassword, d); !r) return r;
    if (steps.bobAsksForAlice)
        if (auto r = askedFor(bob, "alice"); !r) return r;
    if (auto r = sawUp(alice, "alice", "bob", d, up ? &up->aliceSawBob : nullptr); !r) return r;
    // bob is told about the path even when he did not ask for alice.
    return sawUp(bob, "bob", "alice", d, up ? &up->bobSawAlice : nullptr);
}

// Both nodes take server.address(), so server must be declared before them in the class: members
// are initialised in declaration order.
PeerPair::PeerPair(std::vector<std::string> serverArgs, Recorder* aliceRecorder,
                   Recorder* bobRecorder)
    : server(std::move(serverArgs)), alice({server.address()}, aliceRecorder),
      bob({server.address()}, bobRecorder) {}

std::string accountsFor(const kw::test::TempDir& dir, const std::vector<std::string>& users) {
    const std::string db = dir.file("accounts.db");
    for (const std::string& user : users) {
        std::string out;
        // EXPECT records a failed add and the loop goes on, so the path is returned even then.
        EXPECT_EQ(kw::test::runProgram({kw::test::kwserverPath(), "user", "add", user, "--db", db},
                                       user + "-secret\n", out),
                  0)
            << out;
    }
    return db;
}

} // namespace kw::itest
