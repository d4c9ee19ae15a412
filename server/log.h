// One line per event on standard error. Lines are sentences an operator can act on; callers
// never pass a password, proof, key or session secret (fingerprints and intro ids are public).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kw::server {

// ---- Levels and the line format -------------------------------------------------------------
// A line reads "2026-12-31T09:10:00.123Z info kwserver: listening on ...": the time in UTC with
// milliseconds (ISO 8601), the level, then the sentence (under journald, see formatLogLine). Lines above the current level are left
// out; the level is set from --log-level and again on SIGHUP, so it may change at any time.
enum class LogLevel : std::uint8_t { Error, Warning, Info, Debug };

std::optional<LogLevel> parseLogLevel(std::string_view text); // "error" ... "debug"
std::string_view logLevelName(LogLevel level);
void setLogLevel(LogLevel level);
LogLevel logLevel();
std::string isoTimestamp(std::chrono::system_clock::time_point when);

// Under systemd (JOURNAL_STREAM names standard error) a line is "<6>listening on ...": the
// sd-daemon(3) priority prefix, which journald turns into the entry's priority, and neither a
// time nor a level of our own, since the journal records both.
std::string formatLogLine(LogLevel level, std::string_view text, bool journal,
                          std::chrono::system_clock::time_point when);
// Whether fd is the stream that journald reads: systemd.exec(5) sets $JOURNAL_STREAM to its
// "DEVICE:INODE", so a child whose standard error was redirected elsewhere is told apart.
bool isJournalStream(const char* journalStream, int fd);
// The same for standard error, decided once.
bool stderrIsJournal();

void logLine(LogLevel level, std::string_view text);
// "code 9 BadPass": a result code with its name (proto/result_codes.h has the table).
std::string codeText(unsigned code);
// An info line; a text that begins with "error: " or "warning: " is logged at that level with
// the prefix taken off, so callers that name the level in their sentence keep working.
void logLine(std::string_view text);

// A name from the network as it may appear in a log line: control bytes and backslashes are
// written as \xNN, so no name can break a line or forge another one.
std::string printable(std::string_view name);

// Why an incoming datagram or message was dropped. Every drop is counted, never answered with
// more than the hint that the protocol allows.
enum class DropReason : std::uint8_t {
    Malformed,       // unknown type byte, bad size, undecodable handshake
    UnexpectedType,  // a packet type the server never receives (responses, peer packets)
    Oversized,       // larger than any datagram the protocol sends
    BadCookie,       // ServerInit without a valid cookie (answered with a CookieReply)
    HalfOpenLimit,   // too many half-open sessions for one source
    SessionLimit,    // the session table is full
    SourceLimit,     // the source address holds its share of the session table
    UnknownSession,  // Data for an index we do not know
    Unauthenticated, // Data that fails AES-GCM or the replay window
    BadMessage,      // authenticated payload that does not decode
    OutOfState,      // a message the session's state does not allow
    WatchLimit,      // Connect beyond the per-session watch cap
    IntroLimit,      // Connect beyond the session's introduction budget
    SendFailed,      // the socket refused an answer
    KeyQueueFull,    // ServerInit while the key pool's queue is full (the node sends it again)
    InFlight,        // a repeated ServerInit whose key work is still running (answered once done)
    HalfOpenEvicted, // a half-open session given up for a newer handshake (its node starts over)
    SignalLimit,     // CandidateOffer or CandidateAck for a stale introduction or beyond its limits
    HandoffLimit,    // Data for another event loop's session while that loop has kMaxHandoffs
    Count
};

class DropCounters {
public:
    void count(DropReason reason) { ++m_counts[static_cast<std::size_t>(reason)]; }
    void add(DropReason reason, std::uint64_t n) {
        m_counts[static_cast<std::size_t>(reason)] += n;
    }
    std::uint64_t get(DropReason reason) const {
        return m_counts[static_cast<std::size_t>(reason)];
    }
    std::uint64_t total() const;
    // "dropped: malformed=3 bad-cookie=1 ..." (reasons with a zero count are left out).
    std::string summary() const;

private:
    std::array<std::uint64_t, static_cast<std::size_t>(DropReason::Count)> m_counts{};
};

std::string_view dropReasonName(DropReason reason);

} // namespace kw::server
