// What every client unit test shares: a clean fake library, fake platform and run state for each
// test, and a capture of standard output for exact console text.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "fake_node.h"
#include "fake_platform.h"
#include "runstate.h"

// Standard output of f() (the client writes the console with printf).
template <class F>
std::string captureStdout(F&& f);

class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string finish();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

private:
    int m_savedFd = -1;
    std::FILE* m_file = nullptr;
};

template <class F>
std::string captureStdout(F&& f) {
    StdoutCapture capture;
    f();
    return capture.finish();
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A started client (fake node n<k>) against kwConnectSvr, made the current client.
    CDEMOClient* startCurrent(const char* lpszUser = "alice", const char* lpszType = "0",
                              const char* lpszAddress = "127.0.0.1:7781");
    // Calls recorded after the last clearCalls().
    static std::vector<std::string> calls() { return fake::calls(); }
};

// Calls of one node only, without its "nK." prefix.
std::vector<std::string> callsOf(const std::vector<std::string>& calls, const std::string& node);
