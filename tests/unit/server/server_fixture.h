// Shared helpers of the tests that run a real kwserver process.
#pragma once

#include "raw_client.h"

#include "tests/support/kwserver_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kw::test {

// The static key fingerprint from the start line, "" when absent.
std::string fingerprintFromLog(const KwServerProcess& server);

// Sends a cookieless ServerInit with this sender index: the CookieReply it gets is the last
// answer to everything the socket sent before, since the server's loop answers in order. Only a
// ServerResponse may come later when the key work runs on the key pool (--threads above 1).
void sendMarker(UdpSocket& socket, int port, std::uint32_t markerIndex);
// Receives until the marker's CookieReply; returns what came before it. nullopt without it.
std::optional<std::vector<Bytes>> answersBeforeMarker(UdpSocket& socket, std::uint32_t markerIndex,
                                                      std::size_t* bytesWithMarker = nullptr);

// Creates an account with `kwserver user add NAME --db FILE`, the password on standard input.
void addUser(const std::string& db, const std::string& name, const std::string& password);

// The exit code in a status as waitpid gives it; -1 when the program did not exit by itself.
int exitCode(int status);
// Runs kwserver with these arguments to its end (10 s at most); its exit code, with standard
// output and standard error together in output.
int runKwserver(const std::vector<std::string>& args, const std::string& input,
                std::string& output);
// The whole file; "" when it cannot be read.
std::string readFile(const std::string& path);

// A kwserver with exactly these arguments (plus --port-file), started here, for the signals and
// the configuration files that KwServerProcess does not cover: its configuration file decides
// what the command line leaves open, including the listen address. Killed when it goes away.
class ServerProgram {
public:
    explicit ServerProgram(std::vector<std::string> args);
    ~ServerProgram();
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    void signal(int sig);
    bool alive();
    // Sends the signal and waits for the exit status as waitpid gives it; -1 when the program
    // does not exit within the deadline.
    int signalAndWait(int sig, std::chrono::milliseconds deadline);
    // SIGTERM, then the exit code; -1 when it does not exit within 10 s.
    int stop();
    // Everything the server wrote to standard error so far.
    std::string log() const;
    // The text appears in the log after `from` bytes of it; false at the deadline.
    bool waitForLog(const std::string& text, std::size_t from = 0,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

    // The port the server reported, 0 when it did not start.
    int port = 0;

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    int m_status = 0;
};

inline constexpr std::uint32_t kMarker = 0x6d61726b; // "mark"

} // namespace kw::test
