/*
 * Connects a cluster member to NATS through libnats and moves everything that arrives on the
 * library's threads onto one asio loop. The path of a message is onMessage, which copies it, then
 * Shared::postDelivery, then Bus::deliver on the loop, which finds the handler by subscription id;
 * link changes take the same route to linkChanged. Shared outlives the Bus as long as a callback
 * context or a queued handler still holds it, and its mutex guards the last error and the
 * io_context pointer. Credentials and the server list are parsed first, then handed to connect.
 * Teardown has a fixed order: detach from the loop, close the connection, free the subscriptions,
 * free the connection.
 */
#include "server/cluster/bus.h"

#include "server/log.h"
#include "server/secret_file.h"

#include "proto/crypto.h"

#include <nats/nats.h>

#include <asio/post.hpp>

#include <charconv>
#include <mutex>

namespace kw::server::cluster {

// Reached from libnats threads. `bus` is read and written on the loop only: a delivery posted
// before the Bus went away finds it null and is dropped.
struct Bus::Shared : std::enable_shared_from_this<Bus::Shared> {
    explicit Shared(asio::io_context& context) : io(&context) {}
    Bus* bus = nullptr;
    mutable std::mutex mutex;
    std::string lastError;

    // Called from libnats threads as well as by the Bus's own methods, hence the lock. Each error
    // replaces the one before it.
    void setError(std::string text) {
        std::lock_guard lock(mutex);
        lastError = std::move(text);
    }
    // libnats may still call back (the disconnect and close that the destructor itself causes)
    // after the Bus and its io_context are gone: from then on nothing is posted.
    template <class F>
    void post(F f) {
        // The lock is held across asio::post, so detach cannot return while a post is still using
        // the io_context. asio::post never runs the handler inside the call, so a handler that
        // takes this mutex through setError cannot deadlock here.
        std::lock_guard lock(mutex);
        if (io) asio::post(*io, std::move(f));
    }
    // Once this returns, later posts are dropped silently, and the io_context may be destroyed
    // even if libnats still calls back.
    void detach() {
        std::lock_guard lock(mutex);
        io = nullptr;
    }
    void postLink(bool up) {
        // The queued handler holds its own reference to Shared, so `bus` can still be read, and
        // found null, after the Bus has been destroyed.
        post([self = shared_from_this(), up] {
            if (self->bus) self->bus->linkChanged(up);
        });
    }
    void postDelivery(std::uint64_t id, BusMessage message) {
        post([self = shared_from_this(), id, message = std::move(message)] {
            if (self->bus) self->bus->deliver(id, message);
        });
    }

private:
    asio::io_context* io; // guarded by mutex
};

namespace {

constexpr std::size_t kMaxCredentialsFile = 4096;

// A subscription's callback context: it keeps Shared alive until libnats has returned from the
// subscription's last callback (natsSubscription_SetOnCompleteCB), then deletes itself.
struct SubscriptionContext {
    std::shared_ptr<Bus::Shared> shared;
    std::uint64_t id;
};

// The connection's callback context, deleted by the closed callback, which is its last.
using ConnectionContext = std::shared_ptr<Bus::Shared>;

// nats_GetLastError reads a per-thread record, so call this on the thread where the libnats call
// failed and before making another one. The detail is left out when it merely repeats the status
// text.
std::string statusText(natsStatus s) {
    const char* text = natsStatus_GetText(s);
    const char* detail = nats_GetLastError(nullptr);
    std::string out = text ? text : "unknown NATS error";
    if (detail && *detail && out != detail) out += std::string(" (") + detail + ")";
    return out;
}

// A '\r' is stripped at the back only, which lets files with CRLF line ends parse; blanks inside
// the text stay.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool readSmallFile(const std::string& path, std::string& text, std::string& error) {
    return readSecretFile(path, "cluster credentials", SecretAccess::Private, kMaxCredentialsFile,
                          text, error);
}

// The connection callbacks run on libnats threads, so they touch no Bus member and just post.
void onDisconnected(natsConnection*, void* closure) {
    (*static_cast<ConnectionContext*>(closure))->postLink(false);
}

void onReconnected(natsConnection*, void* closure) {
    (*static_cast<ConnectionContext*>(closure))->postLink(true);
}

void onClosed(natsConnection*, void* closure) { delete static_cast<ConnectionContext*>(closure); }

void onAsyncError(natsConnection* nc, natsSubscription*, natsStatus err, void* closure) {
    auto shared = *static_cast<ConnectionContext*>(closure);
    const char* detail = nullptr;
    natsConnection_GetLastError(nc, &detail);
    std::string text = natsStatus_GetText(err);
    if (detail && *detail) text += std::string(": ") + detail;
    shared->setError(text);
    shared->post([text] { logLine("cluster bus: NATS reported an error: " + text); });
}

// Runs on a libnats thread. Everything is copied into the BusMessage, because the strings and
// bytes handed out by libnats belong to msg and die with it.
void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* context = static_cast<SubscriptionContext*>(closure);
    BusMessage message;
    message.subject = natsMsg_GetSubject(msg);
    if (const char* reply = natsMsg_GetReply(msg)) message.reply = reply;
    // Copied by length, not as a C string, so a payload may hold zero bytes.
    message.data.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    const char** keys = nullptr;
    int count = 0;
    // A message without headers gives a status other than NATS_OK and simply leaves the headers
    // empty.
    if (natsMsgHeader_Keys(msg, &keys, &count) == NATS_OK) {
        for (int i = 0; i < count; ++i) {
            const char* value = nullptr;
            if (natsMsgHeader_Get(msg, keys[i], &value) == NATS_OK && value)
                message.headers.emplace(keys[i], value);
        }
        // The caller owns just the array of keys; the strings in it belong to the message, so they
        // are not freed one by one.
        free(static_cast<void*>(keys));
    }
    natsMsg_Destroy(msg);
    context->shared->postDelivery(context->id, std::move(message));
}

