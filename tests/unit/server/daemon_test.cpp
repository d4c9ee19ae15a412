// kwserver run as a daemon: its configuration file, SIGHUP, --version, usage errors, the log
// line format, `user passwd`, account commands on a missing file, the control socket.
#include "server_fixture.h"

#include "server/turn.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/stat.h>

namespace kw::test {
namespace {

using proto::MessageType;

void writeFile(const std::string& path, const std::string& text) {
    // Written aside and renamed, as an editor saves: the server never reads half a file.
    std::ofstream(path + ".new") << text;
    // The stream above is a temporary, so it is flushed and closed at the end of its statement and
    // the renamed file is complete. Both names are in the same directory, which lets the rename
    // replace the old file in one step.
    std::filesystem::rename(path + ".new", path);
}

// Logs in over a new socket and session and returns the result code. The tests below meet 0 for
// success, 5 for an object name that is not served, 8 for a refused anonymous user and 9 for a
// wrong password or unknown account. An empty password makes the login anonymous. No answer gives
// nullopt, which equals none of these codes, so a silent server cannot pass for a refusal.
std::optional<unsigned> loginCode(int port, const std::string& user, const std::string& password,
                                  const std::string& object = "kwConnectSvr") {
    UdpSocket socket;
    RawSession session(socket, port);
    if (!session.handshake()) return std::nullopt;
    auto login = session.login(user, password, object);
    if (!login.result) return std::nullopt;
    return login.result->code;
}

TEST(KwServerDaemon, VersionAndHelpExitZero) {
    std::string output;
    EXPECT_EQ(runKwserver({"--version"}, "", output), 0);
    // KW_VERSION is pasted between two literals, so it must be a string literal itself. The
    // comparison is exact: extra output fails it.
    EXPECT_EQ(output, "kwserver " KW_VERSION "\n");
    const std::pair<std::vector<std::string>, std::string> helps[] = {
        {{"--help"}, "Usage: kwserver [OPTIONS] [SUBCOMMAND]"},
        {{"user", "passwd", "--help"}, "Usage: kwserver user passwd [OPTIONS] NAME"},
        {{"status", "--help"}, "Usage: kwserver status [OPTIONS]"},
    };
    for (const auto& [args, usage] : helps) {
        SCOPED_TRACE(usage);
        EXPECT_EQ(runKwserver(args, "", output), 0) << output;
        EXPECT_NE(output.find(usage), std::string::npos) << output;
    }
}

// Bad arguments must end the program with code 2. Failures met later, such as a secret file that
// cannot be opened, give 1 in the tests below, so scripts can tell the two apart.
TEST(KwServerDaemon, UsageErrorsExitTwoWithTheProgramsPrefix) {
    const std::vector<std::vector<std::string>> cases = {
        {"--unknown-option"},
        {"--listen"}, // no value
        {"--listen", "a:1", "--listen", "b:2"},
        {"--listen", "nonsense"},
        {"--name", ""},
        {"--log-level", "loud"},
        {"--metrics", "nowhere"},
        {"--listen-stream", "nowhere"},
        {"--listen-stream", "127.0.0.1:0", "--tls-cert", "c.pem"}, // no key
        {"--tls-cert", "c.pem", "--tls-key", "k.pem"},             // no stream to put TLS on
        {"--config", "/nonexistent/kwserver.conf"},
        {"stray-positional"},
        {"user"},
        {"user", "add"},
        {"user", "add", "x"},    // no --db
        {"user", "passwd", "x"}, // no --db
        {"user", "frobnicate", "--db", "x.db"},
        {"status", "--bogus"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        std::string output;
        EXPECT_EQ(runKwserver(args, "", output), 2) << output;
        // The prefix must come first, with no time or level before it, unlike the lines of the
        // running server's log.
        EXPECT_TRUE(output.starts_with("kwserver: ")) << output;
    }
}

TEST(KwServerDaemon, BadConfigLinesNameTheFileAndLine) {
    struct Case {
        const char* text;
        int line;
        const char* why;
    };
    const Case cases[] = {
        {"listen = 127.0.0.1:0\nnonsense\n", 2, "expected key = value"},
        {"= 5\n", 1, "expected key = value"},
        {"# accounts\n\nfrobnicate = 1\n", 3, "unknown key frobnicate"},
        {"config = /etc/other.conf\n", 1, "unknown key config"},
        {"listen = 127.0.0.1:0\nlisten = 127.0.0.1:1\n", 2, "listen is set already on line 1"},
        {"no-anonymous = maybe\n", 1, "no-anonymous takes true or false"},
        {"db =\n", 1, "db has no value"},
        {"name = a\nlisten = nowhere\n", 2, "listen nowhere: expected HOST:PORT"},
        {"redirect = noat\n", 1, "redirect noat: expected NAME@HOST:PORT"},
        {"log-level = loud\n", 1, "log-level"},
        {"listen-stream = 127.0.0.1:0\ntls-key = /k.pem\n", 2, "TLS needs both"},
    };
    TempDir dir;
    const std::string file = dir.file("kwserver.conf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(file, c.text);
        std::string output;
        EXPECT_EQ(runKwserver({"--config", file}, "", output), 2) << output;
        EXPECT_TRUE(output.starts_with("kwserver: " + file + ":" + std::to_string(c.line) + ": "))
            << output;
        EXPECT_NE(output.find(c.why), std::string::npos) << output;
    }
}

// Repeated name lines add up to a list, where a repeated listen is an error, and the quotes keep a
// name with a space whole. Port 0 lets the system choose, so the test uses the port the server
// reports.
TEST(KwServerDaemon, RunsFromItsConfigFileAndOptionsWin) {
    TempDir dir;
    const std::string file = dir.file("kwserver.conf");
    writeFile(file,
              "# a server for the tests\n"
              "listen = 127.0.0.1:0\n"
              "name = north\n"
              "name = \"south pole\"\n"
              "no-anonymous = true\n");
    {
        ServerProgram server({"--config", file});
        ASSERT_GT(server.port, 0) << server.log();
        EXPECT_TRUE(server.waitForLog("objects north, south pole, anonymous users refused"))
            << server.log();
        EXPECT_EQ(loginCode(server.port, "alice", "", "south pole"), 8u); // refused anonymous
        // This login is anonymous too, yet the answer is 5 and not 8: the object name is judged
        // before the rule on anonymous users. It also shows that configured names replace the
        // default one.
        EXPECT_EQ(loginCode(server.port, "alice", "", "kwConnectSvr"), 5u);
    }
    {
        // The command line's names replace the file's; the file's other settings stay.
        ServerProgram server({"--config", file, "--name", "east"});
        ASSERT_GT(server.port, 0) << server.log();
        EXPECT_TRUE(server.waitForLog("objects east, anonymous users refused")) << server.log();
        EXPECT_EQ(loginCode(server.port, "alice", "", "north"), 5u);
        EXPECT_EQ(loginCode(server.port, "alice", "", "east"), 8u);
    }
}

// Empty both when no Intro arrives and when it does not decode, so one assertion in the caller
// covers both.
std::optional<proto::Intro> introFor(RawSession& s) {
    auto payload = s.receiveType(MessageType::Intro);
    proto::Intro intro;
    if (!payload || !proto::decode(*payload, intro)) return std::nullopt;
    return intro;
}

// Reloads one running server twice. The first reload swaps the database and the TURN secret and
// asks for another address; the second raises the log level. Before each signal the log's length
// is kept in mark, so that waits and searches see just what came after it and cannot match a line
// from startup or the earlier reload.
TEST(KwServerDaemon, SighupReloadsAccountsTurnSecretAndLogLevelAndNamesTheRest) {
    TempDir dir;
    const std::string file = dir.file("kwserver.conf"), db = dir.file("accounts.db"),
                      secret = dir.file("turn-secret"), control = dir.file("control");
    writeFile(secret, "first-turn-secret\n");
    // A fatal assertion inside a helper returns from that helper alone; this wrapper makes the
    // test stop here as well.
    ASSERT_NO_FATAL_FAILURE(addUser(db, "olive", "olive's old phrase"));
    // Shared by all three versions of the file, so that listen and log-level are the only settings
    // that differ between them.
    const std::string settings = "db = " + db + "\nturn-secret-file = " + secret +
                                 "\ncontrol = " + control + "\n";
    writeFile(file, "listen = 127.0.0.1:0\n" + settings);
    ServerProgram server({"--config", file});
    ASSERT_GT(server.port, 0) << server.log();
    // The baseline for the check after the reload: the same login must turn from 9 to 0, which
    // proves that the new database is in use.
    ASSERT_EQ(loginCode(server.port, "newbie", "newbie's phrase"), 9u); // no such account yet

    // A database made aside and moved into place: only a reopened handle sees it.
    const std::string fresh = dir.file("fresh.db");
    ASSERT_NO_FATAL_FAILURE(addUser(fresh, "newbie", "newbie's phrase"));
    std::filesystem::rename(fresh, db);
    writeFile(secret, "second-turn-secret\n");
    writeFile(file, "listen = 127.0.0.1:1\n" + settings);
    std::size_t mark = server.log().size();
    server.signal(SIGHUP);
    ASSERT_TRUE(server.waitForLog("reloaded: ", mark)) << server.log();
    const std::string afterFirst = server.log().substr(mark);
    EXPECT_NE(afterFirst.find("accounts from " + db), std::string::npos) << afterFirst;
    EXPECT_NE(afterFirst.find("TURN secret from " + secret), std::string::npos) << afterFirst;
    EXPECT_NE(afterFirst.find("warning kwserver: listen changed from 127.0.0.1:0 to 127.0.0.1:1: "
                              "restart to change"),
              std::string::npos)
        << afterFirst;
    // The reload message names the secret's file, so this makes sure that neither the old nor the
    // new content is logged along with it.
    for (const char* text : {"first-turn-secret", "second-turn-secret"})
        EXPECT_EQ(afterFirst.find(text), std::string::npos) << "the secret was logged";
    EXPECT_TRUE(server.alive());

    // Still on its first address, with the new accounts and the new TURN secret.
    EXPECT_EQ(loginCode(server.port, "newbie", "newbie's phrase"), 0u);
    EXPECT_EQ(loginCode(server.port, "olive", "olive's old phrase"), 9u); // gone with the old file
    {
        UdpSocket sa, sb;
        auto carol = loggedIn(sa, server.port, "carol");
        auto dave = loggedIn(sb, server.port, "dave");
        ASSERT_TRUE(carol && dave);
        carol->send(proto::encode(proto::Connect{"dave", true}));
        auto intro = introFor(*carol);
        ASSERT_TRUE(intro);
        // The password is computed again from the user name in the Intro itself, so the check
        // needs no knowledge of the expiry time inside that name. A server still on the first
        // secret would give another value.
        EXPECT_EQ(intro->turnPass, server::hmacSha1Base64("second-turn-secret", intro->turnUser));
    }

    // The log level: at warning, logins are no longer logged but what waits for a restart is.
    writeFile(file, "listen = 127.0.0.1:1\nlog-level = warning\n" + settings);
    mark = server.log().size();
    server.signal(SIGHUP);
    // The reloaded line is silenced at this level, so the restart warning is the sign that the
    // reload took place.
    ASSERT_TRUE(server.waitForLog("restart to change", mark)) << server.log();
    EXPECT_EQ(loginCode(server.port, "erin", ""), 0u); // logged, if at all, before its answer
    const std::string afterSecond = server.log().substr(mark);
    EXPECT_EQ(afterSecond.find("login erin"), std::string::npos) << afterSecond;
    EXPECT_EQ(afterSecond.find("reloaded"), std::string::npos) << afterSecond;
    EXPECT_EQ(server.stop(), 0);
}

// The second line lacks its equals sign while the first is valid. The whole file must be refused,
// with the reason logged and the server still running.
TEST(KwServerDaemon, SighupWithABrokenFileKeepsEverySetting) {
    TempDir dir;
    const std::string file = dir.file("kwserver.conf");
    writeFile(file, "listen = 127.0.0.1:0\nname = north\n");
    ServerProgram server({"--config", file});
    ASSERT_GT(server.port, 0) << server.log();
    writeFile(file, "listen = 127.0.0.1:0\nname north\n");
    const std::size_t mark = server.log().size();
    server.signal(SIGHUP);
    ASSERT_TRUE(server.waitForLog("every setting stays as it was", mark)) << server.log();
    EXPECT_NE(server.log().find("reload refused: " + file + ":2: expected key = value", mark),
              std::string::npos)
        << server.log();
    EXPECT_TRUE(server.alive());
    // Had the reload dropped the configured name, this login would get 5 instead of 0.
    EXPECT_EQ(loginCode(server.port, "alice", "", "north"), 0u);
}

// Every line: ISO 8601 UTC time with milliseconds, the level, the program, the sentence.
bool wellFormed(const std::string& log, std::string& bad) {
    static const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )"
                                 R"((error|warning|info|debug) kwserver: \S.*)");
    std::istringstream lines(log);
    for (std::string text; std::getline(lines, text);) {
        // regex_match must cover the whole line, so an empty line, an unknown level or a message
        // broken over two lines fails. bad receives the first such line and is left alone on
        // success; an empty log passes.
        if (!std::regex_match(text, line)) {
            bad = text;
            return false;
        }
    }
    return true;
}

TEST(KwServerDaemon, LogLinesCarryTimeLevelAndCodeNames) {
    TempDir dir;
    const std::string db = dir.file("accounts.db");
    ASSERT_NO_FATAL_FAILURE(addUser(db, "bob", "bob's phrase"));
    std::string log;
    {
        KwServerProcess server({"--db", db});
        EXPECT_EQ(loginCode(server.port(), "bob", "not bob's phrase"), 9u);
        EXPECT_EQ(loginCode(server.port(), "bob", "bob's phrase"), 0u);
        EXPECT_EQ(loginCode(server.port(), "bob", "", "elsewhere"), 5u);
        EXPECT_TRUE(server.waitForLog("info kwserver: login bob (account) from 127.0.0.1:"));
        EXPECT_TRUE(server.waitForLog(": code 9 BadPass: wrong password\n"));
        EXPECT_TRUE(server.waitForLog(": code 0 Success\n"));
        EXPECT_TRUE(
            server.waitForLog(": code 5 BadObject: this server does not serve that object name\n"));
        // Stopped before the log is copied, so that the format check also covers what is written
        // during shutdown.
        EXPECT_EQ(server.stop(), 0);
        log = server.log();
    }
    std::string bad;
    EXPECT_TRUE(wellFormed(log, bad)) << bad;
    // One search covers both passwords, since the wrong one, "not bob's phrase", contains the
    // right one.
    EXPECT_EQ(log.find("bob's phrase"), std::string::npos);

    // A failure at startup, after the arguments were accepted: exit code 1 and a message in the
    // full log format, not the bare prefix of a usage error.
    std::string output;
    EXPECT_EQ(runKwserver({"--listen", "127.0.0.1:0", "--turn-secret-file", dir.file("none")}, "",
                          output),
              1);
    EXPECT_TRUE(wellFormed(output, bad)) << bad;
    EXPECT_NE(output.find(" error kwserver: cannot open the TURN secret file " + dir.file("none") +
                          ": No such file or directory\n"),
              std::string::npos)
        << output;
}

TEST(KwServerDaemon, UserPasswdChangesThePasswordOfAnExistingAccount) {
    TempDir dir;
    const std::string db = dir.file("accounts.db");
    ASSERT_NO_FATAL_FAILURE(addUser(db, "alice", "first phrase"));
    struct Step {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string output;
    };
    // The steps run in order on one database. The two refused changes come first, and the password
    // is passed as the command's input.
    const Step steps[] = {
        {{"user", "passwd", "nobody", "--db", db}, "whatever\n", 1, "no user nobody"},
        {{"user", "passwd", "alice", "--db", db}, "\n", 1, "empty password"},
        {{"user", "passwd", "alice", "--db", db},
         "second phrase\n",
         0,
         "changed the password of user alice"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args[2] + " " + step.input);
        std::string output;
        EXPECT_EQ(runKwserver(step.args, step.input, output), step.code) << output;
        EXPECT_NE(output.find(step.output), std::string::npos) << output;
        // This works because the expected messages say "password" and never "phrase", the word
        // shared by alice's old and new passwords.
        EXPECT_EQ(output.find("phrase"), std::string::npos) << "a password was printed";
    }
    // Started after the commands have finished, so the logins test what was really stored in the
    // file.
    KwServerProcess server({"--db", db});
    EXPECT_EQ(loginCode(server.port(), "alice", "first phrase"), 9u);
    EXPECT_EQ(loginCode(server.port(), "alice", "second phrase"), 0u);
    // The password is the one given in the first step: had that step made an account, this login
    // would return 0.
    EXPECT_EQ(loginCode(server.port(), "nobody", "whatever"), 9u); // passwd made no account
}

TEST(KwServerDaemon, AccountCommandsOnAMissingFileCreateNothing) {
    TempDir dir;
    const std::string typo = dir.file("typo.db");
    const std::vector<std::vector<std::string>> cases = {
        {"user", "list", "--db", typo},
        {"user", "remove", "alice", "--db", typo},
        {"user", "passwd", "alice", "--db", typo},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[1]);
        std::string output;
        // The input gives passwd a password to read, so the missing file is the reason it fails.
        EXPECT_EQ(runKwserver(args, "phrase\n", output), 1) << output;
        EXPECT_NE(output.find("kwserver: cannot open the database " + typo +
                              ": No such file or directory"),
                  std::string::npos)
            << output;
        // Checked after each command, so a file created by one of them is reported under that
        // command's trace.
        EXPECT_FALSE(std::filesystem::exists(typo));
    }
    // A file that is there but holds no accounts is named as such, and left as it was.
    const std::string other = dir.file("other.db");
    writeFile(other, "");
    std::string output;
    EXPECT_EQ(runKwserver({"user", "list", "--db", other}, "", output), 1) << output;
    EXPECT_NE(output.find("is not a kwserver account database"), std::string::npos) << output;
    // Still zero bytes: the refused command wrote no header or tables into a file that is not its
    // own.
    EXPECT_EQ(std::filesystem::file_size(other), 0u);
}

