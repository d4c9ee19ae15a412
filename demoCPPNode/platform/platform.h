// The operating-system services the console client uses. platform_win32.cpp implements them with
// the Win32 calls themselves; platform_posix.cpp with their POSIX counterparts (see each file).
#pragma once

#include <cstddef>

#if defined(_WIN32)
#define DEMO_CALLBACK __stdcall
#else
#define DEMO_CALLBACK
#endif

// Console control events, numbered as Windows numbers them.
enum {
    DEMO_CTRL_C_EVENT = 0,
    DEMO_CTRL_BREAK_EVENT = 1,
    DEMO_CTRL_CLOSE_EVENT = 2,
    DEMO_CTRL_LOGOFF_EVENT = 5,
    DEMO_CTRL_SHUTDOWN_EVENT = 6,
};

typedef unsigned long(DEMO_CALLBACK* DemoThreadRoutine)(void* lpParam);
typedef int(DEMO_CALLBACK* DemoCtrlRoutine)(unsigned long dwCtrlType);

// Lays the console window out (Win32); a terminal emulator owns its window, so POSIX does nothing.
void demoLayoutConsole();
// Hands one finished trace line to the system's debug-output channel.
void demoDebugOutput(const char* lpszLine);
void demoSleep(unsigned uMilliseconds);
// Starts a detached thread running routine(lpParam) at once; false when it cannot.
bool demoCreateThread(DemoThreadRoutine routine, void* lpParam);
// Adds a console control handler. Each event runs the handler on a new thread of its own; an
// event that the handler does not take (returns 0) gets the system's default action.
bool demoSetCtrlHandler(DemoCtrlRoutine routine);

// Line input from standard input. The whole line is always consumed, up to and including its
// line end; the line end is not stored.
enum DemoReadResult {
    DEMO_READ_LINE = 0,     // lpszBuf holds the line
    DEMO_READ_TOO_LONG = 1, // the line did not fit in uSize - 1 characters; lpszBuf is empty
    DEMO_READ_EOF = 2,      // end of input before any character; lpszBuf is empty
};
// With bEcho false the terminal does not echo what is typed, and echo comes back on every path
// out, also when a signal ends the program during the read.
DemoReadResult demoReadConsoleLine(char* lpszBuf, std::size_t uSize, bool bEcho);
