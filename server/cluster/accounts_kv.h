// Accounts in cluster mode: one JetStream key-value bucket, replicated by the NATS cluster,
// holding the same SCRAM-SHA-256 verifiers as the SQLite store (RFC 5802 section 9: salt,
// iteration count, StoredKey, ServerKey; never a password).
//
// Keys: "u." followed by the user name's bytes in lowercase hex, since KV keys allow only
// [-/_=.a-zA-Z0-9] and a user name may hold any byte. Values: one line,
// "1 ITERATIONS SALT STOREDKEY SERVERKEY" with the three byte strings in lowercase hex; the
// leading 1 is the format's version. Anything else in the bucket is refused, never guessed at.
//
// The store's calls wait on the network (at most the JetStream timeout) and suit the account
// commands and the start of a member. A running member watches the bucket instead and answers
// logins from its AccountMirror, which a change reaches as soon as NATS delivers it.
#pragma once

#include "server/account_table.h"
#include "server/accounts.h"

#include "proto/scram.h"

#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct __jsCtx;
struct __kvStore;

namespace kw::server::cluster {

class Bus;

inline constexpr std::string_view kAccountsBucket = "kw_accounts";

// The bucket's key of a user name; nullopt for an empty name or one over proto::kMaxName.
std::optional<std::string> accountKey(std::string_view user);
// The user name of a key, nullopt unless the key is exactly what accountKey makes.
std::optional<std::string> userOfKey(std::string_view key);
std::string encodeVerifier(const proto::ScramVerifier& verifier);
std::optional<proto::ScramVerifier> decodeVerifier(std::string_view value);

struct AccountsKvOptions {
    std::string bucket{kAccountsBucket};
    int replicas = 0;                        // 0: three when NATS knows three servers
    std::chrono::milliseconds timeout{5000}; // each JetStream request
};

// One change of the bucket as a watcher sees it.
struct AccountChange {
    enum class Kind { Set, Removed, Refused };
    Kind kind = Kind::Set;
    std::string user;              // empty when the key itself is refused
    proto::ScramVerifier verifier; // for Set
    std::string reason;            // for Refused: which key and why, no value bytes
};

// A running watch of the bucket; stopping it (the destructor, on the bus's loop) joins its
// thread. Changes and the "initial state complete" call are posted to the bus's loop.
class AccountWatch {
public:
    ~AccountWatch();
    AccountWatch(const AccountWatch&) = delete;
    AccountWatch& operator=(const AccountWatch&) = delete;
    struct State;

private:
    friend class AccountsKv;
    explicit AccountWatch(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

class AccountsKv {
public:
    // Opens the bucket on the bus's connection, creating it when it does not exist yet.
    static std::unique_ptr<AccountsKv> open(Bus& bus, const AccountsKvOptions& options,
                                            std::string& error);
    ~AccountsKv();
    AccountsKv(const AccountsKv&) = delete;
    AccountsKv& operator=(const AccountsKv&) = delete;

    // The same results as AccountStore; names that make no key are Failed with lastError().
    using Result = AccountStore::Result;
    Result add(std::string_view user, const proto::ScramVerifier& verifier);
    Result setVerifier(std::string_view user, const proto::ScramVerifier& verifier);
    Result remove(std::string_view user);
    Result find(std::string_view user, proto::ScramVerifier& verifier);
    // Sorted user names; keys that are not account keys are left out. nullopt on a failure.
    std::optional<std::vector<std::string>> list();

    using ChangeHandler = std::function<void(const AccountChange&)>;
    // First every account as it stands, then every change, each as one handler call on the
    // bus's loop; `ready` runs once after the accounts that existed at the start. nullptr with
    // an error. Changes come two ways: the bucket's ordered consumer (which, when the NATS node
    // that holds it dies, resumes only after its idle heartbeats lapse, some 20 s) and a plain
    // subscription to the bucket's subjects on the member's own connection, which libnats
    // moves to another node at once. A change may thus arrive twice; applying it again is
    // harmless, and the consumer replays what it missed in order. The destructor belongs to
    // the loop's thread.
    std::unique_ptr<AccountWatch> watch(ChangeHandler onChange, std::function<void()> ready,
                                        std::string& error);

    int replicas() const { return m_replicas; }
    const std::string& lastError() const { return m_error; }

private:
    AccountsKv() = default;
    // Looks the bucket up, making it where it does not exist yet; a natsStatus.
    static int openOrCreate(AccountsKv& store, const AccountsKvOptions& options, int& created);
    bool keyFor(std::string_view user, std::string& key);
    // The status in words; for a timeout, whether the bucket has lost its quorum (quorum.h).
    std::string failure(int natsStatus) const;

    Bus* m_bus = nullptr;
    std::string m_bucket;
    std::chrono::milliseconds m_timeout{5000};
    __jsCtx* m_js = nullptr;
    __kvStore* m_kv = nullptr;
    int m_replicas = 1;
    std::string m_error;
};

// What one import from a SQLite account file did.
struct ImportReport {
    std::size_t added = 0;
    std::size_t kept = 0; // already in the bucket: left as it is there
    std::size_t failed = 0;
    std::string error; // the first failure, if any
};
// Copies every verifier of the SQLite file into the bucket; accounts that exist in both keep
// the bucket's verifier. Safe to run again.
ImportReport importAccounts(AccountStore& from, AccountsKv& to);

// The member's copy of the bucket, fed by a watch on the loop: logins look up here without
// waiting on the network.
class AccountMirror {
public:
    using Result = AccountStore::Result;
    // Applies one change. A refused entry is logged; when its key names a user, that user's
    // account is gone here until the bucket holds a valid verifier again. Until the watch is
    // ready the accounts are gathered and published to the table at once.
    void apply(const AccountChange& change);
    void setReady();
    bool ready() const { return m_ready; }
    // On the loop that the logins run on.
    Result find(std::string_view user, proto::ScramVerifier& verifier) const;
    std::size_t size() const { return m_ready ? m_table.size() : m_initial.size(); }
    const AccountTable& table() const { return m_table; }

private:
    AccountTable m_table;
    mutable AccountTable::Reader m_reader{m_table};
    AccountMap m_initial; // what the watch delivered before it was ready
    bool m_ready = false;
};

} // namespace kw::server::cluster
