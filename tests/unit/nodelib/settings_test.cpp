// Settings strings come from the application as typed by a person: every malformed value must
// stop Start with a line that says what is wrong, and unknown keys must only be logged.
#include "nodelib/settings.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace kw::node;

// Guards g_lines. Both are globals because the hook is a plain function without an object to write
// into.
std::mutex g_linesMutex;
std::vector<std::string> g_lines;

// Copies the text, so a line stays readable after the caller's buffer is gone. The unnamed first
// argument is dropped: the tests look at the text alone.
void captureHook(unsigned, const char* text) {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.emplace_back(text);
}

// Collects log lines for as long as it lives. Create it before the call whose lines are wanted,
// and only one at a time: the constructor empties the shared list, and the destructor removes the
// hook instead of restoring an earlier one.
class LogCapture {
public:
    LogCapture() {
        // The lock covers both the clearing and the hook, so a line from another thread has to
        // wait until the list is empty and is not wiped with the old ones.
        std::lock_guard<std::mutex> lock(g_linesMutex);
        g_lines.clear();
        setLogHook(captureHook);
    }
    ~LogCapture() { setLogHook(nullptr); }
    // Looks at one line at a time, so a text that runs over two log lines is not found.
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(g_linesMutex);
        for (const auto& l : g_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Joins the lines into the message of a failed check, where they show why a text was refused
    // or accepted.
    std::string all() const {
        std::lock_guard<std::mutex> lock(g_linesMutex);
        std::string out;
        for (const auto& l : g_lines) out += l + "\n";
        return out;
    }
};

// With ok false the expected pairs are not looked at, because Parse returns before it compares
// them.
struct KvCase {
    const char* text;
    bool ok;
    std::vector<std::pair<std::string, std::string>> expected;
};

class KeyValues : public ::testing::TestWithParam<KvCase> {};

TEST_P(KeyValues, Parse) {
    const KvCase& c = GetParam();
    std::string error;
    auto kv = parseKeyValues(c.text, error);
    // An ASSERT, because the lines below dereference kv and must not run when the parser refused a
    // text that should pass.
    ASSERT_EQ(kv.has_value(), c.ok) << c.text << " error=" << error;
    if (!c.ok) {
        EXPECT_FALSE(error.empty());
        return;
    }
    ASSERT_EQ(kv->size(), c.expected.size()) << c.text;
    // Compared by index: the pairs have to come out in the order in which they were written.
    for (std::size_t i = 0; i < kv->size(); ++i) {
        EXPECT_EQ((*kv)[i].key, c.expected[i].first);
        EXPECT_EQ((*kv)[i].value, c.expected[i].second);
    }
}

// Empty pieces between semicolons are skipped, so an empty text and ";;" are valid and give no
// pairs. The first unescaped '=' splits key from value, which makes "1=2" a value, and a backslash
// makes the next character literal in both. Refused are a piece without '=', an empty key, and a
// backslash with nothing after it.
INSTANTIATE_TEST_SUITE_P(Table, KeyValues,
                         ::testing::Values(KvCase{"A=1;B=2", true, {{"A", "1"}, {"B", "2"}}},
                                           KvCase{"A=1;", true, {{"A", "1"}}}, KvCase{"", true, {}},
                                           KvCase{";;", true, {}}, KvCase{"A=", true, {{"A", ""}}},
                                           KvCase{"A=x\\;y\\=z\\\\", true, {{"A", "x;y=z\\"}}},
                                           KvCase{"K\\=ey=v", true, {{"K=ey", "v"}}},
                                           KvCase{"A=1=2", true, {{"A", "1=2"}}},
                                           KvCase{"A", false, {}}, KvCase{"A=1;B", false, {}},
                                           KvCase{"=1", false, {}}, KvCase{"A=1\\", false, {}}));

TEST(Settings, EscapedValuesRoundTrip) {
    // A value that ends in a backslash is the delicate one: unescaped, it would turn the following
    // semicolon into text, and Z=1 would become a part of K. The second pair below is there to
    // show that the value ended where it should.
    for (const char* v : {"", "a;b", "a=b", "a\\b", ";=\\", "plain"}) {
        std::string error;
        auto kv = parseKeyValues("K=" + escapeSettingValue(v) + ";Z=1", error);
        ASSERT_TRUE(kv.has_value()) << v;
        ASSERT_EQ(kv->size(), 2u);
        EXPECT_EQ((*kv)[0].value, v);
        EXPECT_EQ((*kv)[1].value, "1");
    }
}

// The table test below replaces one of these texts per case, so each of them has to stay valid by
// itself; otherwise a case could be refused for a reason it does not test.
SettingsTexts clientTexts() {
    // The strings the console client hands to every node it starts.
    SettingsTexts t;
    t.control = "Type=1;LogLevel0=1;LogLevel1=1;LogLevel2=1;LogLevel3=1;Debug=1";
    // This has no '=' and would be refused as a list of key=value pairs; it passes because the
    // class text is not parsed.
    t.classes = "KW_CLASS_Data:4;";
    t.server = "Name=kwConnectSvr;Addr=127.0.0.1:7781;Digest=1";
    // Six fields separated by colons: the fourth is the candidate IPv4 address and the fifth the
    // port.
    t.local = "Addr=0:0:0:127.0.0.1:0:0";
    t.relay = "(Relay0){(Type){0}(Load){0}(Addr){127.0.0.1:443}}";
    t.node = "Type=0;SKTBufSize2=512;P2PTryTime=1;Option=129";
    return t;
}

TEST(Settings, TheClientsStringsAreReadWithoutComplaint) {
    LogCapture log;
    Logger logger;
    auto s = readSettings(clientTexts(), logger);
    ASSERT_TRUE(s.has_value()) << log.all();
    EXPECT_EQ(s->server.name, "kwConnectSvr");
    EXPECT_EQ(s->server.addr.host, "127.0.0.1");
    EXPECT_EQ(s->server.addr.port, 7781);
    EXPECT_FALSE(s->server.keyPin.has_value());
    EXPECT_EQ(s->local.candidateIpv4, "127.0.0.1");
    EXPECT_EQ(s->local.port, 0);
    EXPECT_EQ(s->node.p2pTryTimeSeconds, 1u);
    EXPECT_FALSE(s->node.peersOnly) << "the called party answers strangers' introductions";
    // LogLevel0 to LogLevel3 each own one bit: 1 + 2 + 4 + 8 = 0xF.
    EXPECT_EQ(s->logMask, 0xFu);
    // readSettings also sets the mask on the logger it was given, besides returning it.
    EXPECT_EQ(logger.mask(), 0xFu);
    ASSERT_EQ(s->relays.size(), 1u);
    EXPECT_EQ(s->relays[0].addr.text(), "127.0.0.1:443");
    // This depends on the wording of the line for unknown keys. If that wording changes, the check
    // passes whatever is logged, so change both together.
    EXPECT_FALSE(log.contains("not known")) << log.all();
}

// One text to replace and the outcome to expect. The member pointer selects which text of
// clientTexts() is replaced; logged may be nullptr, and then the log is not checked.
struct SettingsCase {
    const char* name;
    std::string SettingsTexts::*field;
    std::string text;
    bool ok;
    const char* logged; // a piece of the log line that explains it
};

// GoogleTest finds this through the namespace of its argument and prints the case by name; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class SettingsTable : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTable, ReadOrRefuseWithALine) {
    const SettingsCase& c = GetParam();
    SettingsTexts t = clientTexts();
    // Only this text differs from the valid set, so a refusal can be traced to it.
    t.*c.field = c.text;
    LogCapture log;
    Logger logger;
    auto s = readSettings(t, logger);
    // An EXPECT, so the log line is still checked when the outcome itself is wrong.
    EXPECT_EQ(s.has_value(), c.ok) << c.name << "\n" << log.all();
    if (c.logged) {
        EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.all();
    }
}