void onSubscriptionComplete(void* closure) { delete static_cast<SubscriptionContext*>(closure); }

} // namespace

BusCredentials::~BusCredentials() { proto::secureWipe(password.data(), password.size()); }

std::optional<BusCredentials> readCredentials(const std::string& path, std::string& error) {
    std::string text;
    if (!readSmallFile(path, text, error)) return std::nullopt;
    BusCredentials creds;
    // `rest` and the views cut from it point into `text`, so `text` must stay unchanged until the
    // loop is done.
    std::string_view rest = text;
    int lineNo = 0;
    bool ok = true;
    while (ok && !rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        // A last line without '\n' gives npos: the line is then all that was left, and `rest`
        // becomes empty, which ends the loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        ++lineNo;
        if (line.empty() || line.front() == '#') continue;
        const auto space = line.find_first_of(" \t");
        const std::string_view key = line.substr(0, space);
        // The value is everything after the first blank, trimmed, so "password a b" yields "a b".
        const std::string_view value = space == std::string_view::npos ? std::string_view{}
                                                                       : trim(line.substr(space));
        std::string* field = key == "user"       ? &creds.user
                             : key == "password" ? &creds.password
                                                 : nullptr;
        // Refuses an unknown key, a key without a value, and a second line for a field already
        // filled, so a duplicate is an error and not an override.
        if (!field || value.empty() || !field->empty()) {
            // The line itself is never quoted: it may hold the password.
            error = path + " line " + std::to_string(lineNo) +
                    ": expected one \"user NAME\" and one \"password SECRET\" line";
            ok = false;
            break;
        }
        field->assign(value);
    }
    // A bad line leaves the loop by break and not by return so that the file's text is wiped on
    // that path too.
    proto::secureWipe(text.data(), text.size());
    if (!ok) return std::nullopt;
    if (creds.user.empty() || creds.password.empty()) {
        error = path + " needs both a \"user NAME\" and a \"password SECRET\" line";
        return std::nullopt;
    }
    return creds;
}

