// Console output: printf-style text on standard output, flushed at once. The client's lines come
// from several threads (event processing, control handler) and standard output may be a pipe
// (the background node of scripts/demo logs to a file), where stdio would otherwise hold whole
// blocks back; one call is one write under stdio's own stream lock, so lines never interleave.
#pragma once

#if defined(__GNUC__)
#define DEMO_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define DEMO_PRINTF_FORMAT(fmt, args)
#endif

void demoPrint(const char* lpszFormat, ...) DEMO_PRINTF_FORMAT(1, 2);