#define FIELD(f) &SettingsTexts::f

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsTable,
    ::testing::Values(
        SettingsCase{"bracketed IPv6", FIELD(server), "Name=S;Addr=[::1]:7781;Digest=1", true,
                     nullptr},
        SettingsCase{"DNS name", FIELD(server), "Name=S;Addr=connect.example.org:7781", true,
                     nullptr},
        SettingsCase{"escaped name", FIELD(server), "Name=a\\;b;Addr=1.2.3.4:1", true, nullptr},
        SettingsCase{"pinned key", FIELD(server),
                     "Name=S;Addr=1.2.3.4:1;Key=" + std::string(64, 'a'), true, nullptr},
        SettingsCase{"unknown key", FIELD(server), "Name=S;Addr=1.2.3.4:1;Colour=red", true,
                     "Colour"},
        SettingsCase{"duplicate key", FIELD(server), "Name=S;Addr=1.2.3.4:1;Name=T", true, "twice"},
        SettingsCase{"no name", FIELD(server), "Addr=1.2.3.4:1", false, "Name"},
        SettingsCase{"empty name", FIELD(server), "Name=;Addr=1.2.3.4:1", false, "Name"},
        SettingsCase{"no address", FIELD(server), "Name=S", false, "Addr"},
        SettingsCase{"no port", FIELD(server), "Name=S;Addr=1.2.3.4", false, "Addr"},
        SettingsCase{"port 0", FIELD(server), "Name=S;Addr=1.2.3.4:0", false, "Addr"},
        SettingsCase{"port too big", FIELD(server), "Name=S;Addr=1.2.3.4:65536", false, "Addr"},
        SettingsCase{"bare IPv6", FIELD(server), "Name=S;Addr=::1:7781", false, "Addr"},
        SettingsCase{"bad bracket", FIELD(server), "Name=S;Addr=[::1:7781", false, "Addr"},
        SettingsCase{"bad host", FIELD(server), "Name=S;Addr=a b:7781", false, "Addr"},
        SettingsCase{"digest 0", FIELD(server), "Name=S;Addr=1.2.3.4:1;Digest=0", false, "Digest"},
        SettingsCase{"short key", FIELD(server), "Name=S;Addr=1.2.3.4:1;Key=abcd", false, "Key"},
        SettingsCase{"non-hex key", FIELD(server),
                     "Name=S;Addr=1.2.3.4:1;Key=" + std::string(64, 'g'), false, "Key"},
        SettingsCase{"malformed string", FIELD(server), "Name=S;Addr", false, "ServerCfg"},
        SettingsCase{"no candidate", FIELD(local), "Addr=0:0:0:0.0.0.0:5000:0", true, nullptr},
        SettingsCase{"empty local", FIELD(local), "", true, nullptr},
        SettingsCase{"bad ipv4", FIELD(local), "Addr=0:0:0:notip:0:0", false, "LocalCfg"},
        SettingsCase{"bad local port", FIELD(local), "Addr=0:0:0:127.0.0.1:70000:0", false,
                     "LocalCfg"},
        SettingsCase{"five fields", FIELD(local), "Addr=0:0:127.0.0.1:0:0", false, "LocalCfg"},
        SettingsCase{"non-number field", FIELD(local), "Addr=x:0:0:127.0.0.1:0:0", false,
                     "LocalCfg"},
        SettingsCase{"bad try time", FIELD(node), "P2PTryTime=soon", false, "P2PTryTime"},
        SettingsCase{"unknown node key", FIELD(node), "P2PTryTime=3;Foo=1", true, "Foo"},
        SettingsCase{"peers only", FIELD(node), "P2PTryTime=1;PeersOnly=1", true, nullptr},
        SettingsCase{"peers only yes", FIELD(node), "PeersOnly=yes", false, "PeersOnly"},
        SettingsCase{"log level 2", FIELD(control), "LogLevel0=2", false, "LogLevel0"},
        SettingsCase{"log level 4 unknown", FIELD(control), "LogLevel4=1", true, "LogLevel4"},
        SettingsCase{"relay malformed", FIELD(relay), "(Relay0){(Addr){1.2.3.4:443}", false,
                     "RelayCfg"},
        SettingsCase{"relay without address", FIELD(relay), "(Relay0){(Type){0}}", false, "Addr"},
        SettingsCase{"no relays", FIELD(relay), "", true, nullptr},
        SettingsCase{"class config is never parsed", FIELD(classes), "((((;;==", true, nullptr}));

TEST(Settings, LogLevelsSwitchEachLevel) {
    SettingsTexts t = clientTexts();
    t.control = "LogLevel3=0;LogLevel1=0";
    Logger logger;
    auto s = readSettings(t, logger);
    ASSERT_TRUE(s.has_value());
    // Clearing bit 1 turns 0x7 into 0x5. LogLevel3=0 changes nothing, since bit 3 is not set in
    // the default.
    EXPECT_EQ(s->logMask, 0x5u); // default 0x7 (error, warning, info) minus warning
    EXPECT_EQ(logger.mask(), 0x5u);
}

} // namespace
