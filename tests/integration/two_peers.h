// The prologue that most tests of two peers share: both nodes log in, alice makes a peer
// object for bob (and bob one for alice, if asked), and both sides report the path up.
#pragma once

#include "harness.h"
#include "tests/support/kwserver_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kw::itest {

struct PairSteps {
    std::string alicePassword{};
    std::string bobPassword{};
    // bob logs in only after alice has asked for him: the server introduces him as he comes.
    bool bobLogsInLate = false;
    bool bobAsksForAlice = false;             // bob makes a peer object for alice as well
    std::chrono::milliseconds deadline = 15s; // for each login and each side's up report
};

// Each side's report of the path up.
struct PairUp {
    Call aliceSawBob;
    Call bobSawAlice;
};

// Logs alice (user "alice") and bob (user "bob") in, asks alice's node for bob and waits until
// each node has reported the path to the other up. The failure names the step that failed.
::testing::AssertionResult connectPair(TestNode& alice, TestNode& bob, const PairSteps& steps = {},
                                       PairUp* up = nullptr);

// A real server and two started nodes on it, not logged in yet: connect() runs the prologue.
class PeerPair {
public:
    explicit PeerPair(std::vector<std::string> serverArgs = {}, Recorder* aliceRecorder = nullptr,
                      Recorder* bobRecorder = nullptr);
    ::testing::AssertionResult connect(const PairSteps& steps = {}) {
        return connectPair(alice, bob, steps, &up);
    }

    kw::test::KwServerProcess server;
    TestNode alice;
    TestNode bob;
    PairUp up; // filled by connect()
};

// A database in dir with an account for each user, whose password is the user's name followed
// by "-secret".
std::string accountsFor(const kw::test::TempDir& dir, const std::vector<std::string>& users);

} // namespace kw::itest
