// The accounts as the login reads them: every verifier in memory, so that a login looks up a
// name without a database round trip (an anonymous login only asks whether the name has an
// account). The table is an immutable snapshot that changes are copied into and then published
// whole: a reader keeps the snapshot it holds until the version number says that a newer one
// exists, so looking up takes one atomic load and no lock, from any number of event loops.
// Changes reach it from the account file (AccountFileWatch) or the cluster's bucket watch
// (cluster::AccountMirror), both through set/remove/replace.
#pragma once

#include "server/accounts.h"

#include "proto/scram.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kw::server {

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
        return std::hash<std::string_view>{}(name);
    }
};
using AccountMap = std::unordered_map<std::string, proto::ScramVerifier, NameHash, std::equal_to<>>;

class AccountTable {
public:
    AccountTable() : m_current(std::make_shared<const AccountMap>()) {}
    AccountTable(const AccountTable&) = delete;
    AccountTable& operator=(const AccountTable&) = delete;

    // Every account at once (a load of the whole file).
    void replace(AccountMap accounts);
    // One account made or changed, or removed. Each copies the table: changes are rare (an
    // operator's command), lookups are on every login.
    void set(std::string_view user, const proto::ScramVerifier& verifier);
    void remove(std::string_view user);
    std::size_t size() const;

    // What one event loop reads through. Not shared between threads: each loop has its own.
    class Reader {
    public:
        explicit Reader(const AccountTable& table) : m_table(table) {}
        AccountStore::Result find(std::string_view user, proto::ScramVerifier& verifier);

    private:
        const AccountTable& m_table;
        std::shared_ptr<const AccountMap> m_snapshot;
        std::uint64_t m_version = 0; // of m_snapshot; the table starts at 1
    };

private:
    void publish(std::shared_ptr<const AccountMap> next);
    std::shared_ptr<const AccountMap> current() const;

    mutable std::mutex m_mutex; // writers, and a reader taking a newer snapshot
    std::shared_ptr<const AccountMap> m_current;
    std::atomic<std::uint64_t> m_version{1};
};

} // namespace kw::server
