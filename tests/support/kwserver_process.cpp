#include "kwserver_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kw::test {
namespace {

int waitExit(pid_t pid, std::chrono::milliseconds deadline) {
    int status = 0;
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > end) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string kwserverPath() {
    if (const char* env = std::getenv("KWSERVER")) return env;
#ifdef KW_SERVER_PATH
    return KW_SERVER_PATH;
#else
    return "kwserver";
#endif
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kwtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

KwServerProcess::KwServerProcess(std::vector<std::string> extraArgs, int port, std::string host)
    : m_extraArgs(std::move(extraArgs)), m_host(std::move(host)) {
    start(port);
}

void KwServerProcess::restart() {
    if (m_pid > 0) stop();
    start(m_port);
}

void KwServerProcess::restart(std::vector<std::string> extraArgs) {
    m_extraArgs = std::move(extraArgs);
    restart();
}

void KwServerProcess::start(int port) {
    std::string portFile = m_dir.file("port");
    std::string logFile = m_dir.file("stderr");
    // A restart must wait for the new server's port, and report the new server's lines only.
    std::filesystem::remove(portFile);
    std::filesystem::remove(logFile);
    std::vector<std::string> args = {kwserverPath(), "--listen",
                                     m_host + ":" + std::to_string(port), "--port-file", portFile};
    args.insert(args.end(), m_extraArgs.begin(), m_extraArgs.end());

    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
        // Whatever /etc/kwserver.conf this machine has, a test server reads only its arguments.
        setenv("KWSERVER_CONFIG", "/dev/null", 1);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // m_port stays what the last server reported until this one reports its own: a restart
    // that failed can be tried again on the same port.
    int reported = 0;
    bool exited = false;
    bool up = waitFor(
        [&] {
            std::string text = readFile(portFile);
            if (!text.empty() && text.back() == '\n') {
                reported = std::atoi(text.c_str());
                return reported > 0;
            }
            const pid_t r = waitpid(m_pid, nullptr, WNOHANG);
            exited = r == m_pid; // reaped: its pid may belong to another process soon
            return r != 0;       // exited: stop waiting
        },
        std::chrono::seconds(10));
    if (!up || reported <= 0) {
        std::string why = log();
        if (exited)
            m_pid = -1;
        else
            kill();
        throw std::runtime_error("kwserver did not start: " + why);
    }
    m_port = reported;
}

KwServerProcess::~KwServerProcess() {
    if (m_pid > 0) stop();
}

int KwServerProcess::stop(std::chrono::milliseconds deadline) {
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    int status = waitExit(m_pid, deadline);
    if (status == -2) {
        ::kill(m_pid, SIGKILL);
        status = waitExit(m_pid, std::chrono::seconds(5));
        status = -1;
    }
    m_pid = -1;
    return status;
}

void KwServerProcess::kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    waitExit(m_pid, std::chrono::seconds(5));
    m_pid = -1;
}

std::string KwServerProcess::log() const { return readFile(m_dir.file("stderr")); }

bool KwServerProcess::waitForLog(const std::string& text,
                                 std::chrono::milliseconds deadline) const {
    return waitFor([&] { return log().find(text) != std::string::npos; }, deadline);
}

int runProgram(const std::vector<std::string>& argv, const std::string& input, std::string& output,
               std::chrono::milliseconds deadline) {
    int inPipe[2], outPipe[2];
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(outPipe[1], 2);
        close(inPipe[1]);
        close(outPipe[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    // A child that exits before it reads its input (a refused command does) must not take this
    // process down with SIGPIPE: the write just fails.
    static const bool pipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeSignalIgnored;
    if (!input.empty() && write(inPipe[1], input.data(), input.size()) < 0) { /* child may exit */
    }
    close(inPipe[1]);
    output.clear();
    auto end = std::chrono::steady_clock::now() + deadline;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{outPipe[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = read(outPipe[0], buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
    }
    close(outPipe[0]);
    int status = waitExit(pid, std::chrono::milliseconds(100));
    if (status < 0) {
        ::kill(pid, SIGKILL);
        waitExit(pid, std::chrono::seconds(5));
        return -1;
    }
    return status;
}

} // namespace kw::test
