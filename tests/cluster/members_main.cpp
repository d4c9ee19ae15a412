// Cluster members with real nodes: the node library is set up once for the program, and its
// log lines of a failed test are printed with the test.
#include "harness.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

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
    // Programs started here read only their arguments, whatever /etc/kwserver.conf holds.
    setenv("KWSERVER_CONFIG", "/dev/null", 1);
    ::testing::UnitTest::GetInstance()->listeners().Append(new LogOnFailure);
    kw::itest::installLogCapture();
    if (!kwCPPInitialize()) {
        std::fprintf(stderr, "kwCPPInitialize failed\n");
        return 1;
    }
    const int rc = RUN_ALL_TESTS();
    kwCPPClean();
    nats_CloseAndWait(2000);   // libnats' own threads, for leak checkers
    return rc;
}
