// kwserver as a program: command line, account commands, signals, key persistence.
#include "server_fixture.h"

#include <csignal>
#include <cstring>

#include <sys/stat.h>
#include <sys/wait.h>

namespace kw::test {
namespace {

// Each signal gets a fresh process, since the first one ends it. The exit has to come within five
// seconds, with a login already made.
TEST(KwServerProgram, StopsCleanlyOnSigtermAndSigint) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        ServerProgram server({"--listen", "127.0.0.1:0"});
        ASSERT_GT(server.port, 0);
        UdpSocket socket;
        loggedIn(socket, server.port, "alice"); // a live session does not hold it up
        const int status = server.signalAndWait(sig, std::chrono::seconds(5));
        // A process killed by the signal's default action would not satisfy WIFEXITED, so this
        // shows that the signal was handled and the program returned by itself.
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(exitCode(status), 0);
        EXPECT_NE(server.log().find("kwserver: stopping\n"), std::string::npos) << server.log();
    }
}

// Sends one datagram for each of two drop counters, then reads the counts twice: from the running
// server after SIGUSR1 and again from what it logs while stopping.
TEST(KwServerProgram, DropCountersAreLoggedOnSigusr1AndAtExit) {
    ServerProgram server({"--listen", "127.0.0.1:0", "--always-cookie"});
    ASSERT_GT(server.port, 0);
    UdpSocket socket;
    socket.sendTo(server.port, Bytes{0xff, 0xff});
    // This must count as oversized only: if it were counted as malformed too, that counter would
    // read 2 and the search for "malformed=1" would fail.
    socket.sendTo(server.port, Bytes(2000, 0x04));
    sendMarker(socket, server.port, kMarker); // the garbage has been handled after this
    ASSERT_TRUE(answersBeforeMarker(socket, kMarker));
    server.signal(SIGUSR1);
    EXPECT_TRUE(waitFor([&] { return server.log().find("malformed=1") != std::string::npos; },
                        std::chrono::seconds(5)))
        << server.log();
    EXPECT_NE(server.log().find("oversized=1"), std::string::npos);
    const int status = server.signalAndWait(SIGTERM, std::chrono::seconds(5));
    EXPECT_EQ(exitCode(status), 0);
    const std::string log = server.log();
    // Searching from "stopping" onwards skips the counters that SIGUSR1 logged earlier. If
    // "stopping" is missing, the inner find gives npos and the outer one then fails as well.
    EXPECT_NE(log.find("malformed=1", log.find("stopping")), std::string::npos) << log;
}

TEST(KwServerProgram, StaticKeyPersistsOnlyWithADatabase) {
    TempDir dir;
    const std::string db = dir.file("server.db");
    std::string withDb1, withDb2, without1, without2;
    {
        // The block destroys this server before the next one starts on the same path, so the
        // second fingerprint depends on what the first left in the database.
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
    // The length check keeps the next comparison from passing on two empty strings.
    EXPECT_EQ(withDb1.size(), 64u);
    EXPECT_EQ(withDb1, withDb2);
    EXPECT_NE(without1, without2);
    struct stat st {};
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    // st_mode also holds the file type; the mask leaves the permission bits, which must be read
    // and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KwServerProgram, RefusesBadCommandLines) {
    // Each row is the whole argument list of one run and must not be empty, because the trace
    // below reads its first element.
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
        const int code = runKwserver(args, "", output);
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
    // The steps share one database and run in order: the second alice needs the first, and the
    // 255-letter name is added before it is removed, so the final list holds just alice and bob.
    // Here 1 is a refused account operation and 2 a name over the limit of 255 bytes.
    const Step steps[] = {
        {{"user", "add", "alice", "--db", db}, "first-secret\n", 0, "added user alice"},
        {{"user", "add", "bob", "--db", db}, "second-secret", 0, "added user bob"}, // no line end
        {{"user", "add", "alice", "--db", db},
         "other\n",
         1,
         "user alice already exists; to set a new password run: kwserver user passwd alice "
         "--db " +
             db + "\n"},
        {{"user", "add", "carol", "--db", db}, "\n", 1, "empty password"},
        {{"user", "add", "carol", "--db", db}, "", 1, "empty password"},
        {{"user", "add", longName, "--db", db}, "pw\n", 2, "255"},
        {{"user", "add", std::string(255, 'y'), "--db", db}, "pw\n", 0, "added user"},
        {{"user", "remove", "nobody", "--db", db}, "", 1, "no user nobody"},
        {{"user", "remove", std::string(255, 'y'), "--db", db}, "", 0, "removed user"},
        {{"user", "list", "--db", db}, "", 0, "alice\nbob\n"},
    };
    for (const auto& step : steps) {
        // Every step needs at least three arguments. The cut to 20 characters keeps the long names
        // out of the trace.
        SCOPED_TRACE(step.args[1] + " " + step.args[2].substr(0, 20));
        std::string output;
        EXPECT_EQ(runKwserver(step.args, step.input, output), step.code) << output;
        EXPECT_NE(output.find(step.output), std::string::npos) << output;
        // Both stored passwords contain "secret", so one search covers them, also in the steps
        // that fail.
        EXPECT_EQ(output.find("secret"), std::string::npos) << "a password was printed";
    }
    std::string list;
    ASSERT_EQ(runKwserver({"user", "list", "--db", db}, "", list), 0);
    // The step above would accept extra text around the names; this compares the whole output.
    EXPECT_EQ(list, "alice\nbob\n"); // names only
    const std::string file = readFile(db);
    EXPECT_EQ(file.find("first-secret"), std::string::npos);
    EXPECT_EQ(file.find("second-secret"), std::string::npos);
}

// The account that `user add` wrote is the one the server checks.
TEST(KwServerProgram, UserAddedFromStandardInputLogsIn) {
    TempDir dir;
    const std::string db = dir.file("accounts.db");
    // A fatal failure inside the helper only leaves the helper, so the macro is what stops the
    // test here.
    ASSERT_NO_FATAL_FAILURE(addUser(db, "erin", "erin's pass phrase"));
    KwServerProcess server({"--db", db});
    UdpSocket socket;
    // The session is driven by hand, handshake first and then login, so that the login result
    // itself can be examined.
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
