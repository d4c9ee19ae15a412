// `kwserver user ... --cluster`: the real program against a real three-node NATS cluster. The
// same commands, outputs and exit codes as with --db, verifiers only in the bucket, and a
// one-shot import of a SQLite account file.
#include "tests/cluster/cluster_test.h"

#include "server/cluster/accounts_kv.h"

#include <cstdio>

#include <sys/wait.h>

namespace kw::test {
namespace {

using server::AccountStore;
using server::cluster::AccountsKv;
using server::cluster::AccountsKvOptions;

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int kwserver(const std::vector<std::string>& args, const std::string& input, std::string& output) {
    std::vector<std::string> argv{kwserverPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return exitCode(runProgram(argv, input, output, std::chrono::seconds(20)));
}

class ClusterUserCommand : public ::testing::Test {
protected:
    void SetUp() override {
        KW_NEEDS_NATS_SERVER();
        m_cluster = std::make_unique<NatsCluster>(3);
        // The bucket exists before the first command, so that no command logs its creation
        // and the lists on standard output stand alone.
        m_reader = bucket(1);
        ASSERT_TRUE(m_reader);
    }
    // `user ACTION [NAME] --cluster <one node> --cluster-creds <admin creds>`
    std::vector<std::string> on(int node, std::vector<std::string> args) const {
        args.insert(args.begin(), "user");
        args.insert(args.end(), {"--cluster", m_cluster->url(node), "--cluster-creds",
                                 m_cluster->adminCredentials()});
        return args;
    }
    // The bucket as a member sees it.
    std::unique_ptr<AccountsKv> bucket(int node) {
        m_bus = connectBus(m_io, *m_cluster, {m_cluster->url(node)}, "test-reader");
        if (!m_bus) return nullptr;
        std::string error;
        auto kv = AccountsKv::open(*m_bus, AccountsKvOptions{}, error);
        EXPECT_TRUE(kv) << error;
        return kv;
    }

    asio::io_context m_io;
    std::unique_ptr<NatsCluster> m_cluster;
    std::unique_ptr<server::cluster::Bus> m_bus;
    std::unique_ptr<AccountsKv> m_reader;
};

TEST_F(ClusterUserCommand, SameCommandsAndOutputsAsOnTheDatabase) {
    struct Step {
        int node; // the NATS node the command talks to
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string output; // expected in the output
    };
    const Step steps[] = {
        {0, {"add", "alice"}, "first-secret\n", 0, "kwserver: added user alice\n"},
        {1, {"add", "bob"}, "second-secret", 0, "kwserver: added user bob\n"}, // no line end
        {2,
         {"add", "alice"},
         "other-secret\n",
         1,
         "user alice already exists; to set a new password run: kwserver user passwd alice "
         "--cluster " +
             m_cluster->url(2) + " --cluster-creds " + m_cluster->adminCredentials() + "\n"},
        {0, {"add", "carol"}, "\n", 1, "refusing an empty password"},
        {1, {"add", std::string(256, 'x')}, "pw\n", 2, "255"},
        {2, {"add", std::string(255, 'y')}, "pw\n", 0, "added user"},
        {0, {"remove", "nobody"}, "", 1, "kwserver: no user nobody\n"},
        {1, {"remove", std::string(255, 'y')}, "", 0, "removed user"},
        {2, {"passwd", "nobody"}, "pw\n", 1, "no user nobody; user add makes an account"},
        {0, {"passwd", "alice"}, "third-secret\n", 0, "changed the password of user alice"},
        {1, {"list"}, "", 0, "alice\nbob\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args[0] + " " + (step.args.size() > 1 ? step.args[1].substr(0, 20) : ""));
        std::string output;
        EXPECT_EQ(kwserver(on(step.node, step.args), step.input, output), step.code) << output;
        EXPECT_NE(output.find(step.output), std::string::npos) << output;
        EXPECT_EQ(output.find("secret"), std::string::npos) << "a password was printed";
        EXPECT_EQ(output.find(m_cluster->users().adminPassword), std::string::npos);
    }
    std::string list;
    ASSERT_EQ(kwserver(on(2, {"list"}), "", list), 0);
    EXPECT_EQ(list, "alice\nbob\n"); // names only, nothing else on standard output
    // What the bucket holds is a verifier that proves the latest password only.
    auto& kv = m_reader;
    proto::ScramVerifier v;
    ASSERT_EQ(kv->find("alice", v), AccountStore::Result::Done);
    EXPECT_TRUE(scramLogin(v, "alice", "third-secret"));
    EXPECT_FALSE(scramLogin(v, "alice", "first-secret"));
    ASSERT_EQ(kv->find("bob", v), AccountStore::Result::Done);
    EXPECT_TRUE(scramLogin(v, "bob", "second-secret"));
}

TEST_F(ClusterUserCommand, UnreachableOrRefusingNatsSaysSoAndFails) {
    const std::string wrongCreds = m_cluster->writeCredentials(m_cluster->users().member,
                                                               "not-the-password", "wrong.creds");
    const std::string nobody = "nats://127.0.0.1:" + std::to_string(unusedPort());
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string output;
    };
    const Case cases[] = {
        {{"user", "list", "--cluster", nobody}, 3, "cannot reach any NATS server of " + nobody},
        {{"user", "add", "dave", "--cluster", m_cluster->url(0), "--cluster-creds", wrongCreds},
         3,
         "refused the cluster credentials"},
        {{"user", "list", "--cluster", "http://127.0.0.1:4222"}, 2, "expected nats://HOST:PORT"},
        {{"user", "list", "--cluster", m_cluster->url(0), "--cluster-creds",
          m_cluster->dir().file("missing.creds")},
         2,
         "cannot open the cluster credentials file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        std::string output;
        EXPECT_EQ(kwserver(c.args, "pw\n", output), c.code) << output;
        EXPECT_NE(output.find(c.output), std::string::npos) << output;
        EXPECT_EQ(output.find("not-the-password"), std::string::npos);
    }
    // Nothing reached the bucket.
    std::string list;
    ASSERT_EQ(kwserver(on(1, {"list"}), "", list), 0) << list;
    EXPECT_EQ(list, "");
}

// JetStream answers nothing once the bucket has lost its quorum: the commands say so, with
// how many NATS servers still answer, instead of a bare Timeout.
TEST_F(ClusterUserCommand, QuorumLossIsReportedAsSuch) {
    std::string output;
    ASSERT_EQ(kwserver(on(0, {"add", "alice"}), "alice-secret\n", output), 0) << output;
    m_reader.reset(); // its connection would notice the loss and reconnect meanwhile
    m_bus.reset();
    m_cluster->kill(1);
    m_cluster->kill(2);
    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {{"user", "add", "bob"}, "bob-secret\n"},
        {{"user", "passwd", "alice"}, "new-secret\n"},
        {{"user", "list"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto args = c.args;
        // Every node's URL, as an operator gives them: one that is down still counts.
        args.insert(args.end(), {"--cluster", m_cluster->urls(), "--cluster-creds",
                                 m_cluster->adminCredentials()});
        EXPECT_EQ(kwserver(args, c.input, output), 1) << output;
        std::printf("%s: %s", c.args[1].c_str(), output.c_str());
        EXPECT_NE(output.find("the account bucket kw_accounts has lost its quorum (1 of 3 NATS "
                              "servers answer; its 3 replicas need 2)"),
                  std::string::npos)
            << output;
    }
}

TEST_F(ClusterUserCommand, ImportCopiesASqliteFileOnce) {
    const std::string db = m_cluster->dir().file("accounts.db");
    for (const auto& [user, password] : {std::pair{"alice", "alice-pw"}, {"bob", "bob-old"}}) {
        std::string output;
        ASSERT_EQ(kwserver({"user", "add", user, "--db", db}, std::string(password) + "\n", output),
                  0)
            << output;
    }
    std::string output;
    ASSERT_EQ(kwserver(on(0, {"add", "bob"}), "bob-cluster\n", output), 0) << output;

    ASSERT_EQ(kwserver(on(1, {"import", "--db", db}), "", output), 0) << output;
    EXPECT_NE(output.find("1 added, 1 already in the cluster (kept as they are there), 0 failed"),
              std::string::npos)
        << output;
    ASSERT_EQ(kwserver(on(2, {"import", "--db", db}), "", output), 0) << output;
    EXPECT_NE(output.find("0 added, 2 already in the cluster"), std::string::npos) << output;
    ASSERT_EQ(kwserver(on(2, {"list"}), "", output), 0);
    EXPECT_EQ(output, "alice\nbob\n");

    auto& kv = m_reader;
    proto::ScramVerifier v;
    ASSERT_EQ(kv->find("alice", v), AccountStore::Result::Done);
    EXPECT_TRUE(scramLogin(v, "alice", "alice-pw"));
    ASSERT_EQ(kv->find("bob", v), AccountStore::Result::Done);
    EXPECT_TRUE(scramLogin(v, "bob", "bob-cluster"))
        << "the import overwrote the cluster's account";

    // A file that is not there is refused without touching the bucket.
    EXPECT_EQ(kwserver(on(0, {"import", "--db", m_cluster->dir().file("none.db")}), "", output), 1);
    EXPECT_FALSE(output.empty());
}

} // namespace
} // namespace kw::test
