// The account store against a real SQLite file in a temporary directory.
#include "server/account_table.h"
#include "server/account_watch.h"
#include "server/accounts.h"

#include "tests/support/kwserver_process.h"
#include "tests/support/scram_login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace kw::server {
namespace {

using test::readFile;
using test::scramLogin;

// Gives each test a database path in a directory of its own. Calling open again on the same path
// yields a second, independent handle, which the tests use to reopen the file or to play another
// process.
class AccountStoreTest : public ::testing::Test {
protected:
    // A failure is recorded here with its error text, but the null pointer is still returned, so
    // the caller has to assert on the store before using it.
    std::unique_ptr<AccountStore> open() {
        std::string error;
        auto store = AccountStore::open(m_path, error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    test::TempDir m_dir;
    // Initialised from m_dir, so it must stay declared after it.
    std::string m_path = m_dir.file("accounts.db");
};

TEST_F(AccountStoreTest, AddListRemove) {
    auto store = open();
    ASSERT_TRUE(store);
    const auto v = makeVerifier("pw");
    ASSERT_TRUE(v);
    EXPECT_EQ(store->add("carol", *v), AccountStore::Result::Done);
    EXPECT_EQ(store->add("alice", *v), AccountStore::Result::Done);
    EXPECT_EQ(store->add("alice", *v), AccountStore::Result::Exists);
    // The accounts were added as carol, then alice, so this also shows that list sorts and does
    // not return the order of insertion.
    EXPECT_EQ(store->list(), (std::vector<std::string>{"alice", "carol"}));
    EXPECT_EQ(store->remove("alice"), AccountStore::Result::Done);
    EXPECT_EQ(store->remove("alice"), AccountStore::Result::Missing);
    EXPECT_EQ(store->list(), (std::vector<std::string>{"carol"}));
    proto::ScramVerifier found;
    EXPECT_EQ(store->find("alice", found), AccountStore::Result::Missing);
    EXPECT_EQ(store->find("carol", found), AccountStore::Result::Done);
}

TEST_F(AccountStoreTest, FileIsPrivateAndHoldsNoPassword) {
    const std::string password = "correct horse battery staple";
    {
        auto store = open();
        ASSERT_TRUE(store);
        auto v = makeVerifier(password);
        ASSERT_TRUE(v);
        ASSERT_EQ(store->add("dave", *v), AccountStore::Result::Done);
    }
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = readFile(m_path);
    // Finding the name proves that the row really is in these bytes. Without it, the two searches
    // for the password could pass on a file that does not hold the account yet.
    EXPECT_NE(bytes.find("dave"), std::string::npos);
    EXPECT_EQ(bytes.find(password), std::string::npos);
    EXPECT_EQ(bytes.find("horse"), std::string::npos);
}

TEST_F(AccountStoreTest, StoredVerifierChecksWithScram) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        auto v = makeVerifier("s3cret");
        ASSERT_TRUE(v);
        EXPECT_EQ(v->salt.size(), kSaltSize);
        EXPECT_GE(v->iterations, proto::kScramMinIterations);
        ASSERT_EQ(store->add("erin", *v), AccountStore::Result::Done);
    }
    auto store = open(); // a fresh connection reads what the first one wrote
    ASSERT_TRUE(store);
    proto::ScramVerifier stored;
    ASSERT_EQ(store->find("erin", stored), AccountStore::Result::Done);
    EXPECT_EQ(stored.iterations, kDefaultIterations);
    EXPECT_TRUE(scramLogin(stored, "erin", "s3cret"));
    // A trailing space makes a different password: nothing may trim or normalise it away on the
    // path to the check.
    EXPECT_FALSE(scramLogin(stored, "erin", "s3cret "));
    EXPECT_FALSE(scramLogin(stored, "erin", ""));
}

TEST_F(AccountStoreTest, TwoAccountsWithOnePasswordGetDifferentSalts) {
    auto a = makeVerifier("same");
    auto b = makeVerifier("same");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->salt, b->salt);
    // The stored key is derived from password and salt together, so equal passwords cannot be
    // recognised by comparing rows.
    EXPECT_NE(a->storedKey, b->storedKey);
}

