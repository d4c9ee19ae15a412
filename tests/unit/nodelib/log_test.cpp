// The log path: level switches, the hook swap, and that a hook that throws cannot hurt.
#include "nodelib/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kw::node;

std::vector<std::pair<unsigned, std::string>> g_got;

void record(unsigned level, const char* text) { g_got.emplace_back(level, text); }
void throwing(unsigned, const char*) { throw 42; }

TEST(Log, LevelsFilterAndTheHookSeesPrefixedSentences) {
    g_got.clear();
    setLogHook(record);
    Logger log;
    log.setName("ann");
    log.print(LogLevel::Debug, "hidden %d", 1); // debug is off until ControlCfg says so
    log.print(LogLevel::Info, "shown %s", "now");
    log.setMask(0x1);
    log.print(LogLevel::Warning, "hidden too");
    log.print(LogLevel::Error, "error line");
    log.setMask(0xF);
    log.print(LogLevel::Debug, "debug line");
    setLogHook(nullptr);
    log.print(LogLevel::Error, "nobody listens");
    ASSERT_EQ(g_got.size(), 3u);
    EXPECT_EQ(g_got[0], std::make_pair(2u, std::string("kwDllNode[ann]: shown now")));
    EXPECT_EQ(g_got[1], std::make_pair(0u, std::string("kwDllNode[ann]: error line")));
    EXPECT_EQ(g_got[2], std::make_pair(3u, std::string("kwDllNode[ann]: debug line")));
}

TEST(Log, EachLoggerNamesItsOwnNode) {
    g_got.clear();
    setLogHook(record);
    Logger first, second;
    first.print(LogLevel::Info, "one");
    second.print(LogLevel::Info, "two");
    second.setName("port 40112");
    second.print(LogLevel::Info, "three");
    setLogHook(nullptr);
    ASSERT_EQ(g_got.size(), 3u);
    // Unnamed loggers carry a number of their own; "kwDllNode" comes first in every line.
    EXPECT_EQ(g_got[0].second.rfind("kwDllNode[node ", 0), 0u) << g_got[0].second;
    EXPECT_EQ(g_got[1].second.rfind("kwDllNode[node ", 0), 0u) << g_got[1].second;
    EXPECT_NE(g_got[0].second.substr(0, g_got[0].second.find(']')),
              g_got[1].second.substr(0, g_got[1].second.find(']')));
    EXPECT_EQ(g_got[2].second, "kwDllNode[port 40112]: three");
}

TEST(Log, LongLinesAreCutAndAThrowingHookIsContained) {
    g_got.clear();
    setLogHook(record);
    Logger log;
    log.write(LogLevel::Error, std::string(5000, 'x'));
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_LT(g_got[0].second.size(), 1100u);
    setLogHook(throwing);
    EXPECT_NO_THROW(log.print(LogLevel::Error, "boom"));
    setLogHook(nullptr);
}

} // namespace
