// The diagnostic trace: one formatted line per event, CR LF appended, handed to the system's
// debug-output channel (platform.h: OutputDebugStringA on Windows, syslog on POSIX).
#pragma once

#include "console.h"

// The one process-wide line buffer is 4096 bytes. A message that formats to nothing, or whose
// length n leaves no room for CR LF NUL (n + 3 >= 4096), is dropped whole rather than cut.
// Any thread; a mutex keeps concurrent lines whole.
void demoTrace(const char* lpszFormat, ...) DEMO_PRINTF_FORMAT(1, 2);
// The kwLogExt hook: the library's log line goes to the trace as data, never as a format, so a
// '%' in a peer name or address cannot read stray arguments. uLevel is not used.
void demoLogHook(unsigned uLevel, const char* lpszText);
