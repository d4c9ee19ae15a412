// `kwserver user add|remove|list|passwd`: account management, on the SQLite database file or,
// in cluster mode, on the replicated bucket (server/cluster/user_command_kv.cpp). Both run the
// same actions with the same messages and exit codes through AccountAccess.
#pragma once

#include "server/accounts.h"
#include "server/config.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::server {

// What the account commands need of a store: AccountStore and cluster::AccountsKv both offer
// it, with the same results.
class AccountAccess {
public:
    using Result = AccountStore::Result;
    virtual Result add(std::string_view user, const proto::ScramVerifier& verifier) = 0;
    virtual Result setVerifier(std::string_view user, const proto::ScramVerifier& verifier) = 0;
    virtual Result remove(std::string_view user) = 0;
    virtual Result find(std::string_view user, proto::ScramVerifier& verifier) = 0;
    virtual std::optional<std::vector<std::string>> list() = 0;
    virtual std::string lastError() const = 0;

protected:
    ~AccountAccess() = default;
};

template <class Store>
class AccountAccessOf final : public AccountAccess {
public:
    explicit AccountAccessOf(Store& store) : m_store(store) {}
    Result add(std::string_view user, const proto::ScramVerifier& v) override {
        return m_store.add(user, v);
    }
    Result setVerifier(std::string_view user, const proto::ScramVerifier& v) override {
        return m_store.setVerifier(user, v);
    }
    Result remove(std::string_view user) override { return m_store.remove(user); }
    Result find(std::string_view user, proto::ScramVerifier& v) override {
        return m_store.find(user, v);
    }
    std::optional<std::vector<std::string>> list() override { return m_store.list(); }
    std::string lastError() const override { return m_store.lastError(); }

private:
    Store& m_store;
};

// Runs add, remove, list or passwd on the given accounts; the process exit code. Messages go
// to standard error, the list to standard output.
int runUserAction(AccountAccess& accounts, const UserCommand& command);

// The SQLite form (`--db FILE`); the process exit code.
int runUserCommand(const UserCommand& command);

} // namespace kw::server
