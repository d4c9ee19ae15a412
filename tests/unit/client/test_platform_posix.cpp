// platform_posix.cpp for real: line reads from a pipe, control events from real signals (in a
// child process each, since handlers are process-wide), and echo on a pseudo-terminal.
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

// Waits for a child with a deadline; kills it when the deadline passes. Returns the status.
int waitChild(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "child did not end before the deadline";
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs body in a child process; its result is the child's exit code.
int runInChild(const std::function<int()>& body) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return waitChild(pid);
}

// Reads one byte with a deadline; -1 when none came.
int readByte(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    unsigned char b = 0;
    return read(fd, &b, 1) == 1 ? b : -1;
}

TEST(PlatformPosixRead, WholeLinesAreConsumedAndOverLongOnesRefused) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string input = "short\n" + std::string(255, 'a') + "\n" + std::string(256, 'b') +
                        "\nafter\n" + std::string(5000, 'c') + "\n \t \nno line end";
    int savedStdin = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < input.size()) {
            ssize_t n = write(fds[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(fds[1]);
    });
    struct Expected {
        DemoReadResult result;
        std::string text;
    };
    const Expected expected[] = {
        {DEMO_READ_LINE, "short"},
        {DEMO_READ_LINE, std::string(255, 'a')},
        {DEMO_READ_TOO_LONG, ""},
        {DEMO_READ_LINE, "after"},
        {DEMO_READ_TOO_LONG, ""},
        {DEMO_READ_LINE, " \t "},
        {DEMO_READ_LINE, "no line end"},
        {DEMO_READ_EOF, ""},
        {DEMO_READ_EOF, ""},
    };
    for (const Expected& e : expected) {
        char buf[256];
        std::memset(buf, '#', sizeof buf);
        DemoReadResult r = demoReadConsoleLine(buf, sizeof buf, true);
        EXPECT_EQ(r, e.result) << e.text.substr(0, 10);
        EXPECT_EQ(std::string(buf), e.text);
    }
    writer.join();
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    std::clearerr(stdin);
}

// ---- control events

int g_reportFd = -1;
int g_doneFd[2] = {-1, -1};
int g_handlerResult = 1;
pthread_t g_mainThread;

int DEMO_CALLBACK reportingHandler(unsigned long dwEvent) {
    // One byte: the event, with 0x80 set when the handler runs on the main thread.
    unsigned char b = static_cast<unsigned char>(dwEvent);
    if (pthread_equal(pthread_self(), g_mainThread)) b |= 0x80;
    ssize_t r = write(g_reportFd, &b, 1);
    r = write(g_doneFd[1], &b, 1);
    (void)r;
    return g_handlerResult;
}

// In the child: waits until the handler has run n times, then gives a wrongly taken default
// action the time to strike. A child that is meant to die never gets past this.
void childAwaitHandlers(int n, bool expectDeath) {
    for (int i = 0; i < n; ++i)
        if (readByte(g_doneFd[0], 10000) < 0) _exit(11);
    if (expectDeath) {
        for (int i = 0; i < 10000; ++i) usleep(1000);
        _exit(12);
    }
    usleep(300 * 1000);
}

struct SignalCase {
    const char* name;
    int signal;
    bool install;
    int handlerResult;
    int event;          // -1: the handler is not called
    int killedBy;       // 0: the process goes on
    int exitStatus = 0; // when not killed: 131 for Ctrl+Break, which ends without a core file
};

const SignalCase kSignalCases[] = {
    {"Ctrl+C taken", SIGINT, true, 1, DEMO_CTRL_C_EVENT, 0},
    {"Ctrl+C passed on", SIGINT, true, 0, DEMO_CTRL_C_EVENT, SIGINT},
    {"Ctrl+Break passed on", SIGQUIT, true, 0, DEMO_CTRL_BREAK_EVENT, 0, 128 + SIGQUIT},
    {"close", SIGHUP, true, 0, DEMO_CTRL_CLOSE_EVENT, SIGHUP},
    {"shutdown passed on", SIGTERM, true, 0, DEMO_CTRL_SHUTDOWN_EVENT, SIGTERM},
    {"shutdown taken", SIGTERM, true, 1, DEMO_CTRL_SHUTDOWN_EVENT, 0},
    {"no handler yet: default action", SIGINT, false, 1, -1, SIGINT},
};

