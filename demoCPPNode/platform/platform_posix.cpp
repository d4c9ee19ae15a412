// platform.h on POSIX.
//  - The console layout is left to the terminal emulator, which owns its window.
//  - The debug-output channel is syslog (LOG_DEBUG, ident "demoCPPNode"): journalctl -t
//    demoCPPNode -f shows the trace. Where nothing listens on the syslog socket (a container
//    without a logger), syslog would drop every line, so the trace goes to standard error
//    instead; KW_TRACE=stderr in the environment sends it there at will.
//  - Console control events are signals: SIGINT is Ctrl+C, SIGQUIT (Ctrl+\) is Ctrl+Break, SIGHUP
//    the console closing and SIGTERM the system shutting down. As on Windows, each event runs the
//    handlers on a new thread of its own, and an event that no handler takes gets the default
//    action, so the process ends as it would without a handler.
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cstdlib>

#include <fcntl.h>
#include <paths.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kCtrlSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr int kCtrlSignalCount = sizeof kCtrlSignals / sizeof kCtrlSignals[0];

unsigned long ctrlEventOf(int iSignal) {
    switch (iSignal) {
    case SIGINT: return DEMO_CTRL_C_EVENT;
    case SIGQUIT: return DEMO_CTRL_BREAK_EVENT;
    case SIGHUP: return DEMO_CTRL_CLOSE_EVENT;
    default: return DEMO_CTRL_SHUTDOWN_EVENT;
    }
}

// ---- terminal echo

// The terminal settings to put back while echo is off, and whether they are valid. Read by
// signal handlers and by the thread that passes an event on, hence a lock-free atomic (which is
// async-signal-safe) published after the settings are written.
struct termios g_savedTermios;
std::atomic<bool> g_bEchoOff{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void restoreEcho() {
    if (g_bEchoOff.load()) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTermios);
}

// ---- control events

// Guards the handler list and every change of the four signals' dispositions.
std::mutex g_ctrlLock;

// Never destroyed: the watcher and event threads are detached and may still read it while the
// process runs its exit-time destructors.
std::vector<DemoCtrlRoutine>& ctrlHandlers() {
    static std::vector<DemoCtrlRoutine>* s_pHandlers = new std::vector<DemoCtrlRoutine>();
    return *s_pHandlers;
}
bool g_bCtrlInstalled = false;
int g_ctrlPipe[2] = {-1, -1};

// The only work done in signal context: tell the watcher thread which signal came. A full pipe
// drops the event rather than block the interrupted thread.
void onCtrlSignal(int iSignal) {
    int iSavedErrno = errno;
    unsigned char byte = static_cast<unsigned char>(iSignal);
    ssize_t r = write(g_ctrlPipe[1], &byte, 1);
    (void)r;
    errno = iSavedErrno;
}

// Ctrl+Break's default on Windows is ExitProcess, an ordinary exit; SIGQUIT's own default also
// writes a core file (signal(7)), a dump of the whole process that nobody asked for. The status
// stays the one a shell reports for the signal, 128 + SIGQUIT.
[[noreturn]] void quitWithoutCore() { _exit(128 + SIGQUIT); }

