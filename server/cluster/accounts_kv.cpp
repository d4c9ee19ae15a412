/*
 * Keeps the account verifiers in a NATS JetStream key-value bucket, one key per user, and turns
 * its entries into AccountChange values. AccountsKv reads and writes the bucket; its watch
 * combines a bus subscription with a watcher thread that posts to the event loop, and both feed
 * the same handler through changeOf. AccountMirror gathers changes in m_initial until setReady and
 * applies them to the shared table after that. importAccounts copies accounts from the SQLite
 * store without overwriting any that the bucket already holds.
 */
#include "server/cluster/accounts_kv.h"

#include "server/cluster/quorum.h"

#include "server/cluster/bus.h"
#include "server/log.h"

#include "proto/crypto.h"
#include "proto/messages.h"

#include <nats/nats.h>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

namespace kw::server::cluster {
namespace {

// The user name follows in hex, so names with dots, spaces or wildcards still give a valid key:
// "bob" becomes u.626f62.
constexpr std::string_view kKeyPrefix = "u.";
// The first field of each stored value. decodeVerifier demands an exact match, so changing it
// makes every entry already in the bucket unreadable.
constexpr std::string_view kFormatVersion = "1";
// In bytes, so at most 128 hex digits are accepted from the bucket.
constexpr std::size_t kMaxSalt = 64;

// One name has exactly one key: upper case is refused.
std::optional<proto::Bytes> unhex(std::string_view text) {
    proto::Bytes out;
    if (!proto::fromHex(text, out)) return std::nullopt;
    return out;
}

// Split at every space: "a  b" and "a b " hold an empty field, which no value may have.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto space = line.find(' ');
        // Without a further space, substr takes the whole rest, so there is at least one field
        // even for an empty line. The views point into the caller's text and must not outlive it.
        out.push_back(line.substr(0, space));
        if (space == std::string_view::npos) return out;
        line.remove_prefix(space + 1);
    }
}

// Takes the optional as unhex returns it, so bad hex and a wrong length fail in the same way.
bool toDigest(const std::optional<proto::Bytes>& bytes, proto::Digest& digest) {
    if (!bytes || bytes->size() != digest.size()) return false;
    std::copy(bytes->begin(), bytes->end(), digest.begin());
    return true;
}

std::string statusText(natsStatus s) {
    // The library keeps this detail per thread and for the last error only, so call this right
    // after the failing call and on the same thread.
    const char* detail = nats_GetLastError(nullptr);
    std::string out = natsStatus_GetText(s);
    if (detail && *detail && out != detail) out += std::string(" (") + detail + ")";
    return out;
}

// Falls back to 1 when the list cannot be had, which leads openOrCreate to ask for a single
// replica. The array and each string in it belong to the caller and are freed here.
int knownServers(natsConnection* conn) {
    char** servers = nullptr;
    int count = 0;
    if (natsConnection_GetServers(conn, &servers, &count) != NATS_OK) return 1;
    for (int i = 0; i < count; ++i) free(servers[i]);
    free(servers);
    return count;
}

// One entry, from the consumer (an entry) or from the bucket's subject (a message).
AccountChange changeOf(std::string_view key, bool put, std::string_view value) {
    AccountChange change;
    // A key that does not decode leaves change.user empty. AccountMirror::apply uses that to tell
    // a foreign key, which it only logs, from a damaged value of a known user, which ends the
    // account.
    auto user = userOfKey(key);
    if (!user) {
        change.kind = AccountChange::Kind::Refused;
        change.reason = "the key \"" + printable(std::string(key)) + "\" is not an account key";
        return change;
    }
    change.user = std::move(*user);
    // The value is not looked at for a removal, because a delete or purge marker carries no
    // verifier.
    if (!put) {
        change.kind = AccountChange::Kind::Removed;
        return change;
    }
    auto verifier = decodeVerifier(value);
    if (!verifier) {
        change.kind = AccountChange::Kind::Refused;
        change.reason = "the account of " + printable(change.user) +
                        " does not hold a verifier in the expected format";
        return change;
    }
    change.verifier = std::move(*verifier);
    return change;
}

