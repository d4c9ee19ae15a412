#include "server/log.h"

#include "server/log_queue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>

#include <sys/stat.h>
#include <unistd.h>

namespace kw::server {

// ---- Levels and the line format -------------------------------------------------------------
namespace {

std::atomic<LogLevel> g_level{LogLevel::Info};

constexpr std::array<std::string_view, 4> kLevelNames = {"error", "warning", "info", "debug"};

} // namespace

std::optional<LogLevel> parseLogLevel(std::string_view text) {
    for (std::size_t i = 0; i < kLevelNames.size(); ++i)
        if (text == kLevelNames[i]) return static_cast<LogLevel>(i);
    return std::nullopt;
}

std::string_view logLevelName(LogLevel level) {
    const auto i = static_cast<std::size_t>(level);
    return i < kLevelNames.size() ? kLevelNames[i] : "info";
}

void setLogLevel(LogLevel level) { g_level.store(level, std::memory_order_relaxed); }
LogLevel logLevel() { return g_level.load(std::memory_order_relaxed); }

std::string isoTimestamp(std::chrono::system_clock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms.count() % 1000));
    return text;
}

std::string formatLogLine(LogLevel level, std::string_view text, bool journal,
                          std::chrono::system_clock::time_point when) {
    std::string line;
    if (journal) {
        // syslog(3) priorities: LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG.
        static constexpr std::array<char, 4> kPriority = {'3', '4', '6', '7'};
        line = {'<', kPriority[static_cast<std::size_t>(level)], '>'};
    } else {
        line = isoTimestamp(when);
        line += ' ';
        line += logLevelName(level);
        line += " kwserver: ";
    }
    line.append(text);
    line.push_back('\n');
    return line;
}

bool isJournalStream(const char* journalStream, int fd) {
    if (!journalStream || !*journalStream) return false;
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

bool stderrIsJournal() {
    static const bool journal = isJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
    return journal;
}

namespace {

void writeStderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::atomic<bool> g_writerGone{false};

// The process's writer, made on the first line. At exit it writes what is queued; a line
// logged after that (a static destructor's) is written at once on its own thread.
struct ProcessLog {
    LogQueue queue{writeStderr, stderrIsJournal()};
    ~ProcessLog() { g_writerGone.store(true); }
};

LogQueue* processLog() {
    if (g_writerGone.load(std::memory_order_relaxed)) return nullptr;
    static ProcessLog log;
    return &log.queue;
}

} // namespace

void logLine(LogLevel level, std::string_view text) {
    if (level > logLevel()) return;
    const auto now = std::chrono::system_clock::now();
    if (LogQueue* queue = processLog()) {
        queue->push(level, text, now);
        return;
    }
    writeStderr(formatLogLine(level, text, stderrIsJournal(), now));
}

std::uint64_t droppedLogLines() {
    LogQueue* queue = processLog();
    return queue ? queue->dropped() : 0;
}

void flushLog() {
    if (LogQueue* queue = processLog()) queue->flush();
}

void logLine(std::string_view text) {
    for (LogLevel level : {LogLevel::Error, LogLevel::Warning}) {
        const std::string_view name = logLevelName(level);
        if (text.size() > name.size() + 1 && text.starts_with(name) &&
            text.substr(name.size(), 2) == ": ")
            return logLine(level, text.substr(name.size() + 2));
    }
    logLine(LogLevel::Info, text);
}

std::string printable(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string_view dropReasonName(DropReason reason) {
    switch (reason) {
    case DropReason::Malformed: return "malformed";
    case DropReason::UnexpectedType: return "unexpected-type";
    case DropReason::Oversized: return "oversized";
    case DropReason::BadCookie: return "no-cookie";
    case DropReason::HalfOpenLimit: return "half-open-limit";
    case DropReason::SessionLimit: return "session-limit";
    case DropReason::SourceLimit: return "source-limit";
    case DropReason::UnknownSession: return "unknown-session";
    case DropReason::Unauthenticated: return "unauthenticated";
    case DropReason::BadMessage: return "bad-message";
    case DropReason::OutOfState: return "out-of-state";
    case DropReason::WatchLimit: return "watch-limit";
    case DropReason::IntroLimit: return "intro-limit";
    case DropReason::SendFailed: return "send-failed";
    case DropReason::KeyQueueFull: return "key-queue-full";
    case DropReason::InFlight: return "handshake-in-flight";
    case DropReason::HalfOpenEvicted: return "half-open-evicted";
    case DropReason::SignalLimit: return "signal-limit";
    case DropReason::Count: break;
    }
    return "unknown";
}

std::uint64_t DropCounters::total() const {
    return std::accumulate(m_counts.begin(), m_counts.end(), std::uint64_t{0});
}

std::string DropCounters::summary() const {
    std::string text = "dropped " + std::to_string(total()) + " datagrams";
    bool first = true;
    for (std::size_t i = 0; i < m_counts.size(); ++i) {
        if (m_counts[i] == 0) continue;
        text += first ? ": " : ", ";
        first = false;
        text += dropReasonName(static_cast<DropReason>(i));
        text += '=';
        text += std::to_string(m_counts[i]);
    }
    return text;
}

} // namespace kw::server
