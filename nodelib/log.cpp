#include "nodelib/log.h"

#include <cstdio>
#include <exception>
#include <vector>

namespace kw::node {
namespace {

std::atomic<KWLogHook> g_hook{nullptr};
std::atomic<unsigned> g_loggers{0};

// Lines longer than this are cut: the client's trace drops lines that do not fit its 4096-byte
// buffer, and a cut line is more useful than a lost one.
constexpr std::size_t kMaxLine = 1000;

} // namespace

void setLogHook(KWLogHook hook) { g_hook.store(hook, std::memory_order_release); }

KWLogHook logHook() { return g_hook.load(std::memory_order_acquire); }

Logger::Logger() : m_name("node " + std::to_string(++g_loggers)) {}

void Logger::setName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    m_name = name;
}

std::string Logger::name() const {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_name;
}

bool Logger::enabled(LogLevel level) const {
    return logHook() && (mask() & (1u << static_cast<unsigned>(level))) != 0;
}

void Logger::write(LogLevel level, const std::string& line) const {
    if (!enabled(level)) return;
    KWLogHook hook = logHook();
    if (!hook) return;
    // "kwDllNode" comes first, so that people and tools still find the library's lines.
    std::string text = "kwDllNode[" + name() + "]: ";
    text.append(line, 0, kMaxLine);
    try {
        hook(static_cast<unsigned>(level), text.c_str());
    } catch (...) {
        // A hook that throws must not take the I/O thread down with it.
    }
}

void Logger::print(LogLevel level, const char* format, ...) const {
    if (!enabled(level)) return;
    char buf[kMaxLine + 1];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) return;
    write(level, buf);
}

} // namespace kw::node
