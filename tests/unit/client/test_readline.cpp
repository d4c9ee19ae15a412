// demoReadLine: trimming, field capacities, refusal of over-long lines, end of input.
#include "client_test.h"
#include "readline.h"

namespace {

using ReadLineTest = ClientTest;

const std::string kRefuse127 =
    "Input too long (at most 127 characters), please enter it again:\r\n";
const std::string kRefuse63 = "Input too long (at most 63 characters), please enter it again:\r\n";

struct ReadCase {
    const char* name;
    std::vector<fakeplat::Input> input;
    std::size_t fieldSize;
    std::string expected;
    std::string console;
    std::size_t inputLeft;
};

std::vector<ReadCase> readCases() {
    using fakeplat::endOfInput;
    using fakeplat::line;
    std::string s127(127, 'x');
    std::string s63(63, 'y');
    return {
        {"plain", {line("bob")}, 128, "bob", "", 0},
        {"trimmed both ends", {line(" \t bob smith \t\r")}, 128, "bob smith", "", 0},
        {"server type with blanks and tab", {line(" \t1 \t")}, 64, "1", "", 0},
        {"all blank is empty", {line(" \t \r")}, 128, "", "", 0},
        {"end of input is empty", {endOfInput()}, 128, "", "", 0},
        {"no input left is empty", {}, 128, "", "", 0},
        {"127 fit the field", {line(s127)}, 128, s127, "", 0},
        {"blanks around 127 do not count", {line("  " + s127 + " \t")}, 128, s127, "", 0},
        {"128 refused, asked again", {line(s127 + "z"), line("ok")}, 128, "ok", kRefuse127, 0},
        {"63 fit the server type", {line(s63)}, 64, s63, "", 0},
        {"64 refused for the server type", {line(s63 + "y"), line("1")}, 64, "1", kRefuse63, 0},
        {"255 fit the buffer, not the field",
         {line(std::string(255, 'w')), line("ok")},
         128,
         "ok",
         kRefuse127,
         0},
        {"longer than the buffer refused",
         {line(std::string(300, 'v')), line("next")},
         128,
         "next",
         kRefuse127,
         0},
        {"refused twice",
         {line(std::string(300, 'v')), line(s127 + "z"), line("ok")},
         128,
         "ok",
         kRefuse127 + kRefuse127,
         0},
        {"too long then end of input takes the default",
         {line(std::string(300, 'v'))},
         128,
         "",
         kRefuse127,
         0},
        {"one line only", {line("first"), line("second")}, 128, "first", "", 1},
    };
}

TEST_F(ReadLineTest, TrimsRefusesOverLongLinesAndEndsAtEndOfInput) {
    for (const ReadCase& c : readCases()) {
        SCOPED_TRACE(c.name);
        fakeplat::reset();
        fakeplat::setInput(c.input);
        std::vector<char> field(c.fieldSize, '#');
        std::string out = captureStdout([&] { demoReadLine(field.data(), field.size()); });
        EXPECT_EQ(std::string(field.data()), c.expected);
        EXPECT_EQ(out, c.console);
        EXPECT_EQ(fakeplat::inputLeft(), c.inputLeft);
        // The field is zero-filled behind the text.
        for (std::size_t i = c.expected.size(); i < field.size(); ++i) ASSERT_EQ(field[i], '\0');
    }
}

TEST_F(ReadLineTest, EchoFlagReachesEveryReadIncludingTheRetry) {
    fakeplat::setInput({fakeplat::line(std::string(300, 'p')), fakeplat::line("secret")});
    char field[128];
    std::string out = captureStdout([&] { demoReadLine(field, sizeof field, false); });
    EXPECT_STREQ(field, "secret");
    EXPECT_EQ(fakeplat::readEchoes(), (std::vector<bool>{false, false}));
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_EQ(out.find("ppp"), std::string::npos);
}

} // namespace