// Names reach SQL only as bound parameters, so each is stored and found exactly as given.
TEST_F(AccountStoreTest, NamesWithSqlMetacharactersAreLiteral) {
    const std::vector<std::string> names = {
        "o'brien",
        "x\"; DROP TABLE accounts; --",
        "a' OR '1'='1",
        "%",
        "_",
        "semi;colon",
        "back\\slash",
        "=2C,=3D",
        "\xc3\xa9l\xc3\xa8ve", // UTF-8
        std::string(255, 'z'),
    };
    auto store = open();
    ASSERT_TRUE(store);
    auto v = makeVerifier("pw");
    ASSERT_TRUE(v);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(store->add(name, *v), AccountStore::Result::Done);
    }
    auto listed = store->list();
    ASSERT_TRUE(listed);
    // list is expected in plain byte order, which is what std::sort gives for std::string. A
    // collation that ignores case or follows a language would break the comparison.
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(*listed, sorted);
    proto::ScramVerifier found;
    // "%" and "_" are among the stored names. Used as LIKE patterns, both would match these
    // one-letter lookups.
    EXPECT_EQ(store->find("a", found), AccountStore::Result::Missing); // no LIKE matching
    EXPECT_EQ(store->find("o", found), AccountStore::Result::Missing);
    // As a pattern this would delete every account. Taken literally it removes one of the ten
    // names, so nine are left.
    EXPECT_EQ(store->remove("%"), AccountStore::Result::Done);
    EXPECT_EQ(store->list()->size(), names.size() - 1);
}

TEST_F(AccountStoreTest, ServerSecretsSurviveReopening) {
    proto::EcKeyPair first, second;
    proto::Digest mockA{}, mockB{};
    {
        auto store = open();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->serverKey(first));
        ASSERT_TRUE(store->mockSecret(mockA));
    }
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->serverKey(second));
    ASSERT_TRUE(store->mockSecret(mockB));
    EXPECT_EQ(first.pub, second.pub);
    EXPECT_EQ(mockA, mockB);
    // Both buffers start zeroed, so two calls that wrote nothing would compare equal above. This
    // rules that out.
    EXPECT_NE(mockA, proto::Digest{});
}

// The server's store keeps its statements prepared between lookups; the `user` commands write
// through a handle of their own meanwhile. A lookup that found its row must not keep the file
// locked (the writer would wait out its busy timeout and fail), nor see rows from before a write.
TEST_F(AccountStoreTest, AReadingStoreHoldsNoLockAndSeesEachWrite) {
    // Two handles on one file stand in for the running server and a `user` command.
    auto server = open();
    auto command = open();
    ASSERT_TRUE(server && command);
    const auto first = makeVerifier("first phrase"), second = makeVerifier("second phrase");
    ASSERT_TRUE(first && second);
    ASSERT_EQ(command->add("carol", *first), AccountStore::Result::Done);
    proto::ScramVerifier found;
    // The second round repeats the same lookups on statements that have already been run. Removing
    // dave at the end brings the accounts back to where the round began.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(server->find("carol", found), AccountStore::Result::Done);
        EXPECT_TRUE(scramLogin(found, "carol", "first phrase"));
        EXPECT_EQ(server->find("dave", found), AccountStore::Result::Missing);
        // This write comes right after lookups on the other handle, one that found a row and one
        // that did not, so a read lock left behind by either would make it fail.
        ASSERT_EQ(command->add("dave", *first), AccountStore::Result::Done) << command->lastError();
        EXPECT_EQ(server->find("dave", found), AccountStore::Result::Done);
        ASSERT_EQ(command->setVerifier("dave", *second), AccountStore::Result::Done)
            << command->lastError();
        ASSERT_EQ(server->find("dave", found), AccountStore::Result::Done);
        EXPECT_TRUE(scramLogin(found, "dave", "second phrase"));
        ASSERT_EQ(command->remove("dave"), AccountStore::Result::Done) << command->lastError();
        EXPECT_EQ(server->find("dave", found), AccountStore::Result::Missing);
    }
}