// The default action of the signal, as if no handler had been installed. These four signals end
// the process by default; the terminal gets its echo back first.
[[noreturn]] void takeDefaultAction(int iSignal) {
    restoreEcho();
    if (iSignal == SIGQUIT) quitWithoutCore();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(iSignal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, iSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(iSignal);
    _exit(128 + iSignal);
}

// Windows calls the handlers last-installed first, until one takes the event.
void runCtrlEvent(int iSignal) {
    std::vector<DemoCtrlRoutine> handlers;
    {
        std::lock_guard<std::mutex> lock(g_ctrlLock);
        handlers = ctrlHandlers();
    }
    unsigned long dwEvent = ctrlEventOf(iSignal);
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
        if ((*it)(dwEvent)) return;
    takeDefaultAction(iSignal);
}

void watchCtrlSignals() {
    for (;;) {
        unsigned char byte = 0;
        ssize_t r = read(g_ctrlPipe[0], &byte, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r != 1) return;
        int iSignal = byte;
        try {
            std::thread(runCtrlEvent, iSignal).detach();
        } catch (...) {
            runCtrlEvent(iSignal); // no thread to be had: better late on this one than never
        }
    }
}

void blockCtrlSignals(sigset_t& old) {
    sigset_t set;
    sigemptyset(&set);
    for (int iSignal : kCtrlSignals) sigaddset(&set, iSignal);
    pthread_sigmask(SIG_BLOCK, &set, &old);
}

// Caller holds g_ctrlLock.
bool installCtrlSignals() {
    if (pipe(g_ctrlPipe) != 0) return false;
    fcntl(g_ctrlPipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(g_ctrlPipe[1], F_SETFD, FD_CLOEXEC);
    fcntl(g_ctrlPipe[1], F_SETFL, O_NONBLOCK);
    // The main thread and the library's threads existed before this call and their signal masks
    // cannot be changed from here, so sigwait alone would miss signals delivered to them. A
    // handler that only writes to a pipe catches the signal on whichever thread the kernel
    // picks; the watcher and the event threads it starts (which inherit its mask) block the
    // signals, so a handler in progress is never interrupted by the next event.
    sigset_t old;
    blockCtrlSignals(old);
    bool bStarted = true;
    try {
        std::thread(watchCtrlSignals).detach();
    } catch (...) {
        bStarted = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!bStarted) {
        close(g_ctrlPipe[0]);
        close(g_ctrlPipe[1]);
        g_ctrlPipe[0] = g_ctrlPipe[1] = -1;
        return false;
    }
    for (int iSignal : kCtrlSignals) {
        struct sigaction current;
        sigaction(iSignal, nullptr, &current);
        // A signal that whoever started us ignores (nohup; a background job of a script, which
        // ignores SIGINT and SIGQUIT) is not meant for this program: it stays ignored.
        if (current.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = onCtrlSignal;
        sigemptyset(&action.sa_mask);
        // Restart interrupted reads (the final wait, the Ctrl+C prompt) instead of failing them.
        action.sa_flags = SA_RESTART;
        sigaction(iSignal, &action, nullptr);
    }
    return true;
}

// ---- echo off for one read

// A signal that would end the program during a read without echo gives the terminal its echo
// back first, then takes its default action. Only async-signal-safe calls here.
void onSignalWithoutEcho(int iSignal) {
    restoreEcho();
    if (iSignal == SIGQUIT) quitWithoutCore();
    signal(iSignal, SIG_DFL);
    raise(iSignal); // delivered when this handler returns
}

class CEchoOff {
public:
    explicit CEchoOff(bool bWanted) {
        if (!bWanted || !isatty(STDIN_FILENO)) return;
        struct termios settings;
        if (tcgetattr(STDIN_FILENO, &settings) != 0) return;
        {
            std::lock_guard<std::mutex> lock(g_ctrlLock);
            g_savedTermios = settings;
            for (int i = 0; i < kCtrlSignalCount; ++i) {
                struct sigaction current;
                sigaction(kCtrlSignals[i], nullptr, &current);
                // Ignored signals do not end us; installed control handlers end the process
                // only through takeDefaultAction, which restores the echo itself.
                if (current.sa_handler != SIG_DFL) continue;
                struct sigaction action;
                std::memset(&action, 0, sizeof action);
                action.sa_handler = onSignalWithoutEcho;
                sigemptyset(&action.sa_mask);
                sigaction(kCtrlSignals[i], &action, &m_oldActions[i]);
                m_bReplaced[i] = true;
            }
            g_bEchoOff.store(true);
        }
        // TCSANOW, not TCSAFLUSH: a line typed ahead is the answer and must not be discarded.
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        tcsetattr(STDIN_FILENO, TCSANOW, &settings);
        m_bActive = true;
    }

    ~CEchoOff() {
        if (!m_bActive) return;
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTermios);
        std::lock_guard<std::mutex> lock(g_ctrlLock);
        g_bEchoOff.store(false);
        for (int i = 0; i < kCtrlSignalCount; ++i) {
            if (!m_bReplaced[i]) continue;
            struct sigaction current;
            sigaction(kCtrlSignals[i], nullptr, &current);
            // Put the old action back only if nobody installed another one meanwhile.
            if (current.sa_handler == onSignalWithoutEcho)
                sigaction(kCtrlSignals[i], &m_oldActions[i], nullptr);
        }
    }

    CEchoOff(const CEchoOff&) = delete;
    CEchoOff& operator=(const CEchoOff&) = delete;

private:
    bool m_bActive = false;
    bool m_bReplaced[kCtrlSignalCount] = {};
    struct sigaction m_oldActions[kCtrlSignalCount];
};

// One byte of standard input: 1, 0 at end of input, -1 on an error.
// The control handlers use SA_RESTART, so a read blocked at the prompt is restarted by the kernel
// after a signal. ThreadSanitizer runs a signal's handler only when the interrupted call
// returns, so the handler would wait until a key is pressed; poll is never restarted, so waiting
// there first gives every signal its turn at once.
ssize_t readStdinByte(char& c) {
    for (;;) {
        pollfd waitFor{STDIN_FILENO, POLLIN, 0};
        if (poll(&waitFor, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n;
    }
}

// ---- the trace's channel

bool traceWantedOnStderr() {
    const char* lpszWanted = std::getenv("KW_TRACE");
    return lpszWanted && std::strcmp(lpszWanted, "stderr") == 0;
}

// Whether a syslog daemon (or journald) takes datagrams on the socket that syslog(3) writes to.
// glibc's syslog drops a line silently when that connect fails.
bool syslogListens() {
    int iSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (iSocket < 0) return false;
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, _PATH_LOG, sizeof address.sun_path - 1);
    bool bListens = connect(iSocket, reinterpret_cast<struct sockaddr*>(&address),
                            sizeof address) == 0;
    close(iSocket);
    return bListens;
}

// One write per line, so that a line never mixes with other output to the same descriptor. The
// line is prefixed as the journal shows it, which tells it apart from the console's own output
// when both go to one terminal.
void writeTraceToStderr(const char* lpszText, std::size_t uLength) {
    static const char kPrefix[] = "demoCPPNode: ";
    std::string line;
    line.reserve(sizeof kPrefix + uLength + 1);
    line.append(kPrefix).append(lpszText, uLength).append("\n");
    const char* p = line.data();
    std::size_t uLeft = line.size();
    while (uLeft > 0) {
        ssize_t n = write(STDERR_FILENO, p, uLeft);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        uLeft -= static_cast<std::size_t>(n);
    }
}

} // namespace

void demoLayoutConsole() {}

void demoDebugOutput(const char* lpszLine) {
    static std::once_flag s_chooseChannel;
    static bool s_bToStderr = false;
    if (!lpszLine) return;
    std::call_once(s_chooseChannel, [] {
        s_bToStderr = traceWantedOnStderr() || !syslogListens();
        if (!s_bToStderr) openlog("demoCPPNode", LOG_PID, LOG_USER);
    });
    // The trace line ends in CR LF, the Windows line end; the journal would show a message with
    // control characters in it as a blob, and syslog ends each record by itself.
    std::size_t uLength = std::strlen(lpszLine);
    while (uLength > 0 && (lpszLine[uLength - 1] == '\r' || lpszLine[uLength - 1] == '\n'))
        --uLength;
    if (s_bToStderr)
        writeTraceToStderr(lpszLine, uLength);
    else
        syslog(LOG_DEBUG, "%.*s", static_cast<int>(uLength), lpszLine);
}

void demoSleep(unsigned uMilliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(uMilliseconds));
}

bool demoCreateThread(DemoThreadRoutine routine, void* lpParam) {
    if (!routine) return false;
    try {
        std::thread(routine, lpParam).detach();
        return true;
    } catch (...) {
        return false;
    }
}

bool demoSetCtrlHandler(DemoCtrlRoutine routine) {
    if (!routine) return false;
    std::lock_guard<std::mutex> lock(g_ctrlLock);
    if (!g_bCtrlInstalled) {
        if (!installCtrlSignals()) return false;
        g_bCtrlInstalled = true;
    }
    ctrlHandlers().push_back(routine);
    return true;
}

DemoReadResult demoReadConsoleLine(char* lpszBuf, std::size_t uSize, bool bEcho) {
    std::size_t uCapacity = (lpszBuf && uSize > 0) ? uSize - 1 : 0;
    if (lpszBuf && uSize > 0) std::memset(lpszBuf, 0, uSize);
    CEchoOff echoOff(!bEcho);
    std::size_t uLength = 0;
    bool bAny = false;
    bool bTooLong = false;
    // read(2) one byte at a time rather than stdio: nothing past the line end is ever taken
    // from the terminal or pipe, so no buffer can hold back part of the next answer.
    for (;;) {
        char c = 0;
        ssize_t n = readStdinByte(c);
        if (n <= 0) break;
        bAny = true;
        if (c == '\n') break;
        // Past the buffer the rest of the line is read and dropped, so it never becomes the
        // next answer.
        if (uLength < uCapacity)
            lpszBuf[uLength++] = c;
        else
            bTooLong = true;
    }
    if (!bAny) return DEMO_READ_EOF;
    if (bTooLong) {
        if (lpszBuf && uSize > 0)
            std::memset(lpszBuf, 0, uSize); // it may have been the start of a password
        return DEMO_READ_TOO_LONG;
    }
    return DEMO_READ_LINE;
}
