/*
 * Runs real kwserver processes for tests and collects their answers, exit codes and logs. A
 * long-lived server is forked, reports its port through a file and logs into a temporary
 * directory, while one-off commands go through runProgram with text on standard input. The marker
 * helpers work as a pair on one socket: a known index is sent last, then everything up to its
 * reply is gathered.
 */
#include "server_fixture.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kw::test {

std::string fingerprintFromLog(const KwServerProcess& server) {
    const std::string key = "static key fingerprint ";
    if (!server.waitForLog(key)) return {};
    const std::string log = server.log();
    // The trailing space belongs to the key, so the 64 characters taken start right at the
    // fingerprint.
    return log.substr(log.find(key) + key.size(), 64);
}

void sendMarker(UdpSocket& socket, int port, std::uint32_t markerIndex) {
    proto::EcKeyPair e;
    proto::ecGenerate(e);
    socket.sendTo(port, serverInit(markerIndex, e.pub, proto::Cookie{}));
}

std::optional<std::vector<Bytes>> answersBeforeMarker(UdpSocket& socket, std::uint32_t markerIndex,
                                                      std::size_t* bytesWithMarker) {
    std::vector<Bytes> before;
    std::size_t bytes = 0;
    for (;;) {
        // The 5 s apply to each datagram, not to the whole collection.
        auto datagram = socket.receive(5s);
        if (!datagram) return std::nullopt;
        // Counted before the marker test, so the total includes the marker's own reply. A
        // CookieReply for another index does not match and lands in the list.
        bytes += datagram->size();
        if (proto::ServerHandshakeInitiator::parseCookieReply(*datagram, markerIndex)) break;
        before.push_back(std::move(*datagram));
    }
    if (bytesWithMarker) *bytesWithMarker = bytes;
    return before;
}

void addUser(const std::string& db, const std::string& name, const std::string& password) {
    std::string output;
    const int status = runProgram({kwserverPath(), "user", "add", name, "--db", db},
                                  password + "\n", output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output.find(password), std::string::npos) << "the password was echoed";
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int runKwserver(const std::vector<std::string>& args, const std::string& input,
                std::string& output) {
    std::vector<std::string> argv{kwserverPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return exitCode(runProgram(argv, input, output, std::chrono::seconds(10)));
}

ServerProgram::ServerProgram(std::vector<std::string> args) {
    const std::string portFile = m_dir.file("port"), log = m_dir.file("log");
    args.insert(args.begin(), kwserverPath());
    args.push_back("--port-file");
    args.push_back(portFile);
    m_pid = fork();
    if (m_pid == 0) {
        setenv("KWSERVER_CONFIG", "/dev/null", 1); // not the machine's own file
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        std::vector<char*> argv;
        // These pointers aim into args, so args must not change before execv; the null pointer
        // ends the list.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffered output inherited
        // from the test process.
        _exit(127);
    }
    // Waiting for the newline keeps a half-written number, such as 54 of 54321, from being read as
    // the port. A server that dies early ends the wait, and an empty file gives port 0.
    waitFor([&] { return readFile(portFile).ends_with("\n") || !alive(); },
            std::chrono::seconds(10));
    port = std::atoi(readFile(portFile).c_str());
}

ServerProgram::~ServerProgram() {
    // m_pid is -1 once signalAndWait has reaped the child; kill with -1 would address every
    // process this user may signal.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        // Reaps the child, so it is gone before m_dir is destroyed.
        waitpid(m_pid, nullptr, 0);
    }
}

void ServerProgram::signal(int sig) { ::kill(m_pid, sig); }

bool ServerProgram::alive() { return m_pid > 0 && waitpid(m_pid, &m_status, WNOHANG) == 0; }

int ServerProgram::signalAndWait(int sig, std::chrono::milliseconds deadline) {
    ::kill(m_pid, sig);
    const bool exited = waitFor([&] { return waitpid(m_pid, &m_status, WNOHANG) == m_pid; },
                                deadline);
    if (!exited) return -1;
    // Marks the child as reaped, so alive() answers false and the destructor sends nothing.
    m_pid = -1;
    return m_status;
}

int ServerProgram::stop() {
    const int status = signalAndWait(SIGTERM, std::chrono::seconds(10));
    return status == -1 ? -1 : exitCode(status);
}

std::string ServerProgram::log() const { return readFile(m_dir.file("log")); }

bool ServerProgram::waitForLog(const std::string& text, std::size_t from,
                               std::chrono::milliseconds deadline) const {
    // Rereads the whole log each time; passing an earlier log().size() as from matches only text
    // written since.
    return waitFor([&] { return log().find(text, from) != std::string::npos; }, deadline);
}

} // namespace kw::test
