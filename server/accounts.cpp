/*
 * Stores SCRAM verifiers and two server secrets in a SQLite file. A query borrows its cached
 * prepared statement from statement, wraps it in a Statement that binds and steps it, and gives it
 * back reset when the wrapper goes out of scope. Because there is one cached statement per Query,
 * two uses of the same Query must not overlap. Database failures leave their text in m_error for
 * lastError, while a missing or duplicate account is an ordinary Result.
 */
#include "server/accounts.h"

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::server {
namespace {

// Runs on every open in Create mode, so each statement must do nothing when its table is already
// there. The primary key on name is what add relies on to detect a duplicate.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS accounts ("
    " name TEXT PRIMARY KEY NOT NULL,"
    " salt BLOB NOT NULL,"
    " iterations INTEGER NOT NULL,"
    " stored_key BLOB NOT NULL,"
    " server_key BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS server_secrets ("
    " name TEXT PRIMARY KEY NOT NULL,"
    " value BLOB NOT NULL);";

// Row names in server_secrets. Changing one makes the stored row unfindable, and the server would
// then generate and store a new secret in its place.
constexpr std::string_view kStaticKeyName = "static_p256_private";
constexpr std::string_view kMockSecretName = "mock_salt_secret";

// The SQL of each AccountStore::Query, in its order.
constexpr std::array kQuerySql = {
    "SELECT salt, iterations, stored_key, server_key FROM accounts WHERE name = ?1",
    "INSERT INTO accounts (name, salt, iterations, stored_key, server_key) "
    "VALUES (?1, ?2, ?3, ?4, ?5)",
    "DELETE FROM accounts WHERE name = ?1",
    "UPDATE accounts SET salt = ?2, iterations = ?3, stored_key = ?4, server_key = ?5 "
    "WHERE name = ?1",
    "SELECT name FROM accounts ORDER BY name",
    "SELECT value FROM server_secrets WHERE name = ?1",
    "INSERT INTO server_secrets (name, value) VALUES (?1, ?2)",
    "SELECT name, salt, iterations, stored_key, server_key FROM accounts",
};

// One use of a kept prepared statement (nullptr when preparing it failed); every value reaches
// SQL through a bound parameter. Values are bound without a copy: each outlives this use, which
// resets the statement and clears its bindings when it ends, so that no read stays open to hold
// off a writer and no binding outlives its value.
class Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) : m_stmt(stmt) {}
    ~Statement() {
        if (!m_stmt) return;
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // False after a failed prepare or a failed bind. Binding is sticky: once one call fails, the
    // later ones in the chain are skipped, so callers check only the result of step.
    bool ok() const { return m_stmt != nullptr && m_bound; }
    Statement& text(int i, std::string_view value) {
        m_bound = m_bound && m_stmt &&
                  sqlite3_bind_text(m_stmt, i, value.data(), static_cast<int>(value.size()),
                                    SQLITE_STATIC) == SQLITE_OK;
        return *this;
    }
    Statement& blob(int i, proto::ByteView value) {
        m_bound = m_bound && m_stmt &&
                  sqlite3_bind_blob(m_stmt, i, value.data(), static_cast<int>(value.size()),
                                    SQLITE_STATIC) == SQLITE_OK;
        return *this;
    }
    Statement& integer(int i, std::int64_t value) {
        m_bound = m_bound && m_stmt && sqlite3_bind_int64(m_stmt, i, value) == SQLITE_OK;
        return *this;
    }
    // A statement that could not be prepared or bound reports SQLITE_ERROR without running, which
    // callers handle like any other failed step.
    int step() { return ok() ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    // The view points into SQLite's memory and ends with the next step or reset, so callers copy
    // what they keep. A NULL or empty column gives an empty view.
    proto::ByteView columnBlob(int i) {
        const void* data = sqlite3_column_blob(m_stmt, i);
        const int size = sqlite3_column_bytes(m_stmt, i);
        if (!data || size <= 0) return {};
        return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
    }
    std::string columnText(int i) {
        const auto* data = sqlite3_column_text(m_stmt, i);
        const int size = sqlite3_column_bytes(m_stmt, i);
        if (!data || size <= 0) return {};
        return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)};
    }
    std::int64_t columnInt(int i) { return sqlite3_column_int64(m_stmt, i); }

private:
    sqlite3_stmt* m_stmt = nullptr;
    bool m_bound = true;
};

// Refuses any length but the exact one and leaves the target untouched then, so a truncated column
// cannot pass as a key.
bool copyDigest(proto::ByteView from, proto::Digest& to) {
    if (from.size() != to.size()) return false;
    std::copy(from.begin(), from.end(), to.begin());
    return true;
}

} // namespace

