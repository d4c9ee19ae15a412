// CKWCPPString is the one string that crosses the library boundary: every operation is checked
// for deep copies, aliasing with its own buffer and the null-text rules.
#include "nodelib/kwDllNode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CppString, EmptyAndNullTextsGiveTheEmptyString) {
    CKWCPPString a;
    CKWCPPString b(nullptr);
    CKWCPPString c("");
    for (const CKWCPPString* s : {&a, &b, &c}) {
        ASSERT_NE(s->CStr(), nullptr);
        EXPECT_STREQ(s->CStr(), "");
        EXPECT_EQ(s->Length(), 0);
        EXPECT_NE(s->IsEmpty(), 0);
        EXPECT_NE(*s == nullptr, 0);
        EXPECT_NE(*s == "", 0);
        EXPECT_EQ(*s != nullptr, 0);
    }
    CKWCPPString d("x");
    d.Assign(nullptr);
    EXPECT_STREQ(d.CStr(), "");
    d = "y";
    d = static_cast<const char*>(nullptr);
    EXPECT_STREQ(d.CStr(), "");
    EXPECT_EQ(d.IsEmpty(), 1);
}

TEST(CppString, CopiesAreDeep) {
    CKWCPPString a("alice");
    CKWCPPString b(a);
    EXPECT_NE(a.CStr(), b.CStr());
    b += "-bob";
    EXPECT_STREQ(a.CStr(), "alice");
    EXPECT_STREQ(b.CStr(), "alice-bob");
    CKWCPPString c;
    c = a;
    EXPECT_NE(a.CStr(), c.CStr());
    c.Assign("carol");
    EXPECT_STREQ(a.CStr(), "alice");

    std::string source = "temporary";
    CKWCPPString d(source.c_str());
    source.assign(source.size(), 'X');
    EXPECT_STREQ(d.CStr(), "temporary");
}

TEST(CppString, AssignmentsThatAliasTheirOwnBuffer) {
    CKWCPPString s("hello world");
    s = s;
    EXPECT_STREQ(s.CStr(), "hello world");
    s.Assign(s.CStr());
    EXPECT_STREQ(s.CStr(), "hello world");
    s.Assign(s.CStr() + 6); // a tail of itself
    EXPECT_STREQ(s.CStr(), "world");
    EXPECT_EQ(s.Length(), 5);
    s = s.CStr() + 1;
    EXPECT_STREQ(s.CStr(), "orld");
}

TEST(CppString, AppendingItselfAndItsOwnText) {
    CKWCPPString s("ab");
    s += s;
    EXPECT_STREQ(s.CStr(), "abab");
    s += s.CStr(); // forces a reallocation while reading the old buffer
    EXPECT_STREQ(s.CStr(), "abababab");
    s += s.CStr() + 6;
    EXPECT_STREQ(s.CStr(), "ababababab");
    EXPECT_EQ(s.Length(), 10);
    s += nullptr;
    s += "";
    EXPECT_EQ(s.Length(), 10);
}

TEST(CppString, GrowsByAppendingAndKeepsEveryByte) {
    CKWCPPString s;
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        char piece[2] = {static_cast<char>('a' + i % 26), 0};
        s += piece;
        expected += piece;
    }
    EXPECT_EQ(s.Length(), 2000);
    EXPECT_EQ(std::string(s.CStr()), expected);
    s.Assign("short"); // shrinking reuses the buffer
    EXPECT_STREQ(s.CStr(), "short");
    EXPECT_EQ(s.Length(), 5);
}

TEST(CppString, Comparisons) {
    CKWCPPString a("abc");
    EXPECT_NE(a == "abc", 0);
    EXPECT_EQ(a == "abcd", 0);
    EXPECT_EQ(a == "ab", 0);
    EXPECT_EQ(a == "", 0);
    EXPECT_EQ(a == nullptr, 0);
    EXPECT_NE(a != "abd", 0);
    EXPECT_EQ(a != "abc", 0);
    EXPECT_NE(a == CKWCPPString("abc"), 0);
    EXPECT_EQ(a == CKWCPPString("abC"), 0);
    EXPECT_NE(CKWCPPString() == CKWCPPString(""), 0);
}

struct FindCase {
    const char* text;
    const char* needle;
    int start;
    int expected;
};

class CppStringFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(CppStringFind, FirstOccurrenceAtOrAfterStart) {
    const FindCase& c = GetParam();
    CKWCPPString s(c.text);
    EXPECT_EQ(s.Find(c.needle, c.start), c.expected)
        << "Find(\"" << (c.needle ? c.needle : "(null)") << "\", " << c.start << ") in \"" << c.text
        << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CppStringFind,
    ::testing::Values(FindCase{"hello world", "o", 0, 4}, FindCase{"hello world", "o", 4, 4},
                      FindCase{"hello world", "o", 5, 7}, FindCase{"hello world", "o", 8, -1},
                      FindCase{"hello world", "world", 0, 6},
                      FindCase{"hello world", "worlds", 0, -1},
                      FindCase{"hello world", "d", 10, 10}, FindCase{"hello world", "d", 11, -1},
                      FindCase{"hello world", "h", 12, -1}, // start beyond the length
                      FindCase{"hello world", "h", 1000, -1},
                      FindCase{"hello world", "h", -1, 0}, // negative start: from 0
                      FindCase{"hello world", "o", -100, 4},
                      FindCase{"hello world", "", 3, 3}, // empty text: found at start
                      FindCase{"hello world", nullptr, 3, 3}, FindCase{"hello world", "", 11, 11},
                      FindCase{"hello world", "", 12, -1}, FindCase{"", "", 0, 0},
                      FindCase{"", "a", 0, -1},
                      FindCase{"(Redirect){(SvrName){N}}", "Redirect", 0, 1},
                      FindCase{"(User){u}", "Redirect", 0, -1}, FindCase{"aaa", "aa", 1, 1},
                      FindCase{"aaa", "aa", 2, -1}));

TEST(CppString, Concatenations) {
    CKWCPPString s("mid");
    EXPECT_STREQ(("<" + s).CStr(), "<mid");
    EXPECT_STREQ((s + ">").CStr(), "mid>");
    EXPECT_STREQ((s + s).CStr(), "midmid");
    EXPECT_STREQ((static_cast<const char*>(nullptr) + s).CStr(), "mid");
    EXPECT_STREQ((s + static_cast<const char*>(nullptr)).CStr(), "mid");
    EXPECT_STREQ(s.CStr(), "mid"); // the operands are left alone

    // The client builds bodies exactly this way.
    CKWCPPString user("alice");
    CKWCPPString body = "(User){" + user + "}(Pass){" + CKWCPPString("") + "}(Param){}";
    EXPECT_STREQ(body.CStr(), "(User){alice}(Pass){}(Param){}");
}

} // namespace
