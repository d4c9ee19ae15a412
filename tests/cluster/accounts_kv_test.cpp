// Accounts in the replicated JetStream bucket on a real three-node cluster: the same results
// as the SQLite store, a watcher on another NATS node sees every change at once, foreign or
// damaged entries are refused, and a SQLite file imports once.
#include "tests/cluster/cluster_test.h"

#include "server/cluster/accounts_kv.h"
#include "server/log_queue.h"

#include <nats/nats.h>

namespace kw::test {
namespace {

using server::AccountStore;
using server::cluster::AccountChange;
using server::cluster::AccountMirror;
using server::cluster::AccountsKv;
using server::cluster::AccountsKvOptions;
using Result = AccountStore::Result;
using namespace std::chrono_literals;

// Compares all four stored fields, which is stricter than a login check: a verifier made anew from
// the same password with another salt would still log in but would not be equal here.
bool sameVerifier(const proto::ScramVerifier& a, const proto::ScramVerifier& b) {
    return a.salt == b.salt && a.iterations == b.iterations && a.storedKey == b.storedKey &&
           a.serverKey == b.serverKey;
}

// Gives each test two stores on one bucket, reached through NATS nodes 0 and 2, so that a write
// through one and a read through the other has to cross the cluster. Node 1 has no client of its
// own.
class AccountsKvTest : public ::testing::Test {
protected:
    void SetUp() override {
        KW_NEEDS_NATS_SERVER();
        m_cluster = std::make_unique<NatsCluster>(3);
        m_busA = connectBus(m_io, *m_cluster, {m_cluster->url(0)}, "member-a");
        m_busB = connectBus(m_io, *m_cluster, {m_cluster->url(2)}, "member-b");
        // The buses are dereferenced just below, so this check has to come first. A fatal failure
        // in SetUp also keeps the test body from running with null stores.
        ASSERT_TRUE(m_busA && m_busB);
        m_a = open(*m_busA);
        m_b = open(*m_busB);
        ASSERT_TRUE(m_a && m_b);
    }
    // Uses EXPECT because ASSERT macros need a function that returns void. On failure the null
    // pointer goes back to SetUp, whose own assertion then stops the test.
    std::unique_ptr<AccountsKv> open(server::cluster::Bus& bus) {
        std::string error;
        auto kv = AccountsKv::open(bus, AccountsKvOptions{}, error);
        EXPECT_TRUE(kv) << error;
        return kv;
    }
    // Puts raw bytes under a raw key, as a foreign writer with the cluster's credentials might.
    void putRaw(const std::string& key, const std::string& value) {
        // Uses the libnats calls directly on member-b's connection, so neither the key nor the
        // value passes through AccountsKv. A failed ASSERT leaves only this helper; the calling
        // test goes on.
        jsCtx* js = nullptr;
        kvStore* kv = nullptr;
        ASSERT_EQ(natsConnection_JetStream(&js, m_busB->connection(), nullptr), NATS_OK);
        ASSERT_EQ(js_KeyValue(&kv, js, std::string(server::cluster::kAccountsBucket).c_str()),
                  NATS_OK);
        uint64_t rev = 0;
        // The length is passed explicitly, so the value is stored byte for byte. The put does not
        // depend on an earlier revision, which lets it overwrite an existing account's entry.
        EXPECT_EQ(kvStore_Put(&rev, kv, key.c_str(), value.data(), static_cast<int>(value.size())),
                  NATS_OK);
        kvStore_Destroy(kv);
        jsCtx_Destroy(js);
    }

