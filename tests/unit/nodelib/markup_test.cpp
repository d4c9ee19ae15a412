// The markup reader sees text from the network (reply data) and from people (bodies), so it
// is checked on malformed, truncated, escaped and hostile input as much as on good input.
#include "nodelib/markup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kw::node::markup::readValue;

struct ReadCase {
    const char* name;
    std::string text;
    std::string path;
    std::optional<std::string> expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class MarkupRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MarkupRead, Value) {
    const ReadCase& c = GetParam();
    EXPECT_EQ(readValue(c.text, c.path), c.expected) << c.name << ": " << c.text;
}

const std::string kRedirect =
    "(User){u}(Param){(Redirect){(SvrName){kwTunnelSvr0}"
    "(SvrAddr){[::1]:7781}}}";

INSTANTIATE_TEST_SUITE_P(
    Table, MarkupRead,
    ::testing::Values(
        ReadCase{"single", "(A){1}", "A", "1"}, ReadCase{"second", "(A){1}(B){2}", "B", "2"},
        ReadCase{"absent", "(A){1}(B){2}", "C", std::nullopt},
        ReadCase{"duplicate names: first wins", "(A){1}(A){2}", "A", "1"},
        ReadCase{"empty value is present", "(A){}", "A", ""},
        ReadCase{"empty text", "", "A", std::nullopt},
        ReadCase{"blanks between elements", " (A){1}\r\n\t(B){2} ", "B", "2"},
        ReadCase{"blanks inside a value are kept", "(A){ 1 }", "A", " 1 "},
        ReadCase{"escapes are removed", "(A){x\\(y\\)\\{z\\}\\\\}", "A", "x(y){z}\\"},
        ReadCase{"escaped brace does not close", "(A){a\\}b}(B){c}", "B", "c"},
        ReadCase{"escaped name", "(A\\(){1}", "A(", "1"},
        ReadCase{"case matters", "(a){1}", "A", std::nullopt},
        ReadCase{"nested value is raw markup", kRedirect, "Param",
                 "(Redirect){(SvrName){kwTunnelSvr0}(SvrAddr){[::1]:7781}}"},
        ReadCase{"dotted path", kRedirect, "Param.Redirect.SvrName", "kwTunnelSvr0"},
        ReadCase{"dotted path, last", kRedirect, "Param.Redirect.SvrAddr", "[::1]:7781"},
        ReadCase{"dotted path, missing leaf", kRedirect, "Param.Redirect.Other", std::nullopt},
        ReadCase{"dotted path through plain text", "(A){1}", "A.B", std::nullopt},
        ReadCase{"nested raw keeps escapes", "(P){(R){a\\}b}}", "P", "(R){a\\}b}"},
        ReadCase{"nested leaf unescaped", "(P){(R){a\\}b}}", "P.R", "a}b"},
        ReadCase{"mixed value is raw", "(A){x(B){1}y}", "A", "x(B){1}y"},
        ReadCase{"mixed value is not a sequence", "(A){x(B){1}y}", "A.B", std::nullopt},
        ReadCase{"empty path", "(A){1}", "", std::nullopt},
        ReadCase{"trailing dot", "(A){(B){1}}", "A.", std::nullopt},
        ReadCase{"leading dot", "(A){(B){1}}", ".A", std::nullopt},
        ReadCase{"double dot", "(A){(B){1}}", "A..B", std::nullopt},
        // Malformed or truncated: the whole text holds no element at all.
        ReadCase{"truncated value", "(A){1", "A", std::nullopt},
        ReadCase{"truncated after name", "(A)", "A", std::nullopt},
        ReadCase{"truncated name", "(A", "A", std::nullopt},
        ReadCase{"lone paren", "(", "A", std::nullopt},
        ReadCase{"later element truncated", "(A){1}(B){2", "A", std::nullopt},
        ReadCase{"text before element", "x(A){1}", "A", std::nullopt},
        ReadCase{"no parens", "A{1}", "A", std::nullopt},
        ReadCase{"text between name and value", "(A)x{1}", "A", std::nullopt},
        ReadCase{"extra closing brace", "(A){1}}", "A", std::nullopt},
        ReadCase{"unescaped brace in value", "(A){{1}}", "A", std::nullopt},
        ReadCase{"unescaped paren closes nothing", "(A){1)}", "A", std::nullopt},
        ReadCase{"brace in name", "(A{){1}", "A{", std::nullopt},
        ReadCase{"escape at the very end", "(A){1\\", "A", std::nullopt},
        ReadCase{"escape at the end of a name", "(A\\", "A", std::nullopt},
        ReadCase{"nested truncated", "(P){(R){1}", "P", std::nullopt}));

