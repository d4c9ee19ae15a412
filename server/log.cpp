#include "server/log.h"

#include <cstdio>
#include <numeric>

namespace kw::server {

void logLine(std::string_view text) {
    // One fwrite per line so lines of a (future) second thread never interleave mid-line.
    std::string line = "kwserver: ";
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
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
