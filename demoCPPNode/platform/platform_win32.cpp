// The client's operating-system services on Win32: the console window, threads, console control
// events, the debug-output channel and console line input.
#include "platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

namespace {

// The program's texts carry their own line ends ("\r\n" and bare "\n"). msvcrt's text mode would
// turn every "\n" into "\r\n", so "\r\n" would reach the console as "\r\r\n"; in binary mode the
// bytes are exactly the texts. The console itself moves to the start of the next line on a bare
// LF (ENABLE_PROCESSED_OUTPUT without DISABLE_NEWLINE_AUTO_RETURN).
const bool g_bBinaryStdout = [] {
    std::fflush(stdout);
    return _setmode(_fileno(stdout), _O_BINARY) != -1;
}();

// The console's screen buffer must be at least as large as its window, and conhost keeps the
// window within the buffer, so a buffer narrower than the window that demoLayoutConsole asks
// for would keep the window narrow. The buffer is therefore made as wide as (cx / 4) * 3 pixels
// in character cells of the console's font, and at least (cy / 4) * 3 pixels high, keeping any
// taller scroll-back the console already has.
void demoSizeConsoleBuffer(int cxWindow, int cyRows) {
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    CONSOLE_FONT_INFO font;
    if (hOut == INVALID_HANDLE_VALUE || hOut == NULL || !GetConsoleScreenBufferInfo(hOut, &info) ||
        !GetCurrentConsoleFont(hOut, FALSE, &font) || font.dwFontSize.X <= 0 ||
        font.dwFontSize.Y <= 0)
        return; // not a console (redirected output) or a console without a font (wine's tty)
    const SHORT kMax = 32766;
    int iColumns = (cxWindow + font.dwFontSize.X - 1) / font.dwFontSize.X;
    int iRows = (cyRows + font.dwFontSize.Y - 1) / font.dwFontSize.Y;
    if (iColumns < info.dwSize.X) iColumns = info.dwSize.X;
    if (iRows < info.dwSize.Y) iRows = info.dwSize.Y;
    if (iColumns > kMax) iColumns = kMax;
    if (iRows > kMax) iRows = kMax;
    COORD size;
    size.X = static_cast<SHORT>(iColumns);
    size.Y = static_cast<SHORT>(iRows);
    SetConsoleScreenBufferSize(hOut, size);
}

// Echo is a property of the console, not of the process: a process that ends while echo is off
// leaves the console silent. While a no-echo read runs, this handler (the last one added, so the
// first one called) puts the mode back and passes every event on.
HANDLE g_hEchoInput = NULL;
DWORD g_dwEchoMode = 0;

BOOL WINAPI demoRestoreEcho(DWORD /*dwCtrlType*/) {
    if (g_hEchoInput != NULL) SetConsoleMode(g_hEchoInput, g_dwEchoMode);
    return FALSE;
}

} // namespace

void demoLayoutConsole() {
    HWND hWnd = GetForegroundWindow();
    const int cx = GetSystemMetrics(SM_CXSCREEN);
    const int cy = GetSystemMetrics(SM_CYSCREEN);
    const LONG lStyle = GetWindowLongW(hWnd, GWL_STYLE);
    demoSizeConsoleBuffer((cx / 4) * 3, (cy / 4) * 3);
    SetWindowLongW(hWnd, GWL_STYLE,
                   static_cast<LONG>(static_cast<DWORD>(lStyle) | WS_POPUP | WS_MAXIMIZE));
    SetWindowPos(hWnd, HWND_TOP, 0, 0, (cx / 4) * 3, cy, 0);
}

void demoDebugOutput(const char* lpszLine) { OutputDebugStringA(lpszLine); }

void demoSleep(unsigned uMilliseconds) { Sleep(uMilliseconds); }

bool demoCreateThread(DemoThreadRoutine routine, void* lpParam) {
    if (routine == NULL) return false;
    HANDLE hThread = CreateThread(NULL, 0, routine, lpParam, 0, NULL);
    if (hThread == NULL) return false;
    CloseHandle(hThread); // the thread runs on; nobody waits for it
    return true;
}

bool demoSetCtrlHandler(DemoCtrlRoutine routine) {
    return routine != NULL && SetConsoleCtrlHandler(routine, TRUE) != FALSE;
}

DemoReadResult demoReadConsoleLine(char* lpszBuf, std::size_t uSize, bool bEcho) {
    if (lpszBuf == NULL || uSize == 0) return DEMO_READ_EOF;
    std::memset(lpszBuf, 0, uSize);

    // Only a console has an echo to switch off; piped input is simply read.
    HANDLE hIn = GetStdHandle(STD_INPUT_HANDLE);
    DWORD dwMode = 0;
    const bool bSilence = !bEcho && hIn != INVALID_HANDLE_VALUE && hIn != NULL &&
                          GetConsoleMode(hIn, &dwMode) && (dwMode & ENABLE_ECHO_INPUT) != 0;
    if (bSilence) {
        g_hEchoInput = hIn;
        g_dwEchoMode = dwMode;
        SetConsoleCtrlHandler(demoRestoreEcho, TRUE);
        SetConsoleMode(hIn, dwMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }

    // Through the C runtime, like the rest of the console I/O, so that its buffer never holds
    // input that another reader would miss. Text mode has already turned CR LF into LF; a CR LF
    // that still arrives (binary input) ends the line just the same.
    std::size_t uLength = 0;
    bool bTooLong = false;
    bool bAny = false;
    int c;
    while ((c = std::getchar()) != EOF) {
        bAny = true;
        if (c == '\n') break;
        if (c == '\r') {
            const int next = std::getchar();
            if (next == '\n') break;
            if (next != EOF) std::ungetc(next, stdin);
        }
        if (uLength + 1 < uSize)
            lpszBuf[uLength++] = static_cast<char>(c);
        else
            bTooLong = true; // keep reading: the rest of the line is not the next answer
    }
    lpszBuf[uLength] = '\0';

    if (bSilence) {
        SetConsoleMode(hIn, dwMode);
        SetConsoleCtrlHandler(demoRestoreEcho, FALSE);
        g_hEchoInput = NULL;
    }

    if (!bAny) return DEMO_READ_EOF;
    if (bTooLong) {
        SecureZeroMemory(lpszBuf, uSize); // may be part of a password
        return DEMO_READ_TOO_LONG;
    }
    return DEMO_READ_LINE;
}
