// A real kwserver process for tests and benchmarks, the one way both start it: on 127.0.0.1 (or
// another host address) with a system-chosen port, reading only its arguments (never the
// machine's /etc/kwserver.conf), stopped
// with SIGTERM (and SIGKILL if it does not stop within the deadline) when the object goes away.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>
#include <time.h>

namespace kw::test {

// Everything in the file, as bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
// Path of the kwserver binary: $KWSERVER, else the KW_SERVER_PATH compile definition.
std::string kwserverPath();
// A fresh temporary directory, removed with its contents by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

class KwServerProcess {
public:
    // extraArgs are appended to "--listen <host>:<port> --port-file <file>"; port() is the
    // port that the server reports there. port 0 lets the system choose: a test that needs the
    // same address again restarts the server on the port it reported.
    explicit KwServerProcess(std::vector<std::string> extraArgs = {}, int port = 0,
                             std::string host = "127.0.0.1");
    ~KwServerProcess();
    KwServerProcess(const KwServerProcess&) = delete;
    KwServerProcess& operator=(const KwServerProcess&) = delete;

    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    int port() const { return m_port; }
    std::string address() const { return m_host + ":" + std::to_string(m_port); }
    // Sends SIGTERM and waits; returns the exit status as waitpid gives it, or -1.
    int stop(std::chrono::milliseconds deadline = std::chrono::seconds(5));
    void kill();
    // Stops the server if it runs and starts a new one on the same port, so that nodes which
    // know its address reach the new one; log() then holds the new server's lines only.
    // Throws as the constructor does if it does not start (e.g. the port was taken meanwhile).
    void restart();
    // The same with other arguments in place of the first ones.
    void restart(std::vector<std::string> extraArgs);
    // Everything the server wrote to standard error so far.
    std::string log() const;
    // Waits until the log holds the text; false at the deadline.
    bool waitForLog(const std::string& text,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

private:
    void start(int port);

    TempDir m_dir;
    std::vector<std::string> m_extraArgs;
    std::string m_host;
    pid_t m_pid = -1;
    int m_port = 0;
};

// Runs a program to completion with the given standard input; returns its exit status
// (as waitpid gives it) and fills output with stdout and stderr together.
int runProgram(const std::vector<std::string>& argv, const std::string& input, std::string& output,
               std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Polls pred every few milliseconds until it is true or the deadline passes.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        struct timespec ts {
            0, 5 * 1000 * 1000
        };
        nanosleep(&ts, nullptr);
    }
    return true;
}

} // namespace kw::test