    // Members are destroyed in reverse order: the stores before the buses they were opened on,
    // then the cluster, and the loop last. Keep this order when adding members.
    asio::io_context m_io;
    std::unique_ptr<NatsCluster> m_cluster;
    std::unique_ptr<server::cluster::Bus> m_busA, m_busB;
    std::unique_ptr<AccountsKv> m_a, m_b;
};

TEST_F(AccountsKvTest, SameResultsAsTheSqliteStoreOnEveryNode) {
    EXPECT_EQ(m_a->replicas(), 3);
    const auto alice = verifierFor("alice-pw");
    const auto carol = verifierFor("carol-pw");
    // The verifier pointer may be null for Remove, since only Add and Set dereference it.
    struct Step {
        AccountsKv* through;
        enum class Op { Add, Set, Remove } op;
        const char* user;
        const proto::ScramVerifier* verifier;
        Result expected;
    };
    AccountsKv* a = m_a.get();
    AccountsKv* b = m_b.get();
    // The steps build on each other, so their order matters. The second add of alice carries
    // carol's verifier on purpose: if the refused add wrote anything, the comparison with alice's
    // verifier further down would fail.
    const Step steps[] = {
        {a, Step::Op::Add, "carol", &carol, Result::Done},
        {a, Step::Op::Add, "alice", &alice, Result::Done},
        {b, Step::Op::Add, "alice", &carol, Result::Exists},
        {b, Step::Op::Set, "dave", &carol, Result::Missing},
        {b, Step::Op::Remove, "dave", nullptr, Result::Missing},
        {a, Step::Op::Add, "", &carol, Result::Failed},
        {a, Step::Op::Remove, "carol", nullptr, Result::Done},
        {b, Step::Op::Remove, "carol", nullptr, Result::Missing},
        {b, Step::Op::Add, "carol", &carol, Result::Done}, // a removed name can come back
    };
    for (const auto& s : steps) {
        Result r = Result::Failed;
        switch (s.op) {
        case Step::Op::Add: r = s.through->add(s.user, *s.verifier); break;
        case Step::Op::Set: r = s.through->setVerifier(s.user, *s.verifier); break;
        case Step::Op::Remove: r = s.through->remove(s.user); break;
        }
        // EXPECT lets the remaining steps run after a mismatch. The operation prints as its
        // number: 0 for Add, 1 for Set, 2 for Remove.
        EXPECT_EQ(r, s.expected) << static_cast<int>(s.op) << " " << s.user << ": "
                                 << s.through->lastError();
    }
    for (AccountsKv* kv : {a, b}) {
        // The vectors compare in order, so alice has to come before carol on both nodes.
        EXPECT_EQ(kv->list(), (std::vector<std::string>{"alice", "carol"}));
        proto::ScramVerifier found;
        ASSERT_EQ(kv->find("alice", found), Result::Done) << kv->lastError();
        EXPECT_TRUE(sameVerifier(found, alice));
        EXPECT_TRUE(scramLogin(found, "alice", "alice-pw"));
        EXPECT_FALSE(scramLogin(found, "alice", "carol-pw"));
        EXPECT_EQ(kv->find("dave", found), Result::Missing);
    }
    const auto changed = verifierFor("alice-new");
    EXPECT_EQ(m_b->setVerifier("alice", changed), Result::Done) << m_b->lastError();
    proto::ScramVerifier found;
    // Read through the other node straight after the write, with no waiting loop, so an outdated
    // answer fails the test.
    ASSERT_EQ(m_a->find("alice", found), Result::Done);
    EXPECT_TRUE(scramLogin(found, "alice", "alice-new"));
    EXPECT_FALSE(scramLogin(found, "alice", "alice-pw"));
}

TEST_F(AccountsKvTest, WatcherOnAnotherNodeSeesEveryChangeAtOnce) {
    // Added before the watch exists, so the mirror can learn of this account only from the watch's
    // initial state.
    ASSERT_EQ(m_b->add("early", verifierFor("early-pw")), Result::Done);
    AccountMirror mirror;
    std::vector<AccountChange> changes;
    std::string error;
    // The callbacks hold references to the mirror and the vector. Both are declared before the
    // watch and so outlive it.
    auto watch = m_a->watch(
        [&](const AccountChange& c) {
            changes.push_back(c);
            mirror.apply(c);
        },
        [&] { mirror.setReady(); }, error);
    ASSERT_TRUE(watch) << error;
    ASSERT_TRUE(runUntil(m_io, [&] { return mirror.ready(); }));
    proto::ScramVerifier v;
    EXPECT_EQ(mirror.find("early", v), Result::Done) << "the initial state lacks an account";

    const auto bob = verifierFor("bob-pw");
    ASSERT_EQ(m_b->add("bob", bob), Result::Done);
    ASSERT_TRUE(runUntil(m_io, [&] { return mirror.find("bob", v) == Result::Done; }));
    EXPECT_TRUE(scramLogin(v, "bob", "bob-pw"));

    ASSERT_EQ(m_b->setVerifier("bob", verifierFor("bob-new")), Result::Done);
    // The account is already in the mirror with its old verifier, so waiting for find alone would
    // end at once. The login with the new password is what shows that the change has arrived.
    ASSERT_TRUE(runUntil(m_io, [&] {
        return mirror.find("bob", v) == Result::Done && scramLogin(v, "bob", "bob-new");
    }));

    ASSERT_EQ(m_b->remove("bob"), Result::Done);
    ASSERT_TRUE(runUntil(m_io, [&] { return mirror.find("bob", v) == Result::Missing; }));
    // early and bob made two accounts; with bob removed, only early remains.
    EXPECT_EQ(mirror.size(), 1u);
    // A stopped watch delivers nothing more.
    watch.reset();
    const std::size_t seen = changes.size();
    ASSERT_EQ(m_b->add("late", verifierFor("late-pw")), Result::Done);
    // The condition is never true, so this simply runs the loop for 300 ms, giving a stray
    // delivery time to show up in the count.
    runUntil(
        m_io, [] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(changes.size(), seen);
}

TEST_F(AccountsKvTest, ForeignKeysAndDamagedVerifiersAreRefused) {
    const auto mallory = verifierFor("mallory-pw");
    ASSERT_EQ(m_b->add("mallory", mallory), Result::Done);
    AccountMirror mirror;
    std::vector<AccountChange> refused;
    std::string error;
    auto watch = m_a->watch(
        [&](const AccountChange& c) {
            // Refusals are recorded and also applied to the mirror, which is how the damaged
            // account drops out of it.
            if (c.kind == AccountChange::Kind::Refused) refused.push_back(c);
            mirror.apply(c);
        },
        [&] { mirror.setReady(); }, error);
    ASSERT_TRUE(watch) << error;
    // Waits until mallory's good entry is in the mirror, so that her later absence can only come
    // from the damaged write.
    ASSERT_TRUE(runUntil(m_io, [&] { return mirror.ready() && mirror.size() == 1; }));

    testing::internal::CaptureStderr();
    struct Case {
        std::string key, value;
        const char* reasonPart;
    };
    // The first two cases pair a valid verifier with a bad key, so only the key can be at fault.
    // The third keeps mallory's real key and damages the value.
    const Case cases[] = {
        {"u.ZZ", server::cluster::encodeVerifier(mallory), "is not an account key"},
        {"alice", server::cluster::encodeVerifier(mallory), "is not an account key"},
        {*server::cluster::accountKey("mallory"), "garbage", "expected format"},
    };
    for (const auto& c : cases) putRaw(c.key, c.value);
    // Each write arrives by the consumer and by the subject: both must refuse it.
    auto seen = [&](const Case& c) {
        // A refused key yields no user name, while a refused value under a valid key still names
        // its account. So u.ZZ and alice expect an empty user, and mallory's key expects
        // "mallory".
        return std::count_if(refused.begin(), refused.end(), [&](const AccountChange& r) {
            return r.reason.find(c.reasonPart) != std::string::npos &&
                   (c.key[0] != 'u' || c.key == "u.ZZ" ? r.user.empty() : r.user == "mallory");
        });
    };
    // The result is kept and asserted only after the capture has ended; an early return here would
    // leave standard error captured.
    const bool all = runUntil(m_io, [&] {
        return std::all_of(std::begin(cases), std::end(cases),
                           [&](const Case& c) { return seen(c) >= 1; });
    });
    server::flushLog(); // lines are written by the log's own thread
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all) << refused.size();
    // Each refusal's reason has to be logged, but the stored value must not be, which the next
    // check tests with the damaged entry's text.
    for (const auto& r : refused) EXPECT_NE(log.find(r.reason), std::string::npos) << log;
    EXPECT_EQ(log.find("garbage"), std::string::npos) << "a value reached the log: " << log;
    // The damaged account no longer logs in anywhere; the foreign keys are no accounts.
    proto::ScramVerifier v;
    // The two lookups differ on purpose: the mirror has dropped the account, while the store finds
    // the entry but cannot decode it. The list still names mallory because her key is valid.
    EXPECT_EQ(mirror.find("mallory", v), Result::Missing);
    EXPECT_EQ(m_b->find("mallory", v), Result::Failed);
    EXPECT_EQ(m_a->list(), std::vector<std::string>{"mallory"});
}

TEST_F(AccountsKvTest, ImportFromSqliteOnce) {
    TempDir dir;
    std::string error;
    auto sqlite = AccountStore::open(dir.file("accounts.db"), error);
    ASSERT_TRUE(sqlite) << error;
    const auto alice = verifierFor("alice-pw");
    const auto bobOld = verifierFor("bob-old");
    const auto bobKv = verifierFor("bob-kv");
    ASSERT_EQ(sqlite->add("alice", alice), Result::Done);
    ASSERT_EQ(sqlite->add("bob", bobOld), Result::Done);
    // bob now exists on both sides with different passwords, which sets up the conflict the import
    // has to settle in the bucket's favour.
    ASSERT_EQ(m_b->add("bob", bobKv), Result::Done);

    // alice is new to the bucket and bob is already there, hence one added and one kept. The
    // second run finds both present: none added, two kept.
    const auto first = server::cluster::importAccounts(*sqlite, *m_a);
    EXPECT_EQ(first.added, 1u);
    EXPECT_EQ(first.kept, 1u);
    EXPECT_EQ(first.failed, 0u) << first.error;
    const auto again = server::cluster::importAccounts(*sqlite, *m_a);
    EXPECT_EQ(again.added, 0u);
    EXPECT_EQ(again.kept, 2u);

    proto::ScramVerifier v;
    ASSERT_EQ(m_b->find("alice", v), Result::Done);
    // Field equality shows that the stored verifier itself was carried over.
    EXPECT_TRUE(sameVerifier(v, alice)) << "the verifier changed on the way";
    EXPECT_TRUE(scramLogin(v, "alice", "alice-pw"));
    ASSERT_EQ(m_b->find("bob", v), Result::Done);
    EXPECT_TRUE(scramLogin(v, "bob", "bob-kv")) << "the import overwrote the bucket's account";
}

TEST_F(AccountsKvTest, AccountsSurviveTheLossOfOneNatsNode) {
    const auto alice = verifierFor("alice-pw");
    ASSERT_EQ(m_a->add("alice", alice), Result::Done);
    AccountMirror mirror;
    std::string error;
    auto watch = m_a->watch([&](const AccountChange& c) { mirror.apply(c); },
                            [&] { mirror.setReady(); }, error);
    ASSERT_TRUE(watch) << error;
    ASSERT_TRUE(runUntil(m_io, [&] { return mirror.ready() && mirror.size() == 1; }));
    // Both stores are connected to nodes 0 and 2, so this takes away a replica but neither
    // client's own server.
    m_cluster->kill(1);
    // Two of three replicas keep a quorum. When the lost node led the bucket's stream, a
    // request may time out until the other two have elected a new leader (seconds).
    proto::ScramVerifier v;
    EXPECT_TRUE(waitFor([&] { return m_b->find("alice", v) == Result::Done; }, 30s))
        << m_b->lastError();
    Result added = Result::Failed;
    EXPECT_TRUE(waitFor(
        [&] {
            // A request that timed out may still have been stored, and the next try then reports
            // Exists. Either result means that bob is in the bucket.
            added = m_b->add("bob", verifierFor("bob-pw"));
            return added == Result::Done || added == Result::Exists;
        },
        30s))
        << m_b->lastError();
    EXPECT_TRUE(waitFor([&] { return m_a->find("bob", v) == Result::Done; }, 30s))
        << m_a->lastError();
    // The running member's copy follows without a restart. (Listing is left out here: it
    // makes a consumer, which waits for a new JetStream meta leader if node 1 was it.)
    EXPECT_TRUE(runUntil(
        m_io, [&] { return mirror.find("bob", v) == Result::Done; }, 3s));
    // alice and bob make two; repeated tries at adding bob must not leave extra entries.
    EXPECT_EQ(mirror.size(), 2u);
}

} // namespace
} // namespace kw::test
