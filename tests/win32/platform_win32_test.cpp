// demoReadConsoleLine of platform_win32.cpp on redirected input (a file as standard input, as
// when the program's input is piped): whole lines, line ends, over-long lines and end of input.
#include "demoCPPNode/platform/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Read {
    DemoReadResult result;
    std::string text;
};

class ReadConsoleLine : public ::testing::Test {
protected:
    void TearDown() override {
        // Windows cannot remove a file that is still open as standard input.
        std::freopen("NUL", "r", stdin);
        std::remove(kPath);
    }

    // Feeds input as standard input (in text or binary mode) and reads until end of input.
    std::vector<Read> readAll(const std::string& input, bool bBinary, std::size_t uSize,
                              bool bEcho = true) {
        std::FILE* f = std::fopen(kPath, "wb");
        EXPECT_NE(nullptr, f);
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
        EXPECT_NE(nullptr, std::freopen(kPath, bBinary ? "rb" : "r", stdin));
        std::vector<Read> reads;
        std::vector<char> buf(uSize);
        for (int i = 0; i < 10; ++i) {
            buf.assign(uSize, 'x');
            const DemoReadResult r = demoReadConsoleLine(buf.data(), uSize, bEcho);
            reads.push_back({r, std::string(buf.data())});
            if (r == DEMO_READ_EOF) break;
        }
        return reads;
    }

    static constexpr const char* kPath = "platform_win32_test.input";
};

bool operator==(const Read& a, const Read& b) { return a.result == b.result && a.text == b.text; }

void PrintTo(const Read& r, std::ostream* os) {
    *os << "{" << r.result << ", \"" << r.text << "\"}";
}

TEST_F(ReadConsoleLine, Table) {
    const DemoReadResult L = DEMO_READ_LINE, T = DEMO_READ_TOO_LONG, E = DEMO_READ_EOF;
    struct Case {
        const char* name;
        std::string input;
        bool bBinary;
        std::vector<Read> expected;
    };
    // A buffer of 8 holds 7 characters.
    const std::vector<Case> cases = {
        {"one line", "abc\n", false, {{L, "abc"}, {E, ""}}},
        {"CR LF, text mode", "abc\r\n", false, {{L, "abc"}, {E, ""}}},
        {"CR LF, binary", "abc\r\n", true, {{L, "abc"}, {E, ""}}},
        {"empty line", "\n\n", false, {{L, ""}, {L, ""}, {E, ""}}},
        {"exact fit", "1234567\n", false, {{L, "1234567"}, {E, ""}}},
        {"exact fit, CR LF binary", "1234567\r\n", true, {{L, "1234567"}, {E, ""}}},
        {"one too many, rest discarded",
         "12345678\nnext\n",
         false,
         {{T, ""}, {L, "next"}, {E, ""}}},
        {"far too long", std::string(300, 'p') + "\nok\n", false, {{T, ""}, {L, "ok"}, {E, ""}}},
        {"last line without end", "a\ntail", false, {{L, "a"}, {L, "tail"}, {E, ""}}},
        {"nothing", "", false, {{E, ""}}},
        {"lone CR kept", "a\rb\n", true, {{L, "a\rb"}, {E, ""}}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, readAll(c.input, c.bBinary, 8)) << c.name;
}

TEST_F(ReadConsoleLine, WithoutEchoReadsRedirectedInputTheSame) {
    // No console to silence: the line is read as it is.
    const std::vector<Read> expected = {{DEMO_READ_LINE, "s3cret"}, {DEMO_READ_EOF, ""}};
    EXPECT_EQ(expected, readAll("s3cret\r\n", false, 128, false));
}

} // namespace