std::optional<std::vector<std::string>> parseClusterUrls(std::string_view list,
                                                         std::string& error) {
    std::vector<std::string> urls;
    while (true) {
        const auto comma = list.find(',');
        const std::string_view entry = trim(list.substr(0, comma));
        constexpr std::string_view kScheme = "nats://";
        // An entry without the scheme becomes an empty hostPort, which the check below refuses.
        const std::string_view hostPort = entry.substr(0, kScheme.size()) == kScheme
                                              ? entry.substr(kScheme.size())
                                              : "";
        // Searching from the right keeps the colons of an IPv6 address in the host: "[::1]:4222"
        // splits into "[::1]" and "4222".
        const auto colon = hostPort.rfind(':');
        const std::string_view host = colon == std::string_view::npos ? hostPort
                                                                      : hostPort.substr(0, colon);
        const std::string_view port = colon == std::string_view::npos ? std::string_view{}
                                                                      : hostPort.substr(colon + 1);
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // Tested before the general check, because that one quotes the entry in its message and an
        // entry with '@' may carry a password.
        if (entry.find('@') != std::string_view::npos) {
            error = "the --cluster list must not carry credentials; put them in --cluster-creds";
            return std::nullopt;
        }
        // from_chars stops at the first non-digit, so comparing ptr with the end refuses "4222x";
        // a number too large for unsigned shows up in ec.
        if (hostPort.empty() || host.empty() || port.empty() || ec != std::errc() ||
            ptr != port.data() + port.size() || value == 0 || value > 65535 ||
            hostPort.find('/') != std::string_view::npos) {
            error = "expected nats://HOST:PORT in --cluster, got \"" +
                    printable(std::string(entry)) + "\"";
            return std::nullopt;
        }
        urls.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return urls;
}

// Writes Shared::bus, so it must run on the loop's thread or before the loop starts.
Bus::Bus(asio::io_context& io, std::shared_ptr<Shared> shared)
    : m_io(io), m_shared(std::move(shared)) {
    m_shared->bus = this;
}

std::unique_ptr<Bus> Bus::connect(asio::io_context& io, const BusOptions& options,
                                  std::string& error) {
    if (options.urls.empty()) {
        error = "no NATS server given";
        return nullptr;
    }
    natsOptions* opts = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK) {
        error = "cannot set up the NATS client: " + statusText(NATS_NO_MEMORY);
        return nullptr;
    }
    // Made before the Bus because the callbacks need it from the moment the connection exists. An
    // event that comes in before the Bus is built waits in the loop's queue.
    auto shared = std::make_shared<Shared>(io);
    // One heap-held shared_ptr serves all four connection callbacks. Once connected, onClosed owns
    // and deletes it; when connecting fails, it is deleted below.
    auto* context = new ConnectionContext(shared);
    std::vector<const char*> servers;
    for (const auto& url : options.urls) servers.push_back(url.c_str());
    // From here each step runs only if the ones before it succeeded, so `s` ends up holding the
    // first failure.
    natsStatus s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
    if (s == NATS_OK)
        s = natsOptions_SetUserInfo(opts, options.credentials.user.c_str(),
                                    options.credentials.password.c_str());
    if (s == NATS_OK && !options.clientName.empty())
        s = natsOptions_SetName(opts, options.clientName.c_str());
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, options.connectTimeout.count());
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1); // never give up
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, options.reconnectWait.count());
    if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, options.pingInterval.count());
    // Together with the ping interval this bounds how long a silent, half-open connection goes
    // unnoticed before libnats starts to reconnect.
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, onDisconnected, context);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, onReconnected, context);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, onClosed, context);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, onAsyncError, context);
    natsConnection* conn = nullptr;
    if (s == NATS_OK) s = natsConnection_Connect(&conn, opts);
    // The connection works on its own copy of the options, so they can go whether or not
    // connecting succeeded.
    natsOptions_Destroy(opts);
    if (s != NATS_OK) {
        delete context; // no connection, so no callback will ever see it
        std::string list;
        for (const auto& url : options.urls) list += (list.empty() ? "" : ", ") + url;
        error = s == NATS_NOT_PERMITTED || s == NATS_CONNECTION_AUTH_FAILED
                    ? "the NATS servers refused the cluster credentials (" + statusText(s) + ")"
                    : "cannot reach any NATS server of " + list + ": " + statusText(s);
        return nullptr;
    }
    std::unique_ptr<Bus> bus(new Bus(io, shared));
    bus->m_conn = conn;
    return bus;
}