// A reload reopens the file, which may have been replaced: the lookups then read the new file.
TEST_F(AccountStoreTest, LookupsAfterReopeningReadTheReplacedFile) {
    auto store = open();
    ASSERT_TRUE(store);
    const auto v = makeVerifier("pw");
    ASSERT_TRUE(v);
    ASSERT_EQ(store->add("carol", *v), AccountStore::Result::Done);
    proto::ScramVerifier found;
    ASSERT_EQ(store->find("carol", found), AccountStore::Result::Done);
    const std::string fresh = m_dir.file("fresh.db");
    {
        std::string error;
        auto other = AccountStore::open(fresh, error);
        ASSERT_TRUE(other) << error;
        ASSERT_EQ(other->add("dave", *v), AccountStore::Result::Done);
    }
    // rename replaces the directory entry, while the open handle stays with the file it opened.
    // That is why dave is not found until reopen, and carol no longer found after it.
    ASSERT_EQ(std::rename(fresh.c_str(), m_path.c_str()), 0);
    EXPECT_EQ(store->find("dave", found), AccountStore::Result::Missing); // the old file still
    std::string error;
    ASSERT_TRUE(store->reopen(error)) << error;
    EXPECT_EQ(store->find("dave", found), AccountStore::Result::Done);
    EXPECT_EQ(store->find("carol", found), AccountStore::Result::Missing);
    EXPECT_EQ(store->list(), (std::vector<std::string>{"dave"}));
}

TEST_F(AccountStoreTest, RefusesAFileThatIsNotADatabase) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the store opens it.
    std::ofstream(m_path) << "this is not an SQLite database, just some text that is long enough "
                             "for SQLite to look at its header and give up on it.";
    std::string error;
    EXPECT_FALSE(AccountStore::open(m_path, error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace kw::server

namespace kw::server {
namespace {

// The accounts in memory, as the logins read them: the whole file loaded at once, then each
// change seen by a reader made before it, while readers on other threads look up all the time
// (the TSan build checks that they need no lock).
TEST(AccountTable, LoadedAccountsAndLaterChangesReachEveryReader) {
    // Changes go to the table and not to the store, so the database keeps alice and bob with their
    // first verifier throughout. The steps build on each other and must run in order, and the
    // final reload has to undo all of them.
    test::TempDir dir;
    std::string error;
    auto store = AccountStore::open(dir.file("accounts.db"), error);
    ASSERT_TRUE(store) << error;
    const auto first = makeVerifier("first");
    const auto second = makeVerifier("second");
    ASSERT_TRUE(first && second);
    ASSERT_EQ(store->add("alice", *first), AccountStore::Result::Done);
    ASSERT_EQ(store->add("bob", *first), AccountStore::Result::Done);

    AccountTable table;
    ASSERT_TRUE(loadAccounts(*store, table, error)) << error;
    // Made before any of the changes and used for every lookup below, so each step shows that an
    // existing reader sees the new state.
    AccountTable::Reader reader(table);
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int i = 0; i < 3; ++i)
        others.emplace_back([&] {
            // Every thread makes its own Reader and shares only the table, so lookups overlap with
            // the changes made by the main thread.
            AccountTable::Reader mine(table);
            proto::ScramVerifier v;
            while (!stop.load()) mine.find("alice", v);
        });
    const struct {
        const char* what;
        std::function<void()> change;
        const char* user;
        AccountStore::Result found;
        const proto::ScramVerifier* verifier;
    } steps[] = {
        {"loaded", [] {}, "alice", AccountStore::Result::Done, &*first},
        {"unknown", [] {}, "carol", AccountStore::Result::Missing, nullptr},
        {"added", [&] { table.set("carol", *second); }, "carol", AccountStore::Result::Done,
         &*second},
        {"changed", [&] { table.set("alice", *second); }, "alice", AccountStore::Result::Done,
         &*second},
        {"removed", [&] { table.remove("bob"); }, "bob", AccountStore::Result::Missing, nullptr},
        {"replaced", [&] { ASSERT_TRUE(loadAccounts(*store, table, error)); }, "carol",
         AccountStore::Result::Missing, nullptr},
    };
    // The checks in this loop do not return from the test on failure. Leaving early would destroy
    // threads that were never joined, which ends the process. The ASSERT in the "replaced" step
    // returns only from its own lambda.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        proto::ScramVerifier v;
        EXPECT_EQ(reader.find(step.user, v), step.found);
        if (step.verifier) {
            EXPECT_EQ(v.storedKey, step.verifier->storedKey);
        }
    }
    // The threads use table and stop by reference, so they have to be stopped and joined before
    // those go out of scope.
    stop = true;
    for (auto& t : others) t.join();
    // The reload dropped carol and brought back bob, whom an earlier step had removed, which
    // leaves the two accounts of the file.
    EXPECT_EQ(table.size(), 2u);
}

} // namespace
} // namespace kw::server
