// The account database: SCRAM-SHA-256 verifiers only (RFC 5802 section 9: the server keeps
// salt, iteration count, StoredKey and ServerKey, never the password), plus the server's static
// key and mock-salt secret so that both survive a restart. The file is created 0600.
#pragma once

#include "proto/crypto.h"
#include "proto/scram.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kw::server {

inline constexpr std::size_t kSaltSize = 16;
// PBKDF2 rounds for new verifiers, twice RFC 7677's minimum: one login's PBKDF2 costs the node
// about 2.7 ms here (1.5 ms at 4096; measured on the 15-core build machine under load).
// Verifiers made with another count keep working: the count is stored with each one.
inline constexpr std::uint32_t kDefaultIterations = 8192;
static_assert(kDefaultIterations >= proto::kScramMinIterations);

class AccountStore {
public:
    // Create: the server and `user add` make the file when it is missing. Existing: it must be
    // there already (remove, passwd, a reload). ReadOnly: it must be there and is only read
    // (list). A file that is not an account database is refused in the last two modes.
    enum class Mode { Create, Existing, ReadOnly };
    // Opens the database; nullptr with a sentence in error when it cannot.
    static std::unique_ptr<AccountStore> open(const std::string& path, std::string& error,
                                              Mode mode = Mode::Create);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    enum class Result { Done, Exists, Missing, Failed };
    Result add(std::string_view name, const proto::ScramVerifier& verifier);
    Result remove(std::string_view name);
    // A new verifier for an existing account (Missing when there is none).
    Result setVerifier(std::string_view name, const proto::ScramVerifier& verifier);
    // Opens the same file again and reads from the new handle from now on (SIGHUP: the file
    // may have been replaced); false with a reason, and the old handle kept, when it cannot.
    bool reopen(std::string& error);
    const std::string& path() const { return m_path; }
    std::optional<std::vector<std::string>> list(); // sorted; nullopt on a database error

    // Missing when the user has no account; Failed on a database error.
    Result find(std::string_view name, proto::ScramVerifier& verifier);
    // Every account, name by name; false on a database error or a damaged row (visit is then
    // not called again). For the server's table in memory (server/account_table.h).
    bool forEach(const std::function<void(std::string name, proto::ScramVerifier)>& visit);

    // The static P-256 key and the mock secret: read from the database, or made and stored
    // on first use.
    bool serverKey(proto::EcKeyPair& key);
    bool mockSecret(proto::Digest& secret);

    const std::string& lastError() const { return m_error; }

private:
    // The statements this store runs, each prepared on first use and kept for the life of the
    // handle it was prepared on: a login's lookup then only binds and steps.
    enum class Query { Find, Add, Remove, SetVerifier, List, Secret, StoreSecret, All, Count };

    AccountStore(sqlite3* db, std::string path) : m_db(db), m_path(std::move(path)) {}
    sqlite3_stmt* statement(Query query);
    bool exec(const char* sql);
    bool secret(std::string_view name, std::span<std::uint8_t> value, bool& found);
    bool storeSecret(std::string_view name, proto::ByteView value);
    void fail(const char* what);

    sqlite3* m_db;
    std::array<sqlite3_stmt*, static_cast<std::size_t>(Query::Count)> m_statements{};
    std::string m_path;
    std::string m_error;
};

// A verifier for a new password: 16 random salt bytes, kDefaultIterations.
std::optional<proto::ScramVerifier> makeVerifier(std::string_view password);

} // namespace kw::server
