// The table "Timers and limits" of docs/protocol.md (section 12), read from the document and
// checked against the constants of the code. Each row's value is written here from the
// constants it states, by the few rules the document follows ("0.25 s", "20 ms", "4 min",
// "10 000 000", a back-off as "1, 2, 4, 8, 10, 10 ... s"), so that a figure changed on one side
// only fails, and so do a row without a check here and a check without its row.
#include "nodelib/nat_probe.h"
#include "nodelib/path_limits.h"
#include "nodelib/peer_relay.h"
#include "nodelib/ping.h"
#include "nodelib/port_mapping.h"
#include "nodelib/server_link_impl.h"
#include "nodelib/turn_client_impl.h"
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/packet.h"
#include "proto/scram.h"
#include "proto/timing.h"
#include "server/accounts.h"
#include "server/presence.h"
#include "server/relay_grants.h"
#include "server/rate.h"
#include "server/server.h"
#include "server/sessions.h"
#include "server/stream_listener.h"
#include "proto/stream_frame.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// ---- how the table writes its figures -------------------------------------------------------

std::string sec(Seconds d) { return proto::timing::secondsText(d); }

// A figure without its unit, as "%g" writes it: "0.25", "39.5", "30".
std::string figure(double v) {
    // %g keeps six significant digits and drops trailing zeros, which also hides the rounding
    // noise of the double arithmetic. From a million upwards it changes to an exponent such as
    // 1e+07, so large whole numbers have to go through the integral count below.
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Seconds counts in double, so the constants convert to it implicitly from whatever chrono unit
// they are declared in, without a cast and without losing fractions.
std::string bare(Seconds d) { return figure(d.count()); } // a figure of a list
std::string millis(Seconds d) { return figure(d.count() * 1000) + " ms"; }
std::string minutes(Seconds d) { return figure(d.count() / 60) + " min"; }
std::string days(Seconds d) { return figure(d.count() / 86400) + " days"; }

// Digits in groups of three from the right once a number has more than five: "10 000 000",
// but "65536".
template <std::integral Int>
std::string count(Int n) {
    // For 10000000 there are eight digits, and a space goes in front of index 2 and index 5, where
    // 6 and 3 digits are left: "10 000 000". The test for i > 0 keeps a number such as 100000 from
    // starting with a space.
    const std::string digits = std::to_string(n);
    if (digits.size() <= 5) return digits;
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return out;
}

// Chosen for constants of type double, which the template above does not accept. They are written
// without groups of digits.
std::string count(double n) { return figure(n); } // a budget of tokens

// "2^60"; anything that is not a power of two spelled out, which no row matches.
std::string powerOfTwo(std::uint64_t n) {
    // Zero has no bit set, so it takes this branch as well. For a single bit the number of zeros
    // below it is the exponent.
    if (!std::has_single_bit(n)) return "not a power of two: " + std::to_string(n);
    return "2^" + std::to_string(std::countr_zero(n));
}

// A wait that doubles from first up to max and stays there: "0.25, 0.5, 1, 2, 4, 4 ... s".
std::string backoff(Seconds first, Seconds max) {
    // From 0.25 s up to 4 s the loop writes "0.25, 0.5, 1, 2, 4, " and the return adds the maximum
    // once more, to show that it repeats. std::min caps a step that would overshoot: from 1 to 10
    // the figure after 8 is 10, not 16. first must be above zero, or d would never reach max.
    std::string out;
    for (Seconds d = first;; d = std::min(d * 2, max)) {
        out += bare(d) + ", ";
        if (d >= max) break;
    }
    return out + bare(max) + " ... s";
}

// n waits, each twice the one before: "0.2, 0.4, 0.8, 1.6, 3.2 s".
std::string doublings(Seconds first, int n) {
    // n is the number of waits, not of doublings: with 0.2 s and 5 the last factor is 1 << 4,
    // which gives 3.2. The unit is written once, at the end.
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + bare(first * (1 << i));
    return out + " s";
}

// A row that gives one figure for several timers: that figure, or a text that says they differ
// (which no row matches).
std::string same(std::initializer_list<Seconds> timers) {
    // The whole list is put into text before the comparison, so that a mismatch shows every figure
    // and not just the first that differs. The list must not be empty, because its first element
    // is the reference.
    std::string all;
    for (Seconds d : timers) all += (all.empty() ? "" : ", ") + sec(d);
    for (Seconds d : timers)
        if (d != *timers.begin()) return "timers that differ: " + all;
    return sec(*timers.begin());
}

// The document spells out the case of one second, where sec would give a figure.
std::string onePer(Seconds d) { return d == 1s ? "one per second" : "one per " + sec(d); }

// Each gap this many percent of the one before.
std::string growing(int percent) {
    // percent is the size of the new gap relative to the old one, so 150 means half as much again,
    // and 125 would read "growing by 25 % each".
    return percent == 150 ? "growing by half"
                          : "growing by " + std::to_string(percent - 100) + " % each";
}

// RFC 8489 section 6.2.1, as nodelib/turn_client.cpp sends: the gaps double after each of the
// Rc requests, and after the last one the client waits Rm RTOs.
Seconds turnGiveUp() {
    using namespace node::turn;
    // Rc requests have Rc - 1 gaps between them, hence sent < kRc. With an RTO of 0.5 s, an Rc of
    // 7 and an Rm of 16, the gaps of 0.5, 1, 2, 4, 8 and 16 s add up to 31.5 s, and 8 s of waiting
    // end the schedule at 39.5 s.
    Seconds at{};
    for (int sent = 1; sent < kRc; ++sent) at += kRto * (1 << (sent - 1));
    // The row for TURN shows the computed end, while the row for the TURN probe uses kGiveUp
    // itself, so the two have to agree. EXPECT does not stop the function: the figure is returned
    // even then, and the comparison of the rows still runs.
    EXPECT_EQ(at + kRto * kRm, Seconds(kGiveUp)) << "kGiveUp is the schedule's end";
    return at + kRto * kRm;
}

// ---- what each row states ----------------------------------------------------------------

struct Expected {
    // Serves as the key that joins a check to its row, so it must match the document's cell
    // character for character once the cell is trimmed.
    std::string what;  // the row's first column
    std::string value; // its second, from the constants
};

// Builds the complete text of each value cell, words and units as well as figures. Rewording a row
// in the document therefore needs the same change here, down to the backticks and the × sign. The
// order of the entries does not matter, since they go into a map, but no first column may occur
// twice.
std::vector<Expected> expectedRows() {
    namespace link = node::serverlink;
    namespace path = node::path;
    namespace turn = node::turn;
    using server::LoginThrottle;
    // The constant is a plain number, so it gets its unit here. The row for the cookie secret then
    // derives both ends of the validity from it, one period and two.
    constexpr std::chrono::seconds cookiePeriod{proto::kCookieRotationSeconds};
    // Some figures are not constants by themselves. The server's replay window is read from the
    // type of the session's transport, the defaults for stream connections from a
    // default-constructed ServerConfig, and the first delay of a new allocation from a call to
    // healDelay. Buffer sizes are divided by 1024 as whole numbers, so a size that is not a
    // multiple of 1024 would be stated rounded down. Where two rows use one constant, as with
    // kHalfOpenLifetime, a change to it has to reach both rows of the document.
    return {
        {"largest datagram", count(proto::kMaxDatagram) + " bytes"},
        {"send counter limit", powerOfTwo(proto::kCounterLimit) + " per direction"},
        {"replay window",
         count(proto::Transport::kReplayWindow) + " counters below the highest on a node, " +
             count(decltype(server::Session::transport)::kReplayWindow) + " on the server"},
        {"cookie secret period", sec(cookiePeriod) + "; cookies valid " + bare(cookiePeriod) +
                                     " to " + sec(2 * cookiePeriod)},
        {"login deadline", sec(link::kLoginDeadline) + " from the request, resolving included"},
        {"handshake retransmission",
         sec(link::kHandshakeFirstResend) + " after the send, then every " +
             sec(link::kHandshakeMaxResend) + "; again from the start after a CookieReply"},
        {"login message retransmission", "every " + sec(link::kLoginResend)},
        {"keepalive to the server", "after " + sec(link::kKeepaliveIdle) + " without sending (" +
                                        sec(link::kClusterKeepaliveIdle) +
                                        " where the node knows another member); again " +
                                        sec(link::kKeepaliveRetry) + " after an unanswered one"},
        {"server silence", sec(link::kSessionSilence) + ", or a Keepalive unanswered for " +
                               sec(link::kKeepaliveAnswer) + ": the node logs in again"},
        {"SessionUnknown confirmation",
         "Keepalive at once and after " + sec(link::kLossConfirm / 2) + "; lost after " +
             sec(link::kLossConfirm) + " without an answer; hints ignored for " +
             sec(link::kLossConfirm) + " after one proved false"},
        {"logging in again by itself", "backoff " + backoff(link::kBackoffMin, link::kBackoffMax) +
                                           " per target; a target that has not answered is left "
                                           "after " +
                                           sec(link::kTargetAnswer) + " when there is another; " +
                                           count(proto::kMaxListedMembers) + " members listed, " +
                                           count(node::failover::kMaxTargets) + " targets kept"},
        {"half-open session", sec(server::kHalfOpenLifetime) + "; at most " +
                                  count(server::kMaxHalfOpenPerSource) + " per source"},
        // A refused session is not online: it ends when a half-open one would.
        {"refused or redirected session",
         "kept " + sec(server::kHalfOpenLifetime) + " after its handshake, for repeats; at most " +
             count(server::kMaxRefusedPerSource) + " refused per source"},
        {"online session silence", sec(server::kIdleTimeout)},
        {"SessionUnknown rate", "at most " + onePer(server::kHintInterval) +
                                    " per source `ip:port`; " + count(server::kMaxHintSources) +
                                    " sources tracked"},
        {"path validation", "challenge given up after " + sec(server::kPathProbeLifetime) +
                                "; at most " + count(server::kPathAmplification) +
                                "× the bytes received before validation"},
        {"sessions", "`--max-sessions` " + count(server::kDefaultMaxSessions) +
                         "; `--max-sessions-per-source` " +
                         count(server::kDefaultMaxSessionsPerSource) + "; anonymous at most " +
                         count(server::kAnonymousSharePercent) + "% of the table"},
        {"watches per session", count(server::kMaxWatches) + " names, " +
                                    count(server::kMaxWatchBytes) + " bytes of names"},
        {"sessions introduced to one session", count(server::kMaxIntroducedWith) + " at a time"},
        {"local candidates", count(proto::kMaxEndpoints) + " of at most " +
                                 count(server::kMaxCandidateText) + " characters (IP literals)"},
        {"introductions per session",
         "burst " + count(server::kIntroBurst) + ", one more every " + sec(server::kIntroRefill)},
        {"introductions from strangers",
         "burst " + count(server::kStrangerIntroBurst) + ", one more every " +
             sec(server::kStrangerIntroRefill) + ", for anonymous and for account requesters each"},
        {"candidates forwarded",
         "for the pair's latest introduction only; " + count(server::kMaxOffersPerIntro) +
             " offers and " + count(server::kMaxOffersPerIntro) + " acks from each side; burst " +
             count(server::kOfferBurst) + ", one more every " + sec(server::kOfferRefill) +
             " per session"},
        {"relay credentials",
         "last " + minutes(Seconds(server::kTurnCredentialLifetime)) + "; reused while " +
             minutes(Seconds(server::kTurnCredentialRenewal)) + " are left; new ones per source " +
             "burst " + count(server::kAnonymousGrantBurst) + ", one more every " +
             sec(server::kAnonymousGrantRefill) + " (anonymous), burst " +
             count(server::kAccountGrantBurst) + ", one more every " +
             sec(server::kAccountGrantRefill) + " (accounts)"},
        {"same pair introduced again",
         "not within " + sec(server::kIntroRateLimit) + ", unless an address changed"},
        {"Intro retransmission", doublings(server::kIntroFirstResend, server::kIntroResends) +
                                     ", then given up; " + count(server::kMaxPendingIntros) +
                                     " kept at most"},
        {"failed logins per (account, source)",
         count(LoginThrottle::kFreeFailures) + " free, then a wait that doubles from " +
             sec(LoginThrottle::kFirstBackoff) + " up to " + sec(LoginThrottle::kMaxBackoff)},
        {"failed logins per account", "budget " + count(LoginThrottle::kAccountBurst) +
                                          ", one back every " + sec(LoginThrottle::kAccountRefill) +
                                          "; sources that logged in within " +
                                          days(LoginThrottle::kTrustedLifetime) + " are exempt"},
        {"failed logins per source", "budget " + count(LoginThrottle::kSourceBurst) +
                                         ", one back every " + sec(LoginThrottle::kSourceRefill)},
        {"PBKDF2 iterations",
         count(server::kDefaultIterations) + " for new verifiers; nodes accept " +
             count(proto::kScramMinIterations) + " to " + count(proto::kScramMaxIterations)},
        {"Connect and CandidateOffer retransmission",
         backoff(path::kSignalFirstResend, path::kSignalMaxResend) +
             " until acknowledged; offers at most " + count(path::kOfferResends) + " times"},
        {"Connect again", "every " + sec(path::kConnectRepeat) + " while no path is up"},
        {"port mapping requests",
         "PCP, then NAT-PMP: each at once, after " + sec(node::portmap::kFirstResend) +
             " and after " + sec(3 * node::portmap::kFirstResend) + ", given up at " +
             sec(node::portmap::kGiveUp) + "; then UPnP, whose discovery listens " +
             millis(node::portmap::kUpnpDiscovery) + " from the start"},
        {"port mapping lifetime",
         count(node::portmap::kLifetimeSeconds) +
             " s asked for; renewed at half the lifetime granted, again every " +
             sec(node::portmap::kRenewRetry) + " until it ends"},
        {"port mapping and the checks",
         "the first login waits up to " + millis(node::portmap::kMappingLoginWait) +
             " for PCP or NAT-PMP; a mapped node holds its direct checks " +
             millis(path::kMappedKnockFirst) + " after an introduction; " +
             count(path::kOfferedDirect) + " direct candidates per introduction from offers"},
        {"introduction ids remembered", count(path::kRememberedIntros)},
        {"check rounds", "at once, then gaps of " + millis(path::kCheckFirstGap) + " " +
                             growing(path::kCheckGapGrowthPercent) + " up to " +
                             millis(path::kCheckMaxGap) + ", for " + sec(path::kCheckLifetime)},
        {"introductions a responder waits on", count(path::kMaxIncoming) + " per peer"},
        {"PeerInit ahead of its Intro",
         "kept " + sec(path::kEarlyInitHold) + "; " + count(path::kEarlyInitsPerIntro) +
             " per introduction id, " + count(path::kMaxEarlyInits) + " in all"},
        {"check budget", count(path::kProbesPerIntro) + " datagrams an introduction, " +
                             count(path::kProbesPerSecond) + " a second in all; for strangers " +
                             count(path::kStrangerProbesPerIntro) + " and " +
                             count(path::kStrangerProbesPerSecond) + ", and " +
                             count(path::kStrangerAmplification) +
                             "× the bytes of the introduction to any address but the observed one"},
        {"path keepalive", "after " + sec(path::kPeerKeepaliveIdle) + " without sending"},
        {"path doubt", "a Pong " + sec(path::kAnswerOverdue) + " late, or " +
                           sec(path::kSilenceOverdue) +
                           " silence; probes and new introductions every " +
                           same({path::kProbeGap, path::kRecheckAfter, path::kRecheckRepeat})},
        {"path down", sec(path::kDownAfterDoubt) + " in doubt with nothing heard"},
        {"path after PeerOffline",
         "probed at once; down unless it answers within " + sec(path::kOfflineProof)},
        {"replaced session grace", sec(path::kRetiredGrace) + " for Pongs on their way"},
        {"direct recheck over the relay",
         "first after " + sec(path::kDirectRecheck) + ", each gap twice the last up to " +
             sec(path::kDirectRecheckMax) + "; " + count(path::kRecheckRounds) +
             " rounds each; an address left out after " + count(path::kSilentRechecks) +
             " silent rechecks; all again when an address changes"},
        {"NAT check", "Binding resent after " + sec(node::nat::kFirstGap) +
                          ", doubling, given up at " + sec(node::nat::kGiveUp) +
                          "; each later test resent after " + millis(node::nat::kMinTestGap) +
                          " or 2 round trips, doubling, and counted unanswered after " +
                          millis(node::nat::kMinTestWait) + " or " +
                          count(node::nat::kTestWaitRtts) + " round trips"},
        {"peer NAT reports kept", count(path::kMaxPeerNats) + " users"},
        {"relay verdict grace", sec(path::kRelayVerdictGrace) + " after `P2PTryTime`"},
        {"TURN", "RTO " + sec(turn::kRto) + ", " + count(turn::kRc) + " requests, given up at " +
                     sec(turnGiveUp()) + "; permissions every " +
                     minutes(turn::kPermissionRefresh) + ", channels every " +
                     minutes(turn::kChannelRefresh) + "; " + count(turn::kMaxQueued) +
                     " datagrams queued"},
        {"TURN transports of Type 0",
         "UDP, then TCP after " + sec(node::relay::kUdpAnswer) +
             " without an answer, then TLS after " + sec(node::relay::kStreamAnswer) +
             " more; the last of a round has " + sec(node::relay::kLastAnswer)},
        {"TURN probe",
         "a Refresh at once when a path through the allocation is in doubt, "
         "retransmitted at most " +
             sec(turn::kUrgentRto) + " apart until " + sec(turn::kGiveUp)},
        {"allocation made again",
         "at once, then " + backoff(node::relay::healDelay(1, {}), node::relay::kHealCap) +
             "; every " + sec(node::relay::kHealLong) + " after " +
             sec(node::relay::kHealLongAfter) + " of failing; " + sec(node::relay::kHealLong) +
             " after a refusal"},
        {"stream frames", "u16 length, 1 to " + count(proto::kMaxFrame) + " bytes"},
        {"stream fallback", "after " + sec(link::kStreamFallback) +
                                " without an answer over UDP, or at once on an ICMP error; a "
                                "session moves after " +
                                sec(link::kStreamMoveAfter) + " of an unanswered Keepalive"},
        {"stream connections",
         "`--max-stream-connections` " + count(server::ServerConfig{}.maxStreamConnections) +
             "; `--max-stream-connections-per-source` " +
             count(server::ServerConfig{}.maxStreamConnectionsPerSource) + "; first frame within " +
             sec(server::kFirstFrameTime) + ", each later one within " + sec(server::kFrameTime) +
             " of its first byte; closed after " + sec(server::kConnectionIdle) +
             " without a frame; " + count(server::kSendBuffer / 1024) +
             " KiB waiting to be sent beyond a send buffer of " +
             count(server::kSocketSendBuffer / 1024) + " KiB, " +
             count(node::kStreamSendBuffer / 1024) + " KiB on a node"},
        {"ping", "padding up to " + count(node::kMaxPingSize) + " bytes; timeout up to " +
                     sec(std::chrono::milliseconds(node::kMaxPingTimeoutMs)) + " (default " +
                     sec(std::chrono::milliseconds(node::kDefaultPingTimeoutMs)) + ")"},
    };
}

// ---- reading the document --------------------------------------------------------------------

std::string protocolDoc() {
    // The environment variable takes precedence over the path compiled in through the macro, so a
    // built test can be pointed at another copy of the document.
    if (const char* path = std::getenv("KW_PROTOCOL_DOC")) return path;
    return KW_PROTOCOL_DOC;
}

// Returns a copy and not a view: the text passed in lies in the buffer of the current line, which
// the next getline overwrites.
std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    // A cell of blanks alone has no first character to keep. It becomes an empty string, and the
    // row still counts it as one of its cells.
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// One row of the document as read. line counts from 1 and serves only the failure messages, which
// give it after the path so that an editor can jump there.
struct Row {
    std::string what, value;
    int line = 0;
};

// The rows of the table in section 12, header and rule left out. error names what went wrong.
std::vector<Row> readTable(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        // Failures are reported through error and an empty result, because an ASSERT cannot be
        // used in a function that returns a value. The caller has to look at error before it uses
        // the rows.
        error = "cannot open " + path;
        return {};
    }
    std::vector<Row> rows;
    std::string line;
    bool inSection = false;
    int number = 0, tableLines = 0;
    while (std::getline(in, line)) {
        ++number;
        // Only headings of the second level match: in "### " the third character is another #, so
        // a subsection does not end the section. The next "## " after the table's section stops
        // the reading.
        if (line.rfind("## ", 0) == 0) {
            if (inSection) break;
            // Compares the beginning of the line, so text after the title does no harm, but a new
            // section number or another title means that the table is no longer found.
            inSection = line.rfind("## 12. Timers and limits", 0) == 0;
            continue;
        }
        // A table line has to start with the bar in its first column. Prose between the heading
        // and the table is passed over here.
        if (!inSection || line.rfind("|", 0) != 0) continue;
        // The header and the rule are recognised by their position and not by their text. The
        // count runs through the whole section, so a second table there would have its header and
        // rule read as ordinary rows.
        if (++tableLines <= 2) continue; // "| what | value | where |" and "|---|---|---|"
        std::vector<std::string> cells;
        std::string_view rest = std::string_view(line).substr(1);
        // The leading bar is already cut off, and each further bar closes a cell: "| a | b | c |"
        // gives three. Text after the last bar is dropped, so a row without its closing bar comes
        // out one cell short. A bar inside a cell splits it too, even between backticks.
        for (auto bar = rest.find('|'); bar != std::string_view::npos; bar = rest.find('|')) {
            cells.push_back(trim(rest.substr(0, bar)));
            rest = rest.substr(bar + 1);
        }
        // One malformed row rejects the whole table, because a row that was left out silently
        // would look like a check without its row, or go unnoticed altogether.
        if (cells.size() != 3) {
            error = path + ":" + std::to_string(number) +
                    ": a row of section 12 without three cells";
            return {};
        }
        // The third cell, which says where a value is used, is required but not kept, so neither
        // test compares it.
        rows.push_back(Row{cells[0], cells[1], number});
    }
    // Covers a missing section as well as one without rows. Without this message an empty table
    // would let the test that walks over the document's rows pass with nothing checked.
    if (rows.empty()) error = "no table in section 12 (\"Timers and limits\") of " + path;
    return rows;
}