std::unique_ptr<AccountStore> AccountStore::open(const std::string& path, std::string& error,
                                                 Mode mode) {
    if (mode == Mode::Create) {
        // Create the file ourselves so that it is 0600 from its first byte; SQLite gives its
        // journal files the database file's permissions.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0) {
            error = "cannot open the database " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        ::close(fd);
    } else if (struct stat st{}; ::stat(path.c_str(), &st) != 0) {
        // Never made here: a mistyped name must not leave an empty database behind.
        error = "cannot open the database " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // Neither flag set lets SQLite create the file: if it disappears after the check above, the
    // open fails instead of making an empty database.
    const int flags = mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails. Its message has to be read before
        // the close, and closing a null handle does nothing.
        error = "cannot open the database " + path + ": " + (db ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return nullptr;
    }
    // The store owns the handle from here on, so the early return below closes it too.
    std::unique_ptr<AccountStore> store(new AccountStore(db, path));
    // A `kwserver user add` may write while the server reads: wait for its lock briefly.
    sqlite3_busy_timeout(db, 2000);
    // Create makes the tables if needed; the other modes only count rows in both, which fails when
    // either table is absent or the file is not a database.
    const bool usable = mode == Mode::Create ? store->exec(kSchema)
                                             : store->exec(
                                                   "SELECT count(*) FROM accounts; "
                                                   "SELECT count(*) FROM server_secrets;");
    if (!usable) {
        error = "the database " + path + " is not a kwserver account database: " + store->m_error;
        return nullptr;
    }
    return store;
}

// Goes through open in Existing mode, so a missing or foreign file is an error and this store's
// handle stays as it was.
bool AccountStore::reopen(std::string& error) {
    auto fresh = open(m_path, error, Mode::Existing);
    if (!fresh) return false;
    // fresh finalizes the old handle's statements and closes it.
    std::swap(m_db, fresh->m_db);
    // The statements belong to the handle they were prepared on and must move together with it.
    // The path is the same on both sides.
    std::swap(m_statements, fresh->m_statements);
    return true;
}

sqlite3_stmt* AccountStore::statement(Query query) {
    // Catches a Query added without its SQL, but not two entries in the wrong order: the
    // enumerator's value is the index into both arrays.
    static_assert(kQuerySql.size() == static_cast<std::size_t>(Query::Count));
    sqlite3_stmt*& kept = m_statements[static_cast<std::size_t>(query)];
    // A failed prepare leaves the slot empty, to be tried again on the next use.
    if (!kept && sqlite3_prepare_v3(m_db, kQuerySql[static_cast<std::size_t>(query)], -1,
                                    SQLITE_PREPARE_PERSISTENT, &kept, nullptr) != SQLITE_OK)
        kept = nullptr;
    return kept;
}

AccountStore::Result AccountStore::setVerifier(std::string_view name,
                                               const proto::ScramVerifier& v) {
    Statement st(statement(Query::SetVerifier));
    st.text(1, name)
        .blob(2, v.salt)
        .integer(3, v.iterations)
        .blob(4, v.storedKey)
        .blob(5, v.serverKey);
    if (st.step() != SQLITE_DONE) {
        fail("changing the password failed");
        return Result::Failed;
    }
    // An UPDATE that matches no row still ends with SQLITE_DONE, so the row count tells a changed
    // account from a missing one. The name is unique, so the count is 0 or 1.
    return sqlite3_changes(m_db) > 0 ? Result::Done : Result::Missing;
}

// Statements go first: sqlite3_close refuses a handle that still has unfinalized ones. Slots that
// were never used are null, which finalize ignores.
AccountStore::~AccountStore() {
    for (sqlite3_stmt* stmt : m_statements) sqlite3_finalize(stmt);
    sqlite3_close(m_db);
}

// Reads the handle's latest error, so it has to run before another call on the handle replaces
// that text.
void AccountStore::fail(const char* what) {
    m_error = std::string(what) + ": " + sqlite3_errmsg(m_db);
}

bool AccountStore::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        m_error = message ? message : "unknown SQLite error";
        // The message was allocated by SQLite and must go back through its own free function.
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Relies on the insert itself to find a duplicate. A lookup beforehand could be outdated by
// another process writing in between.
AccountStore::Result AccountStore::add(std::string_view name, const proto::ScramVerifier& v) {
    Statement st(statement(Query::Add));
    st.text(1, name)
        .blob(2, v.salt)
        .integer(3, v.iterations)
        .blob(4, v.storedKey)
        .blob(5, v.serverKey);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return Result::Done;
    if (rc == SQLITE_CONSTRAINT || sqlite3_extended_errcode(m_db) == SQLITE_CONSTRAINT_PRIMARYKEY)
        return Result::Exists;
    fail("adding the account failed");
    return Result::Failed;
}

AccountStore::Result AccountStore::remove(std::string_view name) {
    Statement st(statement(Query::Remove));
    st.text(1, name);
    if (st.step() != SQLITE_DONE) {
        fail("removing the account failed");
        return Result::Failed;
    }
    // As in setVerifier, deleting nothing is a success to SQLite, and only the row count reveals
    // that the account was missing.
    return sqlite3_changes(m_db) > 0 ? Result::Done : Result::Missing;
}

std::optional<std::vector<std::string>> AccountStore::list() {
    Statement st(statement(Query::List));
    std::vector<std::string> names;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) names.push_back(st.columnText(0));
    // The loop stops at anything that is not a row. Only SQLITE_DONE means the list is complete;
    // otherwise the names gathered so far are dropped.
    if (rc != SQLITE_DONE) {
        fail("listing the accounts failed");
        return std::nullopt;
    }
    return names;
}

