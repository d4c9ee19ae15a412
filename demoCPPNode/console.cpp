/*
 * Formats text to standard output and flushes it; a null format prints nothing.
 */
#include "console.h"

#include <cstdarg>
#include <cstdio>

void demoPrint(const char* lpszFormat, ...) {
    if (!lpszFormat) return;
    std::va_list args;
    va_start(args, lpszFormat);
    std::vprintf(lpszFormat, args);
    va_end(args);
    std::fflush(stdout);
}