// Reads the document and builds the expected rows anew for each test, since gtest creates a
// fixture object per test. The two tests then compare the same pair of maps, one in each
// direction.
class TimerTable : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        const std::vector<Row> table = readTable(m_path, error);
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests never work
        // on a table that was read only in part.
        ASSERT_TRUE(error.empty()) << error;
        // emplace leaves an existing entry alone and returns false as its second value. Without
        // the assertion the later of two rows with the same name would be lost, and its value
        // would not be compared.
        for (const auto& row : table)
            ASSERT_TRUE(m_rows.emplace(row.what, row).second)
                << "two rows of section 12 say \"" << row.what << "\" (line " << row.line << ")";
        for (const auto& expected : expectedRows())
            ASSERT_TRUE(m_expected.emplace(expected.what, expected.value).second)
                << "two checks for \"" << expected.what << "\"";
    }

    // Set when the fixture is constructed, before SetUp reads the table, and kept for the failure
    // messages of both tests.
    const std::string m_path = protocolDoc();
    std::map<std::string, Row> m_rows;
    std::map<std::string, std::string> m_expected; // what -> value
};

// Goes from the code to the document: each expected entry must have its row, and the row's value
// must be the same text.
TEST_F(TimerTable, EveryRowStatesTheConstantsOfTheCode) {
    for (const auto& [what, value] : m_expected) {
        auto row = m_rows.find(what);
        if (row == m_rows.end()) {
            // Not fatal, and followed by continue, because row must not be dereferenced at end().
            // The loop goes on, so one run lists all rows that are missing or wrong.
            ADD_FAILURE() << "section 12 has no row \"" << what << "\", which this test checks";
            continue;
        }
        // A comparison of whole strings: a different unit, a double space or another wording fails
        // just as a different figure does.
        EXPECT_EQ(row->second.value, value)
            << "row \"" << what << "\" (" << m_path << ":" << row->second.line
            << ") and the code's constants disagree";
    }
}

// The opposite direction, from the document to the code. It looks only at the names, since the
// values of rows known to both sides are compared in the test above.
TEST_F(TimerTable, EveryRowIsChecked) {
    for (const auto& [what, row] : m_rows)
        EXPECT_TRUE(m_expected.contains(what))
            << "row \"" << what << "\" (" << m_path << ":" << row.line
            << ") has no check in timer_table_test.cpp: add the constants it states";
}

} // namespace
} // namespace kw