AccountChange changeOf(kvEntry* entry) {
    // Views into the entry's own memory, so the entry may be destroyed only after the change has
    // been built.
    const std::string_view value(static_cast<const char*>(kvEntry_Value(entry)),
                                 static_cast<std::size_t>(kvEntry_ValueLen(entry)));
    return changeOf(kvEntry_Key(entry), kvEntry_Operation(entry) == kvOp_Put, value);
}

// A write as it crossed the bucket's subject $KV.<bucket>.<key>; a delete or purge says so in
// its KV-Operation header.
AccountChange changeOf(const BusMessage& message, std::string_view subjectPrefix) {
    // The subscription matches only subjects below the prefix, so the subject is long enough to
    // cut.
    const std::string_view key = std::string_view(message.subject).substr(subjectPrefix.size());
    const auto op = message.headers.find("KV-Operation");
    // A plain write has no such header. Its mere presence counts as a removal, whatever it says.
    return changeOf(key, op == message.headers.end(), message.data);
}

} // namespace

// The limit counts bytes, not characters. userOfKey applies the same bounds on the way back, so
// the two accept the same set of names.
std::optional<std::string> accountKey(std::string_view user) {
    if (user.empty() || user.size() > proto::kMaxName) return std::nullopt;
    return std::string(kKeyPrefix) + proto::toHex(proto::view(user));
}

std::optional<std::string> userOfKey(std::string_view key) {
    // A key shorter than the prefix gives a shorter piece here and fails the comparison, which
    // makes the substr below valid.
    if (key.substr(0, kKeyPrefix.size()) != kKeyPrefix) return std::nullopt;
    auto bytes = unhex(key.substr(kKeyPrefix.size()));
    if (!bytes || bytes->empty() || bytes->size() > proto::kMaxName) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Five fields separated by single spaces: version, iterations, then salt, stored key and server
// key in hex. With 8192 iterations, a 16-byte salt and 32-byte digests that is 1+4+32+64+64
// characters and 4 spaces, 169 in all. decodeVerifier must change along with it.
std::string encodeVerifier(const proto::ScramVerifier& v) {
    return std::string(kFormatVersion) + ' ' + std::to_string(v.iterations) + ' ' +
           proto::toHex(v.salt) + ' ' + proto::toHex(v.storedKey) + ' ' + proto::toHex(v.serverKey);
}

std::optional<proto::ScramVerifier> decodeVerifier(std::string_view value) {
    const auto parts = fields(value);
    if (parts.size() != 5 || parts[0] != kFormatVersion ||
        std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); }))
        return std::nullopt;
    std::uint64_t iterations = 0;
    const auto [ptr, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(),
                                           iterations);
    // The number must fill its field: "8192x" parses as 8192 but stops before the x and is
    // refused. Parsing into 64 bits lets 4294967296 be read and then rejected, where a cast to 32
    // bits would turn it into 0.
    if (ec != std::errc() || ptr != parts[1].data() + parts[1].size() ||
        iterations < proto::kScramMinIterations || iterations > UINT32_MAX)
        return std::nullopt;
    proto::ScramVerifier v;
    v.iterations = static_cast<std::uint32_t>(iterations);
    auto salt = unhex(parts[2]);
    if (!salt || salt->empty() || salt->size() > kMaxSalt) return std::nullopt;
    v.salt = std::move(*salt);
    if (!toDigest(unhex(parts[3]), v.storedKey) || !toDigest(unhex(parts[4]), v.serverKey))
        return std::nullopt;
    return v;
}

