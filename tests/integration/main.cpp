// Integration tests of kwDllNode against real kwserver processes on 127.0.0.1. The library's
// log lines of a failed test are printed with it (KW_TEST_LOG=1 prints them as they come).
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

namespace {

class LogOnFailure : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { kw::itest::resetLog(); }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (info.result()->Failed())
            std::fprintf(stderr, "---- kwDllNode log of %s.%s ----\n%s----\n",
                         info.test_suite_name(), info.name(), kw::itest::capturedLog().c_str());
    }
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::UnitTest::GetInstance()->listeners().Append(new LogOnFailure);
    kw::itest::installLogCapture();
    if (!kwCPPInitialize()) {
        std::fprintf(stderr, "kwCPPInitialize failed\n");
        return 1;
    }
    int rc = RUN_ALL_TESTS();
    kwCPPClean();
    return rc;
}
