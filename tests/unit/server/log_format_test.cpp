// The parts of a log line that a reader or a log shipper parses: the ISO 8601 time, the level
// names, the result code names.
#include "server/log.h"
#include "server/result_names.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace kw::server {
namespace {

using namespace std::chrono;

TEST(LogFormat, TimesAreUtcWithThreeDigitMilliseconds) {
    struct Case {
        system_clock::duration sinceEpoch;
        const char* text;
    };
    // Each row pins one way the text can go wrong: 5 ms must be padded to .005, and 1,999,999
    // microseconds is 1.999999 s, so cutting to milliseconds leaves .999 where rounding would
    // carry into second 2. The last row is a leap day in a century year, which exists because 2000
    // is divisible by 400.
    const Case cases[] = {
        {milliseconds(0), "1970-01-01T00:00:00.000Z"},
        {milliseconds(5), "1970-01-01T00:00:00.005Z"},
        {microseconds(1'999'999), "1970-01-01T00:00:01.999Z"}, // truncated, never rounded up
        {seconds(1'798'761'599) + milliseconds(999), "2026-12-31T23:59:59.999Z"},
        {seconds(951'782'400), "2000-02-29T00:00:00.000Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isoTimestamp(system_clock::time_point(c.sinceEpoch)), c.text);
}

TEST(LogFormat, LevelNamesRoundTripAndUnknownOnesAreRefused) {
    for (LogLevel level : {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug})
        EXPECT_EQ(parseLogLevel(logLevelName(level)), level);
    // Near misses of the real names: a capital, a shortened form or a trailing space is enough to
    // be refused, so matching is exact.
    for (const char* bad : {"", "Info", "warn", "verbose", "info "})
        EXPECT_FALSE(parseLogLevel(bad)) << bad;
}

TEST(LogFormat, CodesCarryTheirNames) {
    // A code without a name still shows its number, so 13 and 255 stay distinguishable although
    // both read Unknown.
    const std::pair<unsigned, const char*> cases[] = {
        {0, "code 0 Success"},   {1, "code 1 SystemError"}, {5, "code 5 BadObject"},
        {8, "code 8 BadUser"},   {9, "code 9 BadPass"},     {12, "code 12 Timeout"},
        {13, "code 13 Unknown"}, {255, "code 255 Unknown"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(codeText(code), text);
}

TEST(LogFormat, UnderJournaldALineCarriesThePriorityAndNoTimeOfItsOwn) {
    const auto when = system_clock::time_point(seconds(1'798'761'599));
    struct Case {
        LogLevel level;
        bool journal;
        const char* line;
    };
    // The digits are syslog severities, so they skip 5 (notice) between Warning and Info. With
    // journal set, the time passed in must leave no trace in the line.
    const Case cases[] = {
        {LogLevel::Error, true, "<3>the text\n"},
        {LogLevel::Warning, true, "<4>the text\n"},
        {LogLevel::Info, true, "<6>the text\n"},
        {LogLevel::Debug, true, "<7>the text\n"},
        {LogLevel::Error, false, "2026-12-31T23:59:59.000Z error kwserver: the text\n"},
        {LogLevel::Info, false, "2026-12-31T23:59:59.000Z info kwserver: the text\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatLogLine(c.level, "the text", c.journal, when), c.line);
}

TEST(LogFormat, TheJournalStreamIsTheOneWhoseDeviceAndInodeItNames) {
    // A writable array, because mkstemp replaces the six X characters in place.
    char path[] = "/tmp/kw-journal-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    // The name is already unlinked, but the open descriptor keeps the inode alive, so its numbers
    // stay valid for the cases below.
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::string device = std::to_string(st.st_dev), inode = std::to_string(st.st_ino);
    // Both numbers and the whole string must match: for device 42 and inode 7, "42:7" passes,
    // while "42:8", "43:7", "42:7x" and "42" fail.
    const std::pair<std::string, bool> cases[] = {
        {device + ":" + inode, true},
        {device + ":" + std::to_string(st.st_ino + 1), false}, // stderr was redirected
        {std::to_string(st.st_dev + 1) + ":" + inode, false},
        {device + ":" + inode + "x", false},
        {device, false},
        {"", false},
    };
    for (const auto& [value, journal] : cases)
        EXPECT_EQ(isJournalStream(value.c_str(), fd), journal) << value;
    // Kept out of the table because a std::string cannot be built from a null pointer, which is
    // what getenv returns for an unset variable.
    EXPECT_FALSE(isJournalStream(nullptr, fd));
    ::close(fd);
}

} // namespace
} // namespace kw::server
