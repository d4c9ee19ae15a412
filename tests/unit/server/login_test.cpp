// The login exchange against a real kwserver: codes, SCRAM with the server's signature, the
// mock exchange for unknown users, repeats, redirects.
#include "server_fixture.h"

#include "proto/scram.h"
#include "server/accounts.h"

#include <map>
#include <regex>

namespace kw::test {
namespace {

struct Account {
    std::string user, password;
};

struct LoginCase {
    std::string name;
    std::vector<std::string> serverArgs;
    std::vector<Account> accounts; // non-empty: the server gets a database with these
    std::string object, user, password;
    int code;
    bool challenged; // a SCRAM challenge came before the result
    bool verified;   // the server proved it holds the verifier
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class LoginCodes : public ::testing::TestWithParam<LoginCase> {};

// The reason a refused node is told (LoginRefused), by case. An unknown account with a password
// gets the words of a wrong password, as it gets its exchange.
std::string expectedReason(const std::string& name) {
    static const std::map<std::string, std::string> reasons{
        {"AccountWrongPassword", "wrong password, or no such account"},
        {"AccountPasswordCaseMatters", "wrong password, or no such account"},
        {"UnknownUserWithPassword", "wrong password, or no such account"},
        {"UnknownUserWithPasswordNoDatabase", "wrong password, or no such account"},
        {"AccountUserWithoutPassword", "that name has an account; log in with its password"},
        {"NoAnonymousEmptyPassword",
         "anonymous logins are not allowed here; log in with an account and its password"},
        {"NoAnonymousAccountUserEmptyPassword",
         "anonymous logins are not allowed here; log in with an account and its password"},
    };
    auto it = reasons.find(name);
    return it != reasons.end() ? it->second : "this server does not serve that object name";
}

TEST_P(LoginCodes, Answer) {
    const LoginCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = c.serverArgs;
    if (!c.accounts.empty()) {
        const std::string db = dir.file("accounts.db");
        for (const auto& a : c.accounts) ASSERT_NO_FATAL_FAILURE(addUser(db, a.user, a.password));
        args.insert(args.end(), {"--db", db});
    }
    KwServerProcess server(args);
    UdpSocket socket;
    RawSession session(socket, server.port());
    ASSERT_TRUE(session.handshake());
    auto login = session.login(c.user, c.password, c.object, {"10.1.2.3:4000"});
    ASSERT_TRUE(login.result) << "no answer";
    EXPECT_EQ(login.result->code, c.code);
    EXPECT_EQ(login.challenge.has_value(), c.challenged);
    EXPECT_EQ(login.serverVerified, c.verified);
    EXPECT_EQ(login.result->observedEndpoint, socket.localText());
    EXPECT_TRUE(login.result->redirectName.empty());
    EXPECT_TRUE(login.result->redirectAddr.empty());
    if (c.code != 0) {
        EXPECT_TRUE(login.result->scramServerFinal.empty());
        ASSERT_TRUE(login.refused) << "no reason before the refusal";
        EXPECT_EQ(login.refused->code, c.code);
        EXPECT_EQ(login.refused->reason, expectedReason(c.name));
    } else {
        EXPECT_FALSE(login.refused);
    }

    const std::string logLine = "login " + c.user;
    EXPECT_TRUE(server.waitForLog(logLine + " ("));
    EXPECT_TRUE(server.waitForLog("code " + std::to_string(c.code)));
    if (!c.password.empty()) {
        EXPECT_EQ(server.log().find(c.password), std::string::npos);
    }
}

const Account kBob{"bob", "bob-Pa55word"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, LoginCodes,
    ::testing::Values(
        LoginCase{"Anonymous", {}, {}, "kwConnectSvr", "alice", "", 0, false, false},
        LoginCase{"AccountRightPassword", {}, {kBob}, "kwConnectSvr", "bob", kBob.password, 0, true, true},
        LoginCase{"AccountWrongPassword", {}, {kBob}, "kwConnectSvr", "bob", "guess", 9, true, false},
        LoginCase{"AccountPasswordCaseMatters", {}, {kBob}, "kwConnectSvr", "bob", "BOB-pa55word", 9, true, false},
        LoginCase{"UnknownUserWithPassword", {}, {kBob}, "kwConnectSvr", "carol", "guess", 9, true, false},
        LoginCase{"UnknownUserWithPasswordNoDatabase", {}, {}, "kwConnectSvr", "carol", "guess", 9, true, false},
        LoginCase{"AccountUserWithoutPassword", {}, {kBob}, "kwConnectSvr", "bob", "", 9, false, false},
        LoginCase{"NoAnonymousEmptyPassword", {"--no-anonymous"}, {}, "kwConnectSvr", "alice", "", 8, false, false},
        LoginCase{"NoAnonymousAccountUserEmptyPassword", {"--no-anonymous"}, {kBob}, "kwConnectSvr", "bob", "", 8, false, false},
        LoginCase{"NoAnonymousAccountRightPassword", {"--no-anonymous"}, {kBob}, "kwConnectSvr", "bob", kBob.password, 0, true, true},
        LoginCase{"WrongObjectName", {}, {}, "kwTunnelSvr0", "alice", "", 5, false, false},
        LoginCase{"WrongObjectNameBeforeAccountCheck", {}, {kBob}, "nope", "bob", kBob.password, 5, false, false},
        LoginCase{"ObjectNameIsCaseSensitive", {}, {}, "kwconnectsvr", "alice", "", 5, false, false},
        LoginCase{"GivenNameServed", {"--name", "kwTunnelSvr0"}, {}, "kwTunnelSvr0", "alice", "", 0, false, false},
        LoginCase{"GivenNameReplacesDefault", {"--name", "kwTunnelSvr0"}, {}, "kwConnectSvr", "alice", "", 5, false, false},
        LoginCase{"SecondOfTwoNames", {"--name", "one", "--name", "two"}, {}, "two", "alice", "", 0, false, false},
        LoginCase{"NameWithScramSpecials", {}, {{"a=b,c", "pw=,x"}}, "kwConnectSvr", "a=b,c", "pw=,x", 0, true, true}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// A user name is the client's text: it cannot forge a log line.
TEST(KwServerLogin, UserNameCannotForgeLogLines) {
    KwServerProcess server;
    UdpSocket socket;
    RawSession session(socket, server.port());
    ASSERT_TRUE(session.handshake());
    auto login = session.login("eve\nkwserver: login root (account)", "");
    ASSERT_TRUE(login.result);
    EXPECT_EQ(login.result->code, 0);
    EXPECT_TRUE(server.waitForLog("login eve\\x0akwserver: login root"));
    EXPECT_EQ(server.log().find("\nkwserver: login root"), std::string::npos);
}

// A prober learns nothing from the answers: an unknown user's exchange looks like a real one,
// with a salt that stays the same from one attempt to the next.
TEST(KwServerLogin, UnknownUserLooksLikeWrongPassword) {
    TempDir dir;
    const std::string db = dir.file("accounts.db");
    ASSERT_NO_FATAL_FAILURE(addUser(db, kBob.user, kBob.password));
    KwServerProcess server({"--db", db});
    UdpSocket socket; // one source, so the observed endpoint is the same in every answer
    auto attempt = [&](const std::string& user) {
        RawSession session(socket, server.port());
        EXPECT_TRUE(session.handshake());
        return session.login(user, "guess");
    };
    const auto wrong = attempt("bob");
    const auto unknown1 = attempt("carol");
    const auto unknown2 = attempt("carol");
    const auto wrongAgain = attempt("bob");
    for (const auto* l : {&wrong, &unknown1, &unknown2, &wrongAgain}) {
        ASSERT_TRUE(l->challenge && l->result);
        EXPECT_EQ(l->result->code, 9);
    }
    const std::regex shape("r=[!-+--~]{48,},s=([A-Za-z0-9+/=]{24}),i=" +
                           std::to_string(server::kDefaultIterations));
    std::smatch m1, m2, m3, m4;
    ASSERT_TRUE(std::regex_match(wrong.challenge->scramServerFirst, m1, shape));
    ASSERT_TRUE(std::regex_match(unknown1.challenge->scramServerFirst, m2, shape));
    ASSERT_TRUE(std::regex_match(unknown2.challenge->scramServerFirst, m3, shape));
    ASSERT_TRUE(std::regex_match(wrongAgain.challenge->scramServerFirst, m4, shape));
    EXPECT_EQ(m2[1], m3[1]) << "the mock salt changes between attempts";
    EXPECT_EQ(m1[1], m4[1]);
    EXPECT_NE(m1[1], m2[1]);
    EXPECT_EQ(proto::encode(*wrong.result), proto::encode(*unknown1.result));
    ASSERT_TRUE(wrong.refused && unknown1.refused);
    EXPECT_EQ(proto::encode(*wrong.refused), proto::encode(*unknown1.refused));
    // Only the server's own log tells the two apart, as sshd's "Invalid user" does.
    EXPECT_TRUE(server.waitForLog("login carol (account) from " + socket.localText() +
                                  ": code 9 BadPass: unknown account\n"));
    EXPECT_TRUE(server.waitForLog("login bob (account) from " + socket.localText() +
                                  ": code 9 BadPass: wrong password\n"));
}

// Lost answers: the node repeats its message and gets the same answer again.
TEST(KwServerLogin, RepeatedMessagesGetTheSameAnswer) {
    TempDir dir;
    const std::string db = dir.file("accounts.db");
    ASSERT_NO_FATAL_FAILURE(addUser(db, kBob.user, kBob.password));
    KwServerProcess server({"--db", db});
    UdpSocket socket;
    RawSession session(socket, server.port());
    ASSERT_TRUE(session.handshake());
    auto login = session.login(kBob.user, kBob.password);
    ASSERT_TRUE(login.result && login.challenge);
    ASSERT_EQ(login.result->code, 0);

    session.send(session.lastLoginStart());
    auto challenge = session.receive();
    ASSERT_TRUE(challenge);
    EXPECT_EQ(*challenge, proto::encode(*login.challenge));
    session.send(session.lastLoginProof());
    auto result = session.receive();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, proto::encode(*login.result));

    // A different login on the same session is not an answerable repeat.
    session.send(proto::encode(proto::LoginStart{"kwConnectSvr", true, "", "mallory", {}}));
    session.send(proto::encode(proto::LoginProof{"c=x,r=y,p=AAAA"}));
    session.send(proto::encodeEmpty(proto::MessageType::Keepalive));
    auto next = session.receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(proto::messageType(*next), proto::MessageType::KeepaliveAck);

    // A refused login repeats its refusal too.
    RawSession refused(socket, server.port());
    ASSERT_TRUE(refused.handshake());
    auto bad = refused.login("nobody", "", "wrongObject");
    ASSERT_TRUE(bad.result);
    EXPECT_EQ(bad.result->code, 5);
    ASSERT_TRUE(bad.refused);
    EXPECT_EQ(bad.refused->code, 5);
    EXPECT_EQ(bad.refused->reason, "this server does not serve that object name");
    refused.send(refused.lastLoginStart());
    auto reasonAgain = refused.receive();
    ASSERT_TRUE(reasonAgain);
    EXPECT_EQ(*reasonAgain, proto::encode(*bad.refused));
    auto again = refused.receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, proto::encode(*bad.result));
}

// Redirect rules come first: every login gets code 0 and where to go, no account is looked at.
TEST(KwServerLogin, RedirectAnswersEveryLogin) {
    struct Case {
        std::string rule, name, address, user, password;
    };
    const Case cases[] = {
        {"1@10.0.0.5:7781", "1", "10.0.0.5:7781", "alice", ""},
        {"0@[2001:db8::7]:7000", "0", "[2001:db8::7]:7000", "bob", "some password"},
        {"kwOther@connect.example.org:9", "kwOther", "connect.example.org:9", "carol", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        KwServerProcess server({"--redirect", c.rule, "--no-anonymous"});
        UdpSocket socket;
        RawSession session(socket, server.port());
        ASSERT_TRUE(session.handshake());
        auto login = session.login(c.user, c.password, "anyObjectAtAll");
        ASSERT_TRUE(login.result);
        EXPECT_FALSE(login.challenge);
        EXPECT_EQ(login.result->code, 0);
        EXPECT_EQ(login.result->redirectName, c.name);
        EXPECT_EQ(login.result->redirectAddr, c.address);
        EXPECT_TRUE(login.result->scramServerFinal.empty());
        EXPECT_TRUE(server.waitForLog("redirect " + c.user));
        // The redirected session is closed for presence: it cannot ask for introductions.
        session.send(proto::encode(proto::Connect{"anyone", true}));
        session.send(proto::encodeEmpty(proto::MessageType::Keepalive));
        auto next = session.receive();
        ASSERT_TRUE(next);
        EXPECT_EQ(proto::messageType(*next), proto::MessageType::KeepaliveAck);
    }
}

// An account added while the server runs can log in at once, a changed password takes effect
// at once, and a removed account cannot log in: each command's change is in the server's
// accounts in memory before the next login's first datagram.
TEST(KwServerLogin, AccountsChangeWhileRunning) {
    TempDir dir;
    const std::string db = dir.file("accounts.db");
    KwServerProcess server({"--db", db});
    auto attempt = [&](const std::string& password) {
        UdpSocket socket; // its own: a login that succeeds replaces the one before
        RawSession s(socket, server.port());
        EXPECT_TRUE(s.handshake());
        auto l = s.login("dora", password);
        return l.result ? int(l.result->code) : -1;
    };
    struct Step {
        std::vector<std::string> command;
        std::string input;
        std::string password;
        int code;
    };
    const Step steps[] = {
        {{"add", "dora"}, "dora-secret\n", "dora-secret", 0},
        {{"passwd", "dora"}, "dora-second\n", "dora-secret", 9},
        {{}, "", "dora-second", 0},
        {{"remove", "dora"}, "", "dora-second", 9},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command.empty() ? "" : step.command[0]);
        if (!step.command.empty()) {
            std::vector<std::string> argv{kwserverPath(), "user"};
            argv.insert(argv.end(), step.command.begin(), step.command.end());
            argv.insert(argv.end(), {"--db", db});
            std::string output;
            ASSERT_EQ(runProgram(argv, step.input, output), 0) << output;
        }
        EXPECT_EQ(attempt(step.password), step.code);
    }
}

// Verifiers keep the iteration count they were made with: accounts made before the count for
// new verifiers was raised (RFC 7677's minimum, 4096) still log in, as do stronger ones.
TEST(KwServerLogin, VerifiersOfAnyIterationCountLogIn) {
    TempDir dir;
    const std::string db = dir.file("accounts.db");
    const std::vector<std::uint32_t> counts{proto::kScramMinIterations, server::kDefaultIterations,
                                            100000};
    {
        std::string error;
        auto store = server::AccountStore::open(db, error);
        ASSERT_TRUE(store) << error;
        for (std::uint32_t count : counts) {
            const std::array<std::uint8_t, 16> salt{static_cast<std::uint8_t>(count)};
            auto verifier = proto::scramMakeVerifier("pw-" + std::to_string(count), salt, count);
            ASSERT_TRUE(verifier);
            ASSERT_EQ(store->add("user" + std::to_string(count), *verifier),
                      server::AccountStore::Result::Done);
        }
    }
    KwServerProcess server({"--db", db});
    for (std::uint32_t count : counts) {
        UdpSocket socket;
        RawSession session(socket, server.port());
        ASSERT_TRUE(session.handshake());
        auto login = session.login("user" + std::to_string(count), "pw-" + std::to_string(count));
        ASSERT_TRUE(login.challenge && login.result) << count;
        EXPECT_NE(login.challenge->scramServerFirst.find(",i=" + std::to_string(count)),
                  std::string::npos);
        EXPECT_EQ(login.result->code, 0) << count;
        EXPECT_TRUE(login.serverVerified) << count;
    }
}

} // namespace
} // namespace kw::test
