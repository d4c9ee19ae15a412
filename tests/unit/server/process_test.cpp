// kwserver as a program: command line, account commands, signals, key persistence.
#include "server_fixture.h"

#include <csignal>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kw::test {
namespace {

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int run(const std::vector<std::string>& args, const std::string& input, std::string& output) {
    std::vector<std::string> argv{kwserverPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return exitCode(runProgram(argv, input, output, std::chrono::seconds(10)));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A kwserver of our own, for the signals that KwServerProcess does not send.
class Spawned {
public:
    Spawned() {
        const std::string portFile = m_dir.file("port"), log = m_dir.file("log");
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            execl(kwserverPath().c_str(), "kwserver", "--listen", "127.0.0.1:0", "--port-file",
                  portFile.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        waitFor([&] { return readFile(portFile).ends_with("\n"); }, std::chrono::seconds(10));
        port = std::atoi(readFile(portFile).c_str());
    }
    ~Spawned() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    void signal(int sig) { ::kill(m_pid, sig); }
    // Sends the signal and waits for the exit status; -1 when it does not exit in time.
    int signalAndWait(int sig) {
        ::kill(m_pid, sig);
        int status = -1;
        const bool exited = waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                    std::chrono::seconds(5));
        if (!exited) return -1;
        m_pid = -1;
        return status;
    }
    std::string log() const { return readFile(m_dir.file("log")); }
    int port = 0;

private:
    TempDir m_dir;
    pid_t m_pid = -1;
};

TEST(KwServerProgram, StopsCleanlyOnSigtermAndSigint) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Spawned server;
        ASSERT_GT(server.port, 0);
        UdpSocket socket;
        loggedIn(socket, server.port, "alice"); // a live session does not hold it up
        const int status = server.signalAndWait(sig);
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(exitCode(status), 0);
        EXPECT_NE(server.log().find("kwserver: stopping\n"), std::string::npos) << server.log();
    }
}

TEST(KwServerProgram, DropCountersAreLoggedOnSigusr1AndAtExit) {
    Spawned server;
    ASSERT_GT(server.port, 0);
    UdpSocket socket;
    socket.sendTo(server.port, Bytes{0xff, 0xff});
    socket.sendTo(server.port, Bytes(2000, 0x04));
    sendMarker(socket, server.port, kMarker); // the garbage has been handled after this
    ASSERT_TRUE(answersBeforeMarker(socket, kMarker));
    server.signal(SIGUSR1);
    EXPECT_TRUE(waitFor([&] { return server.log().find("malformed=1") != std::string::npos; },
                        std::chrono::seconds(5)))
        << server.log();
    EXPECT_NE(server.log().find("oversized=1"), std::string::npos);
    const int status = server.signalAndWait(SIGTERM);
    EXPECT_EQ(exitCode(status), 0);
    const std::string log = server.log();
    EXPECT_NE(log.find("malformed=1", log.find("stopping")), std::string::npos) << log;
}

TEST(KwServerProgram, StaticKeyPersistsOnlyWithADatabase) {
    TempDir dir;
    const std::string db = dir.file("server.db");
    std::string withDb1, withDb2, without1, without2;
    {
        KwServerProcess s({"--db", db});
        withDb1 = fingerprintFromLog(s);
    }
    {
        KwServerProcess s({"--db", db});
        withDb2 = fingerprintFromLog(s);
    }
    {
        KwServerProcess s;
        without1 = fingerprintFromLog(s);
    }
    {
        KwServerProcess s;
        without2 = fingerprintFromLog(s);
    }
    EXPECT_EQ(withDb1.size(), 64u);
    EXPECT_EQ(withDb1, withDb2);
    EXPECT_NE(without1, without2);
    struct stat st{};
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KwServerProgram, RefusesBadCommandLines) {
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "nonsense"},
        {"--listen", "::1:7781"},
        {"--listen", "127.0.0.1:70000"},
        {"--redirect", "noat"},
        {"--redirect", "name@host"},
        {"--name", ""},
        {"--name", std::string(256, 'n')},
        {"--turn-secret-file", "/nonexistent/secret"},
        {"--db", "/nonexistent/dir/x.db"},
        {"--unknown-option"},
        {"user"},
        {"user", "add", "x"},
        {"user", "frobnicate", "--db", "x.db"},
        {"user", "list", "--db", "x.db", "--cluster", "nats://127.0.0.1:4222"},
        {"user", "list", "--db", "x.db", "--cluster-creds", "x.creds"},
        {"user", "import", "--cluster", "nats://127.0.0.1:4222"},
        {"user", "import", "--db", "x.db"},
        {"user", "remove", "x", "--cluster", "nats://user:pw@127.0.0.1:4222"},
        {"--front"},
        {"--front", "--redirect", "kwConnectSvr@127.0.0.1:7782", "--cluster",
         "nats://127.0.0.1:4222"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        std::string output;
        const int code = run(args, "", output);
        EXPECT_NE(code, 0);
        EXPECT_FALSE(output.empty()); // a message says why
    }
}

TEST(KwServerProgram, UserCommands) {
    TempDir dir;
    const std::string db = dir.file("accounts.db");
    struct Step {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string output; // expected in the output
    };
    const std::string longName(256, 'x');
    const Step steps[] = {
        {{"user", "add", "alice", "--db", db}, "first-secret\n", 0, "added user alice"},
        {{"user", "add", "bob", "--db", db}, "second-secret", 0, "added user bob"}, // no line end
        {{"user", "add", "alice", "--db", db}, "other\n", 1, "already exists"},
        {{"user", "add", "carol", "--db", db}, "\n", 1, "empty password"},
        {{"user", "add", "carol", "--db", db}, "", 1, "empty password"},
        {{"user", "add", longName, "--db", db}, "pw\n", 2, "255"},
        {{"user", "add", std::string(255, 'y'), "--db", db}, "pw\n", 0, "added user"},
        {{"user", "remove", "nobody", "--db", db}, "", 1, "no user nobody"},
        {{"user", "remove", std::string(255, 'y'), "--db", db}, "", 0, "removed user"},
        {{"user", "list", "--db", db}, "", 0, "alice\nbob\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args[1] + " " + step.args[2].substr(0, 20));
        std::string output;
        EXPECT_EQ(run(step.args, step.input, output), step.code) << output;
        EXPECT_NE(output.find(step.output), std::string::npos) << output;
        EXPECT_EQ(output.find("secret"), std::string::npos) << "a password was printed";
    }
    std::string list;
    ASSERT_EQ(run({"user", "list", "--db", db}, "", list), 0);
    EXPECT_EQ(list, "alice\nbob\n"); // names only
    const std::string file = readFile(db);
    EXPECT_EQ(file.find("first-secret"), std::string::npos);
    EXPECT_EQ(file.find("second-secret"), std::string::npos);
}

// The account that `user add` wrote is the one the server checks.
TEST(KwServerProgram, UserAddedFromStandardInputLogsIn) {
    TempDir dir;
    const std::string db = dir.file("accounts.db");
    ASSERT_NO_FATAL_FAILURE(addUser(db, "erin", "erin's pass phrase"));
    KwServerProcess server({"--db", db});
    UdpSocket socket;
    RawSession session(socket, server.port());
    ASSERT_TRUE(session.handshake());
    auto login = session.login("erin", "erin's pass phrase");
    ASSERT_TRUE(login.result);
    EXPECT_EQ(login.result->code, 0);
    EXPECT_TRUE(login.serverVerified);
    EXPECT_TRUE(server.waitForLog("login erin (account)"));
}

} // namespace
} // namespace kw::test