// Follows one socket path through its life: created by the first server, refused to a rival while
// that server answers, left behind when it is killed, taken over by the second server and removed
// when that one stops.
TEST(KwServerDaemon, ControlSocketIsPrivateAndAStaleOneIsReplaced) {
    TempDir dir;
    const std::string control = dir.file("control");
    {
        ServerProgram first({"--listen", "127.0.0.1:0", "--control", control});
        ASSERT_GT(first.port, 0) << first.log();
        struct stat st {};
        // lstat does not follow a symbolic link, so this examines the entry at the path itself.
        ASSERT_EQ(::lstat(control.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The mask drops the file type bits. 0600 leaves reading and writing to the owner and
        // nothing to group or others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A second server on the same socket is refused while the first one answers.
        std::string output;
        EXPECT_EQ(runKwserver({"--listen", "127.0.0.1:0", "--control", control}, "", output), 1);
        EXPECT_NE(output.find("another server answers on the control socket"), std::string::npos)
            << output;
        // first is killed (SIGKILL) here: its socket file stays behind.
    }
    ASSERT_TRUE(std::filesystem::exists(control));
    // Debug level is needed here because the line awaited below, about the status request, is
    // logged at that level.
    ServerProgram second({"--listen", "127.0.0.1:0", "--control", control, "--log-level", "debug"});
    ASSERT_GT(second.port, 0) << second.log();
    std::string output;
    EXPECT_EQ(runKwserver({"status", "--control", control}, "", output), 0) << output;
    EXPECT_NE(output.find("sessions: 0"), std::string::npos) << output;
    EXPECT_TRUE(second.waitForLog("debug kwserver: status asked on the control socket"))
        << second.log();
    EXPECT_EQ(second.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(control)); // a clean stop removes it
    // With the socket gone, status must fail with code 1, as a runtime failure and not a usage
    // error.
    EXPECT_EQ(runKwserver({"status", "--control", control}, "", output), 1);
    EXPECT_NE(output.find("kwserver: status: cannot reach the server"), std::string::npos)
        << output;
}

} // namespace
} // namespace kw::test