TEST(PlatformPosixCtrl, SignalsBecomeControlEventsOnThreadsOfTheirOwn) {
    for (const SignalCase& c : kSignalCases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            signal(SIGQUIT, SIG_DFL);
            g_reportFd = fds[1];
            g_handlerResult = c.handlerResult;
            g_mainThread = pthread_self();
            if (pipe(g_doneFd) != 0) _exit(13);
            if (c.install && !demoSetCtrlHandler(reportingHandler)) _exit(10);
            kill(getpid(), c.signal);
            childAwaitHandlers(c.event >= 0 ? 1 : 0, c.killedBy != 0 || c.exitStatus != 0);
            _exit(0);
        }
        close(fds[1]);
        int report = readByte(fds[0], 10000);
        int status = waitChild(pid);
        close(fds[0]);
        EXPECT_EQ(report, c.event) << "0x80 set: the handler ran on the main thread";
        if (c.killedBy) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.killedBy);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
        }
    }
}

TEST(PlatformPosixCtrl, EachEventRunsOnANewThreadAndIgnoredSignalsStayIgnored) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int status = runInChild([&] {
        close(fds[0]);
        g_reportFd = fds[1];
        g_handlerResult = 1;
        g_mainThread = pthread_self();
        signal(SIGHUP, SIG_IGN); // as nohup leaves it
        if (pipe(g_doneFd) != 0) return 13;
        if (!demoSetCtrlHandler(reportingHandler)) return 10;
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGINT);
        childAwaitHandlers(1, false);
        kill(getpid(), SIGINT);
        childAwaitHandlers(1, false);
        return 0;
    });
    close(fds[1]);
    std::vector<int> reports;
    for (int b; (b = readByte(fds[0], 0)) >= 0;) reports.push_back(b);
    close(fds[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(reports, (std::vector<int>{DEMO_CTRL_C_EVENT, DEMO_CTRL_C_EVENT}));
}

// ---- echo on a pseudo-terminal

bool echoIsOn(int masterFd) {
    termios t;
    return tcgetattr(masterFd, &t) == 0 && (t.c_lflag & ECHO);
}

bool waitEcho(int masterFd, bool on) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (echoIsOn(masterFd) != on) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string drain(int masterFd) {
    std::string out;
    char buf[512];
    for (;;) {
        pollfd p{masterFd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) break;
        ssize_t n = read(masterFd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(PlatformPosixEcho, PasswordIsNotEchoedAndEchoComesBack) {
    int masterFd = -1;
    std::fflush(stdout);
    pid_t pid = forkpty(&masterFd, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char buf[128];
        DemoReadResult r = demoReadConsoleLine(buf, sizeof buf, false);
        termios t;
        tcgetattr(STDIN_FILENO, &t);
        bool echoBack = (t.c_lflag & ECHO) != 0;
        _exit(r == DEMO_READ_LINE && std::strcmp(buf, "Zq7secret") == 0 && echoBack ? 0 : 20);
    }
    ASSERT_TRUE(waitEcho(masterFd, false));
    ASSERT_EQ(write(masterFd, "Zq7secret\n", 10), 10);
    int status = waitChild(pid);
    std::string shown = drain(masterFd);
    close(masterFd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(shown.find("Zq7"), std::string::npos) << shown;
}

TEST(PlatformPosixEcho, SignalThatEndsTheReadGivesTheEchoBack) {
    const struct {
        const char* name;
        int signal;
        bool install;
    } cases[] = {
        {"SIGTERM, no handler", SIGTERM, false},
        {"SIGINT, no handler", SIGINT, false},
        {"SIGHUP, no handler", SIGHUP, false},
        {"SIGTERM passed on by a handler", SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int masterFd = -1;
        std::fflush(stdout);
        pid_t pid = forkpty(&masterFd, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_reportFd = open("/dev/null", O_WRONLY);
            g_handlerResult = 0;
            g_mainThread = pthread_self();
            if (c.install && !demoSetCtrlHandler(reportingHandler)) _exit(10);
            char buf[128];
            demoReadConsoleLine(buf, sizeof buf, false);
            _exit(30);
        }
        ASSERT_TRUE(waitEcho(masterFd, false));
        kill(pid, c.signal);
        int status = waitChild(pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        EXPECT_TRUE(echoIsOn(masterFd));
        close(masterFd);
    }
}

} // namespace