std::string nest(int depth, const std::string& leaf) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "(N){";
        close += "}";
    }
    return open.substr(0, open.size()) + leaf + close;
}

std::string dottedPath(int depth) {
    std::string path = "N";
    for (int i = 1; i < depth; ++i) path += ".N";
    return path;
}

TEST(Markup, NestingIsLimited) {
    const int limit = kw::node::markup::kMaxDepth;
    EXPECT_EQ(readValue(nest(limit, "deep"), dottedPath(limit)), "deep");
    EXPECT_EQ(readValue(nest(limit + 1, "deep"), "N"), std::nullopt);
    // Far beyond the limit the parser must stop early instead of recursing.
    EXPECT_EQ(readValue(nest(100000, ""), "N"), std::nullopt);
    std::string opens(200000, '(');
    EXPECT_EQ(readValue(opens, "N"), std::nullopt);
}

TEST(Markup, SizeIsLimited) {
    std::string value(kw::node::markup::kMaxTextSize, 'v');
    std::string fits = "(A){" + value.substr(0, value.size() - 6) + "}";
    ASSERT_EQ(fits.size(), kw::node::markup::kMaxTextSize - 1);
    EXPECT_TRUE(readValue(fits, "A").has_value());
    std::string tooLong = "(A){" + value + "}";
    EXPECT_EQ(readValue(tooLong, "A"), std::nullopt);
}

TEST(Markup, EveryTruncationOfAGoodTextIsMalformed) {
    // Each prefix is its own heap block, so ASan sees any read past its end.
    const std::string good = "(User){a\\(b}(Param){(Redirect){(SvrName){N}(SvrAddr){H:1}}}";
    for (std::size_t n = 1; n < good.size(); ++n) {
        std::string prefix = good.substr(0, n);
        bool complete = prefix == "(User){a\\(b}";
        EXPECT_EQ(readValue(prefix, "User").has_value(), complete) << prefix;
        EXPECT_EQ(readValue(prefix, "Param.Redirect.SvrName"), std::nullopt) << prefix;
    }
    EXPECT_EQ(readValue(good, "Param.Redirect.SvrName"), "N");
}

TEST(Markup, WriterEscapesSoThatAnyTextRoundTrips) {
    const char* texts[] = {"",     "plain", "()",        "{}",  "\\",        "a(b)c{d}e\\f",
                           "((((", "}}}}",  "(Pass){x}", "\\}", "trailing\\"};
    for (const char* t : texts) {
        kw::node::markup::Writer w;
        w.add("V", t).add("After", "ok");
        EXPECT_EQ(readValue(w.str(), "V"), std::string(t)) << w.str();
        EXPECT_EQ(readValue(w.str(), "After"), "ok") << w.str();
    }
}

TEST(Markup, NestedWriterReadsBackThroughBothPaths) {
    kw::node::markup::Writer target;
    target.add("SvrName", "we{ird").add("SvrAddr", "10.0.0.5:7781");
    kw::node::markup::Writer param;
    param.addMarkup("Redirect", target.str());
    kw::node::markup::Writer data;
    data.add("User", "bob").addMarkup("Param", param.str());
    EXPECT_EQ(data.str(),
              "(User){bob}(Param){(Redirect){(SvrName){we\\{ird}"
              "(SvrAddr){10.0.0.5:7781}}}");
    auto p = readValue(data.str(), "Param");
    ASSERT_TRUE(p.has_value());
    // The client reads Param first, then a dotted path inside it.
    EXPECT_EQ(readValue(*p, "Redirect.SvrName"), "we{ird");
    EXPECT_EQ(readValue(*p, "Redirect.SvrAddr"), "10.0.0.5:7781");
    EXPECT_EQ(readValue(data.str(), "Param.Redirect.SvrName"), "we{ird");
}

} // namespace
