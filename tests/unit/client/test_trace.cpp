// The trace line: CR LF appended, the 4096-byte limit, the log hook as data, concurrent writers.
#include <thread>

#include "client_test.h"
#include "trace.h"

namespace {

using TraceTest = ClientTest;

struct LengthCase {
    const char* name;
    std::size_t length;
    bool emitted;
};

// n + 3 >= 4096 is dropped: 4092 characters leave room for CR LF NUL, 4093 do not.
const LengthCase kLengthCases[] = {
    {"empty", 0, false},           {"one", 1, true},
    {"longest", 4092, true},       {"one too many", 4093, false},
    {"far too long", 5000, false},
};

TEST_F(TraceTest, MessageLengthLimitsApplyToTraceAndLogHook) {
    for (const LengthCase& c : kLengthCases) {
        SCOPED_TRACE(c.name);
        std::string message(c.length, 'a');
        std::vector<std::string> expected;
        if (c.emitted) expected.push_back(message + "\r\n");

        fakeplat::reset();
        demoTrace("%s", message.c_str());
        EXPECT_EQ(fakeplat::traces(), expected) << "demoTrace";

        fakeplat::reset();
        demoLogHook(2, message.c_str());
        EXPECT_EQ(fakeplat::traces(), expected) << "demoLogHook";
    }
}

TEST_F(TraceTest, FormatsArgumentsAndAppendsCrLfEvenAfterALineBreak) {
    demoTrace("sServer name= %s \r\n", "kwConnectSvr");
    demoTrace("demoPing fail uErrCode=%u\r\n", 11u);
    demoTrace("Add %s obj suceess\n", "bob");
    EXPECT_EQ(fakeplat::traces(), (std::vector<std::string>{
                                      "sServer name= kwConnectSvr \r\n\r\n",
                                      "demoPing fail uErrCode=11\r\n\r\n",
                                      "Add bob obj suceess\n\r\n",
                                  }));
}

TEST_F(TraceTest, LogHookTextIsDataNotAFormat) {
    demoLogHook(0, "peer 100%s reached %d%% %n of the time");
    demoLogHook(3, nullptr);
    EXPECT_EQ(fakeplat::traces(),
              std::vector<std::string>{"peer 100%s reached %d%% %n of the time\r\n"});
}

TEST_F(TraceTest, ConcurrentWritersNeverMixTheirLines) {
    // Each thread writes lines of its own letter and length; a shared buffer written by two
    // threads at once would hand out lines with mixed letters or the wrong length.
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string text(static_cast<std::size_t>(200 + 700 * t), static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) demoTrace("%s", text.c_str());
        });
    }
    for (std::thread& th : threads) th.join();

    std::vector<std::string> lines = fakeplat::traces();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const std::string& line : lines) {
        ASSERT_GE(line.size(), 3u);
        char letter = line[0];
        int t = letter - 'a';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 20);
        ASSERT_EQ(line, std::string(static_cast<std::size_t>(200 + 700 * t), letter) + "\r\n");
    }
}

} // namespace