// Belongs on the loop's thread. Clearing `bus` turns deliveries already queued into no-ops, and
// detach stops new ones, including the disconnect and close events caused by the close below.
Bus::~Bus() {
    m_shared->bus = nullptr;
    m_shared->detach();
    // Closing joins the reader thread and closes every subscription; only then is it safe to
    // free them.
    if (m_conn) natsConnection_Close(m_conn);
    for (auto& [id, sub] : m_subs) natsSubscription_Destroy(sub.sub);
    m_subs.clear();
    // Runs what was put off until no callback can run any more, such as the handles that retire()
    // set aside.
    for (auto& release : m_releaseAfterClose) release();
    m_releaseAfterClose.clear();
    if (m_conn) natsConnection_Destroy(m_conn);
}

// Maps a subject to one of a fixed set of labels, which keeps the count maps at 13 entries or
// fewer whatever subjects arrive. "kw.presence.online.x" gives "online", "kw.sync" gives "sync",
// and an unlisted word gives "other".
std::string busKind(std::string_view subject) {
    // Returns the n-th dot-separated part, counted from 0, by stepping past n dots; empty when the
    // subject has fewer parts.
    const auto token = [&](std::size_t n) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < n && at != std::string_view::npos; ++i) {
            at = subject.find('.', at);
            if (at != std::string_view::npos) ++at;
        }
        if (at == std::string_view::npos) return std::string_view();
        return subject.substr(at, subject.find('.', at) - at);
    };
    static constexpr std::string_view kKinds[] = {"heartbeat", "leave",      "online",
                                                  "offline",   "sync",       "state",
                                                  "intro",     "introreply", "cand"};
    std::string_view kind;
    if (subject.starts_with("kw.member.") || subject.starts_with("kw.presence."))
        kind = token(2);
    else if (subject.starts_with("kw."))
        kind = token(1);
    else if (subject.starts_with("$KV."))
        return "accounts";
    else if (subject.starts_with("$JS."))
        return "jetstream";
    else if (subject.starts_with("_INBOX."))
        return "reply";
    for (std::string_view known : kKinds)
        if (kind == known) return std::string(known);
    return "other";
}

void reportBus(const Bus& bus, ClusterStatus& status) {
    status.natsConnected = bus.connectedNow();
    status.natsUrl = bus.connectedUrl();
    BusCounts counts = bus.counts();
    status.natsReconnects = counts.reconnects;
    status.busIn = std::move(counts.in);
    status.busOut = std::move(counts.out);
}

// The lock covers just the copying of the two maps. If libnats yields no statistics, the reconnect
// count keeps its initial value.
BusCounts Bus::counts() const {
    BusCounts c;
    {
        std::lock_guard lock(m_countsMutex);
        c.in = m_in;
        c.out = m_out;
    }
    natsStatistics* stats = nullptr;
    if (natsStatistics_Create(&stats) == NATS_OK) {
        if (natsConnection_GetStats(m_conn, stats) == NATS_OK)
            natsStatistics_GetCounts(stats, nullptr, nullptr, nullptr, nullptr, &c.reconnects);
        natsStatistics_Destroy(stats);
    }
    return c;
}

// True means that libnats accepted the message, possibly into its buffer, not that a server or a
// subscriber has it; flush() waits for the server.
bool Bus::publish(const std::string& subject, std::string_view data) {
    const natsStatus s = natsConnection_Publish(m_conn, subject.c_str(), data.data(),
                                                static_cast<int>(data.size()));
    if (s == NATS_OK) {
        const std::string kind = busKind(subject);
        std::lock_guard lock(m_countsMutex);
        ++m_out[kind];
        return true;
    }
    m_shared->setError("publishing on " + subject + " failed: " + statusText(s));
    return false;
}

