#include "trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace {

constexpr int kTraceLineSize = 4096;

std::mutex g_traceLock;
char g_szTraceLine[kTraceLineSize];

// Caller holds g_traceLock.
void formatAndEmit(const char* lpszFormat, std::va_list args) {
    std::memset(g_szTraceLine, 0, sizeof g_szTraceLine);
    int n = std::vsnprintf(g_szTraceLine, sizeof g_szTraceLine, lpszFormat, args);
    // vsnprintf reports the length the whole message needs (MSVCRT's _vsnprintf gives -1 when it
    // does not fit); either way a message without room for CR LF NUL is not emitted.
    if (n < 1 || n + 3 >= kTraceLineSize) return;
    g_szTraceLine[n] = '\r';
    g_szTraceLine[n + 1] = '\n';
    g_szTraceLine[n + 2] = '\0';
    demoDebugOutput(g_szTraceLine);
}

} // namespace

void demoTrace(const char* lpszFormat, ...) {
    if (!lpszFormat) return;
    std::lock_guard<std::mutex> lock(g_traceLock);
    std::va_list args;
    va_start(args, lpszFormat);
    formatAndEmit(lpszFormat, args);
    va_end(args);
}

void demoLogHook(unsigned /*uLevel*/, const char* lpszText) {
    if (!lpszText) return;
    demoTrace("%s", lpszText);
}