std::unique_ptr<AccountsKv> AccountsKv::open(Bus& bus, const AccountsKvOptions& options,
                                             std::string& error) {
    std::unique_ptr<AccountsKv> store(new AccountsKv());
    store->m_bus = &bus;
    store->m_bucket = options.bucket;
    store->m_timeout = options.timeout;
    jsOptions jsOpts;
    jsOptions_Init(&jsOpts);
    jsOpts.Wait = options.timeout.count();
    natsStatus s = natsConnection_JetStream(&store->m_js, bus.connection(), &jsOpts);
    if (s != NATS_OK) {
        error = "JetStream is not available on the NATS connection: " + statusText(s);
        return nullptr;
    }
    int created = 0; // the replicas asked for, when this call made the bucket
    std::string detail;
    // JetStream answers some lookups with a plain error while its meta leader settles (a member
    // that starts right after another one made or changed the bucket, say): those are asked
    // again for the same time that one unanswered request gets, then given up with their text.
    const auto giveUpAt = std::chrono::steady_clock::now() + options.timeout;
    for (;;) {
        s = static_cast<natsStatus>(openOrCreate(*store, options, created));
        // Success ends the loop, and so does silence: a request that got no answer is not repeated
        // but explained by unansweredReason below. Only errors that the server did answer with are
        // tried again.
        if (s == NATS_OK || s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS) break;
        detail = statusText(s);
        // Checked after the attempt, so at least one is made, and the total may exceed the timeout
        // by the last request. The calling thread sleeps between attempts.
        if (std::chrono::steady_clock::now() >= giveUpAt) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (s != NATS_OK) {
        error = "cannot open the account bucket " + options.bucket + ": " +
                (s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS
                     ? unansweredReason(bus.connection(), options.bucket, created,
                                        s == NATS_TIMEOUT, options.timeout)
                     : detail);
        return nullptr;
    }
    kvStatus* status = nullptr;
    // A bucket that was already there, or that another member made, may have a different replica
    // count from the one asked for. If the status cannot be read, m_replicas stays as openOrCreate
    // left it.
    if (kvStore_Status(&status, store->m_kv) == NATS_OK) {
        store->m_replicas = static_cast<int>(kvStatus_Replicas(status));
        kvStatus_Destroy(status);
    }
    return store;
}

int AccountsKv::openOrCreate(AccountsKv& store, const AccountsKvOptions& options, int& created) {
    natsStatus s = js_KeyValue(&store.m_kv, store.m_js, options.bucket.c_str());
    // Only a definite "not found" leads to creating the bucket; other errors go back to open,
    // which decides whether to retry.
    if (s == NATS_NOT_FOUND) {
        // An option above 0 wins. Otherwise there is one replica per known server, up to 3: one
        // server gives 1, two give 2, five give 3.
        store.m_replicas = options.replicas > 0
                               ? options.replicas
                               : std::min(3, knownServers(store.m_bus->connection()));
        kvConfig cfg;
        kvConfig_Init(&cfg);
        cfg.Bucket = options.bucket.c_str();
        cfg.Description = "kwserver accounts: SCRAM-SHA-256 verifiers";
        // Keeps just the latest value of each key, so a changed password pushes out the old
        // verifier.
        cfg.History = 1;
        cfg.StorageType = js_FileStorage;
        // created is set before the request, so open can name the replica count even if creating
        // the bucket goes unanswered.
        cfg.Replicas = created = store.m_replicas;
        s = js_CreateKeyValue(&store.m_kv, store.m_js, &cfg);
        if (s == NATS_OK)
            logLine("cluster accounts: created the bucket " + options.bucket + " with " +
                    std::to_string(store.m_replicas) + " replicas");
        // Members that start together race to create it; whoever lost takes the winner's,
        // even when it counted another number of NATS nodes and so asked for other replicas.
        else if (js_KeyValue(&store.m_kv, store.m_js, options.bucket.c_str()) == NATS_OK)
            s = NATS_OK;
    }
    return s;
}

// Requests that got no answer are explained by how long they waited, while errors that came back
// are passed on with their own text. Both look at the connection and the replica count to say what
// the bucket lacks.
std::string AccountsKv::failure(int status) const {
    const auto s = static_cast<natsStatus>(status);
    if (s != NATS_TIMEOUT && s != NATS_NO_RESPONDERS)
        return quorumReason(m_bus->connection(), m_bucket, m_replicas, statusText(s), false);
    return unansweredReason(m_bus->connection(), m_bucket, m_replicas, s == NATS_TIMEOUT,
                            m_timeout);
}

AccountsKv::~AccountsKv() {
    // The bucket handle was made from the JetStream context, so it is released first.
    kvStore_Destroy(m_kv);
    jsCtx_Destroy(m_js);
}

// Turns a name that cannot be a key into a message in m_error, so find, add and setVerifier reject
// it before any request is sent.
bool AccountsKv::keyFor(std::string_view user, std::string& key) {
    auto made = accountKey(user);
    if (!made) {
        m_error = "a user name must be 1 to " + std::to_string(proto::kMaxName) + " bytes";
        return false;
    }
    key = std::move(*made);
    return true;
}

AccountsKv::Result AccountsKv::find(std::string_view user, proto::ScramVerifier& verifier) {
    std::string key;
    if (!keyFor(user, key)) return Result::Failed;
    kvEntry* entry = nullptr;
    const natsStatus s = kvStore_Get(&entry, m_kv, key.c_str());
    if (s == NATS_NOT_FOUND) return Result::Missing;
    if (s != NATS_OK) {
        m_error = "reading the account failed: " + failure(s);
        return Result::Failed;
    }
    const AccountChange change = changeOf(entry);
    kvEntry_Destroy(entry);
    // An entry that exists but does not decode is Failed, not Missing, so a caller does not take a
    // damaged account for a free name.
    if (change.kind != AccountChange::Kind::Set) {
        m_error = change.reason;
        return change.kind == AccountChange::Kind::Removed ? Result::Missing : Result::Failed;
    }
    verifier = change.verifier;
    return Result::Done;
}

AccountsKv::Result AccountsKv::add(std::string_view user, const proto::ScramVerifier& verifier) {
    std::string key;
    if (!keyFor(user, key)) return Result::Failed;
    const std::string value = encodeVerifier(verifier);
    uint64_t revision = 0;
    // The server accepts this only while the key holds no value, so of two members adding the same
    // name at once, one is refused.
    const natsStatus s = kvStore_Create(&revision, m_kv, key.c_str(), value.data(),
                                        static_cast<int>(value.size()));
    if (s == NATS_OK) return Result::Done;
    // Create fails on an existing key with a JetStream "wrong last sequence" error.
    proto::ScramVerifier existing;
    // Reading the account back tells a name already taken from any other failure, without
    // depending on the error code of the create.
    if (find(user, existing) == Result::Done) return Result::Exists;
    m_error = "adding the account failed: " + failure(s);
    return Result::Failed;
}

AccountsKv::Result AccountsKv::setVerifier(std::string_view user,
                                           const proto::ScramVerifier& verifier) {
    std::string key;
    if (!keyFor(user, key)) return Result::Failed;
    kvEntry* entry = nullptr;
    natsStatus s = kvStore_Get(&entry, m_kv, key.c_str());
    if (s == NATS_NOT_FOUND) return Result::Missing;
    if (s != NATS_OK) {
        m_error = "reading the account failed: " + failure(s);
        return Result::Failed;
    }
    // Taken before the entry is freed. If this is 7 and another member writes revision 8
    // meanwhile, the update that expects 7 is refused.
    const uint64_t last = kvEntry_Revision(entry);
    kvEntry_Destroy(entry);
    const std::string value = encodeVerifier(verifier);
    uint64_t revision = 0;
    // Update only the revision just read, so a concurrent remove is not undone.
    s = kvStore_Update(&revision, m_kv, key.c_str(), value.data(), static_cast<int>(value.size()),
                       last);
    if (s == NATS_OK) return Result::Done;
    // An unanswered request gets the connection's explanation; an answered refusal is reported as
    // a concurrent change.
    m_error = s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS
                  ? "changing the account failed: " + failure(s)
                  : "the account changed meanwhile, nothing was changed; try "
                    "again (" +
                        statusText(s) + ")";
    return Result::Failed;
}

AccountsKv::Result AccountsKv::remove(std::string_view user) {
    proto::ScramVerifier existing;
    const Result found = find(user, existing);
    // A purge also succeeds for a key that never existed, so only this lookup can report Missing.
    // On Failed, m_error already holds the reason from find.
    if (found != Result::Done) return found == Result::Failed ? Result::Failed : Result::Missing;
    std::string key;
    // Cannot fail here, since find has just accepted the same name.
    keyFor(user, key);
    // Purge, not delete: the old verifier does not stay in the bucket's history.
    const natsStatus s = kvStore_Purge(m_kv, key.c_str(), nullptr);
    if (s == NATS_OK) return Result::Done;
    m_error = "removing the account failed: " + failure(s);
    return Result::Failed;
}

std::optional<std::vector<std::string>> AccountsKv::list() {
    kvKeysList keys{};
    const natsStatus s = kvStore_Keys(&keys, m_kv, nullptr);
    std::vector<std::string> users;
    if (s == NATS_NOT_FOUND) return users; // an empty bucket
    if (s != NATS_OK) {
        m_error = "listing the accounts failed: " + failure(s);
        return std::nullopt;
    }
    // Keys that are not account keys are skipped without an error. The names are decoded into new
    // strings, so the key list can be freed right after.
    for (int i = 0; i < keys.Count; ++i)
        if (auto user = userOfKey(keys.Keys[i])) users.push_back(std::move(*user));
    kvKeysList_Destroy(&keys);
    // Byte order, the same as the SQLite store's ORDER BY name, so both lists read alike.
    std::sort(users.begin(), users.end());
    return users;
}

// The watch thread's state. `alive` is cleared on the loop by ~AccountWatch, so a change that
// was posted just before is dropped rather than delivered to a handler that is gone.
struct AccountWatch::State {
    // watch fills in these fields before it starts the thread, and the thread reads them without a
    // lock, so they must not change while it runs.
    asio::io_context* io = nullptr;
    Bus* bus = nullptr;
    std::uint64_t subscription = 0;
    kvWatcher* watcher = nullptr;
    AccountsKv::ChangeHandler onChange;
    std::function<void()> ready;
    // Posted closures hold their own reference, so the flag can still be read after the State is
    // gone.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::thread thread;

    void run() {
        for (;;) {
            kvEntry* entry = nullptr;
            const natsStatus s = kvWatcher_Next(&entry, watcher, 1000);
            // The wait is cut into one-second pieces; a quiet bucket just goes round again.
            if (s == NATS_TIMEOUT) continue;
            if (s != NATS_OK) return; // NATS_ILLEGAL_STATE once stopped
            // A null entry marks the end of the snapshot the watcher starts with. It is posted
            // through the same queue as the entries before it, so ready follows them on the loop.
            if (!entry) {
                post([this] {
                    if (ready) ready();
                });
                continue;
            }
            // The change is built and the entry freed on this thread; only the finished change
            // travels to the loop.
            AccountChange change = changeOf(entry);
            kvEntry_Destroy(entry);
            post([this, change = std::move(change)] { onChange(change); });
        }
    }
    template <class F>
    void post(F f) {
        // f uses the State through a plain pointer, so it may run only after the flag has been
        // checked.
        asio::post(*io, [alive = alive, f = std::move(f)] {
            if (*alive) f();
        });
    }
};

std::unique_ptr<AccountWatch> AccountsKv::watch(ChangeHandler onChange, std::function<void()> ready,
                                                std::string& error) {
    auto state = std::make_shared<AccountWatch::State>();
    state->io = &m_bus->io();
    state->bus = m_bus;
    state->onChange = std::move(onChange);
    state->ready = std::move(ready);
    // Subscribe first, so no write falls between the consumer's snapshot and this.
    const std::string prefix = "$KV." + m_bucket + ".";
    // A write may arrive twice, here and from the watcher. AccountMirror::apply sets or erases by
    // user name, so a repeat leaves the same result. The plain pointer stays valid because
    // ~AccountWatch unsubscribes before the State goes.
    state->subscription = m_bus->subscribe(prefix + ">",
                                           [raw = state.get(), prefix](const BusMessage& message) {
                                               raw->onChange(changeOf(message, prefix));
                                           });
    if (!state->subscription) {
        error = "cannot follow the account bucket: " + m_bus->lastError();
        return nullptr;
    }
    kvWatchOptions opts;
    kvWatchOptions_Init(&opts);
    const natsStatus s = kvStore_WatchAll(&state->watcher, m_kv, &opts);
    if (s != NATS_OK) {
        // The subscription refers to the State, which is freed on return, so it has to be
        // cancelled first.
        m_bus->unsubscribe(state->subscription);
        error = "cannot watch the account bucket: " + statusText(s);
        return nullptr;
    }
    // Started last, when nothing after it can fail and leave a running thread behind.
    state->thread = std::thread([raw = state.get()] { raw->run(); });
    return std::unique_ptr<AccountWatch>(new AccountWatch(std::move(state)));
}

AccountWatch::~AccountWatch() {
    *m_state->alive = false;
    // The order matters: the flag above drops changes already posted, then the subscription ends,
    // and stopping the watcher makes kvWatcher_Next return an error. Without that stop, the join
    // below would wait forever on a thread that treats timeouts as normal.
    m_state->bus->unsubscribe(m_state->subscription);
    kvWatcher_Stop(m_state->watcher);
    if (m_state->thread.joinable()) m_state->thread.join();
    // The watcher's subscription may be freed only once the connection has closed.
    m_state->bus->releaseAfterClose([watcher = m_state->watcher] { kvWatcher_Destroy(watcher); });
}

// Carries on after a failed account and counts it, keeping only the first failure's text. If the
// list itself cannot be read, that counts as one failure.
ImportReport importAccounts(AccountStore& from, AccountsKv& to) {
    ImportReport report;
    const auto users = from.list();
    if (!users) {
        report.error = from.lastError();
        ++report.failed;
        return report;
    }
    for (const auto& user : *users) {
        proto::ScramVerifier verifier;
        AccountStore::Result r = from.find(user, verifier);
        std::string why = from.lastError();
        if (r == AccountStore::Result::Done) {
            // add never overwrites, so a name already in the bucket keeps its verifier there and
            // is counted as kept. Running the import again is therefore harmless to accounts
            // changed since.
            r = to.add(user, verifier);
            why = to.lastError();
        }
        if (r == AccountStore::Result::Done) {
            ++report.added;
        } else if (r == AccountStore::Result::Exists) {
            ++report.kept;
        } else {
            ++report.failed;
            if (report.error.empty()) report.error = printable(user) + ": " + why;
        }
    }
    return report;
}

void AccountMirror::apply(const AccountChange& change) {
    switch (change.kind) {
    case AccountChange::Kind::Set:
        // Until the snapshot is complete, changes collect in m_initial and the shared table keeps
        // what it held, so its readers do not see a half-filled list.
        if (m_ready)
            m_table.set(change.user, change.verifier);
        else
            m_initial[change.user] = change.verifier;
        break;
    case AccountChange::Kind::Refused:
        logLine("cluster accounts: ignoring an entry of the account bucket: " + change.reason);
        // A damaged entry of a known user ends that account here: no login on a stale verifier.
        if (change.user.empty()) break;
        [[fallthrough]];
    case AccountChange::Kind::Removed:
        if (m_ready)
            m_table.remove(change.user);
        else if (auto it = m_initial.find(change.user); it != m_initial.end())
            m_initial.erase(it);
        break;
    }
}

// Before setReady this answers from the entries received so far, so Missing may only mean that the
// account has not arrived yet.
AccountMirror::Result AccountMirror::find(std::string_view user,
                                          proto::ScramVerifier& verifier) const {
    if (m_ready) return m_reader.find(user, verifier);
    auto it = m_initial.find(user);
    if (it == m_initial.end()) return Result::Missing;
    verifier = it->second;
    return Result::Done;
}

void AccountMirror::setReady() {
    // A second call must do nothing: m_initial is empty by then, and replacing the table with it
    // would remove every account.
    if (m_ready) return;
    m_table.replace(std::move(m_initial));
    // A moved-from map is valid but its contents are unspecified, so it is emptied explicitly.
    m_initial.clear();
    m_ready = true;
}

} // namespace kw::server::cluster