bool Bus::connectedNow() const {
    return m_conn && natsConnection_Status(m_conn) == NATS_CONN_STATUS_CONNECTED;
}

// Leaves m_conn set: the object is freed in the destructor, whose second close does nothing.
void Bus::close() {
    if (m_conn) natsConnection_Close(m_conn);
}

// Blocks the calling thread until the server has answered a ping sent after the buffered data, or
// until the deadline passes.
bool Bus::flush(std::chrono::milliseconds deadline) {
    const natsStatus s = natsConnection_FlushTimeout(m_conn, deadline.count());
    if (s == NATS_OK) return true;
    m_shared->setError("flushing to NATS failed: " + statusText(s));
    return false;
}

// Returns the id for unsubscribe, or 0 on failure. Call it on the loop: a message may arrive
// before the handler is stored below, but its delivery is posted and so runs after this function
// has returned.
std::uint64_t Bus::subscribe(const std::string& subject, Handler handler) {
    const std::uint64_t id = m_nextId++;
    auto* context = new SubscriptionContext{m_shared, id};
    natsSubscription* sub = nullptr;
    natsStatus s = natsConnection_Subscribe(&sub, m_conn, subject.c_str(), onMessage, context);
    if (s != NATS_OK) {
        // No subscription came into being, so no callback will free the context.
        delete context;
        m_shared->setError("subscribing to " + subject + " failed: " + statusText(s));
        return 0;
    }
    s = natsSubscription_SetOnCompleteCB(sub, onSubscriptionComplete, context);
    if (s != NATS_OK) {
        // Without the completion callback the context must outlive every possible callback.
        m_shared->setError("cannot track the subscription to " + subject + ": " + statusText(s));
        retire(sub);
        return 0; // context deliberately kept: a callback may still be running
    }
    m_subs[id] = Subscription{sub, std::move(handler)};
    return id;
}

// Erasing the entry at once means that deliveries still queued for this id are dropped by
// deliver(). An unknown id is ignored.
void Bus::unsubscribe(std::uint64_t id) {
    auto it = m_subs.find(id);
    if (it == m_subs.end()) return;
    retire(it->second.sub);
    m_subs.erase(it);
}

// Stops the flow of messages now but keeps the handle until the connection is closed, so each
// retired subscription holds its handle for the life of the Bus.
void Bus::retire(natsSubscription* sub) {
    natsSubscription_Unsubscribe(sub);
    releaseAfterClose([sub] { natsSubscription_Destroy(sub); });
}

void Bus::deliver(std::uint64_t id, const BusMessage& message) {
    auto it = m_subs.find(id);
    // The subscription was removed while this message waited in the loop's queue; it is not
    // counted either.
    if (it == m_subs.end()) return;
    {
        const std::string kind = busKind(message.subject);
        std::lock_guard lock(m_countsMutex);
        ++m_in[kind];
    }
    // Called after the lock is released: a handler that publishes takes m_countsMutex again in
    // publish(), which would deadlock on a std::mutex still held here.
    it->second.handler(message);
}

// Acts on changes only, so a repeated disconnect event neither logs nor calls the handler twice.
// m_up is updated first.
void Bus::linkChanged(bool up) {
    if (up == m_up) return;
    m_up = up;
    if (up)
        logLine("cluster bus: rejoined NATS through " + connectedUrl());
    else
        logLine(
            "cluster bus: lost the link to NATS; this member keeps serving its own users "
            "and reconnects by itself");
    if (m_linkHandler) m_linkHandler(up);
}

// Empty when libnats has no URL to give, as while disconnected, or when it does not fit the
// buffer.
std::string Bus::connectedUrl() const {
    char buffer[512] = {};
    if (natsConnection_GetConnectedUrl(m_conn, buffer, sizeof buffer) != NATS_OK) return {};
    return buffer;
}

// Returns a copy made under the lock, since a libnats thread may replace the text at any moment.
std::string Bus::lastError() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->lastError;
}

} // namespace kw::server::cluster