namespace {

// The verifier in columns first.. of a row; false when the row is damaged.
bool readVerifier(Statement& st, int first, proto::ScramVerifier& v) {
    // v may be partly filled when this returns false, since the salt is copied before the checks,
    // so callers must not use it then.
    const auto salt = st.columnBlob(first);
    const std::int64_t iterations = st.columnInt(first + 1);
    v.salt.assign(salt.begin(), salt.end());
    // The range is checked on the 64-bit value, before the cast below: 4294967296 would otherwise
    // be stored as 0 iterations.
    if (iterations < proto::kScramMinIterations || iterations > UINT32_MAX || salt.empty() ||
        !copyDigest(st.columnBlob(first + 2), v.storedKey) ||
        !copyDigest(st.columnBlob(first + 3), v.serverKey))
        return false;
    v.iterations = static_cast<std::uint32_t>(iterations);
    return true;
}

} // namespace

AccountStore::Result AccountStore::find(std::string_view name, proto::ScramVerifier& v) {
    Statement st(statement(Query::Find));
    st.text(1, name);
    const int rc = st.step();
    // The name is the primary key, so a single step decides: a row is the account, and SQLITE_DONE
    // means there is none.
    if (rc == SQLITE_DONE) return Result::Missing;
    if (rc != SQLITE_ROW) {
        fail("reading the account failed");
        return Result::Failed;
    }
    if (!readVerifier(st, 0, v)) {
        // Set by hand rather than through fail, because SQLite saw no error here and its message
        // would mislead.
        m_error = "the account row of a user is damaged";
        return Result::Failed;
    }
    return Result::Done;
}

bool AccountStore::forEach(
    const std::function<void(std::string name, proto::ScramVerifier)>& visit) {
    Statement st(statement(Query::All));
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        proto::ScramVerifier v;
        std::string name = st.columnText(0);
        if (!readVerifier(st, 1, v)) {
            m_error = "the account row of a user is damaged";
            return false;
        }
        // Runs while the read is still open, so a slow visitor holds off writers, and one that
        // calls forEach on this store would reset the statement in use. Rows before a damaged one
        // have already been visited when false is returned.
        visit(std::move(name), std::move(v));
    }
    if (rc != SQLITE_DONE) {
        fail("reading the accounts failed");
        return false;
    }
    return true;
}

// True with found false means there is no such row; true with found true means value was filled.
// On a row of the wrong size found is true but the result is false, so check the result first.
bool AccountStore::secret(std::string_view name, std::span<std::uint8_t> value, bool& found) {
    Statement st(statement(Query::Secret));
    st.text(1, name);
    const int rc = st.step();
    found = rc == SQLITE_ROW;
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) {
        fail("reading the server secrets failed");
        return false;
    }
    const auto blob = st.columnBlob(0);
    if (blob.size() != value.size()) {
        m_error = "a stored server secret has the wrong size";
        return false;
    }
    std::copy(blob.begin(), blob.end(), value.begin());
    return true;
}

// A plain INSERT: if the row already exists this fails rather than replacing a secret that may be
// in use.
bool AccountStore::storeSecret(std::string_view name, proto::ByteView value) {
    Statement st(statement(Query::StoreSecret));
    st.text(1, name).blob(2, value);
    if (st.step() != SQLITE_DONE) {
        fail("storing a server secret failed");
        return false;
    }
    return true;
}

bool AccountStore::serverKey(proto::EcKeyPair& key) {
    bool found = false;
    // A read error must stop here. Treating it like a missing row would generate a new key and
    // change the server's identity.
    if (!secret(kStaticKeyName, key.priv, found)) return false;
    if (found) {
        // Only the private half is stored; the public half is computed from it on each load, which
        // also rejects an invalid stored value.
        if (proto::ecDerivePublic(key)) return true;
        m_error = "the stored static key is not a valid P-256 key";
        return false;
    }
    if (!proto::ecGenerate(key)) {
        m_error = "generating the static key failed";
        return false;
    }
    // The new key counts only if it was stored, since otherwise the next start would come up with
    // a different one.
    return storeSecret(kStaticKeyName, key.priv);
}

// Follows the same path as serverKey: a read error ends it, a stored value is returned, and a new
// one is valid only once it is saved.
bool AccountStore::mockSecret(proto::Digest& value) {
    bool found = false;
    if (!secret(kMockSecretName, value, found)) return false;
    if (found) return true;
    if (!proto::randomBytes(value)) {
        m_error = "the system random generator failed";
        return false;
    }
    return storeSecret(kMockSecretName, value);
}

std::optional<proto::ScramVerifier> makeVerifier(std::string_view password) {
    // A fresh salt on each call gives two accounts with the same password different verifiers.
    // Without random bytes no verifier is made.
    std::array<std::uint8_t, kSaltSize> salt{};
    if (!proto::randomBytes(salt)) return std::nullopt;
    return proto::scramMakeVerifier(password, salt, kDefaultIterations);
}

} // namespace kw::server
