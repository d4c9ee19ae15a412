// A cluster member's connection to NATS through libnats. libnats reconnects and fails over
// between the listed servers (and the ones they advertise) by itself; the bus only reports the
// loss once and the rejoin once.
//
// Threads: libnats calls back on its own threads. The bus hands every delivery and every link
// change to the io_context it was given (asio::post), so subscribers run on the server's loop,
// one at a time, and never after the Bus object is gone. publish() may be called from any
// thread; subscribe(), unsubscribe() and the destructor belong to the loop's thread.
#pragma once

// Standard headers first: Asio decides on aligned allocation from macros that libstdc++'s
// headers define, and two translation units that decide differently pair its operator new
// with free (AddressSanitizer: alloc-dealloc-mismatch).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/status.h"

#include <asio/io_context.hpp>

struct __natsConnection;
struct __natsSubscription;

namespace kw::server::cluster {

// What `--cluster-creds FILE` holds: two lines, "user NAME" and "password SECRET" (NATS plain
// user/password authorization). Blank lines and lines starting with '#' are ignored. The file
// must not be readable by group or others, since it holds the secret.
struct BusCredentials {
    std::string user;
    std::string password;
    BusCredentials() = default;
    BusCredentials(const BusCredentials&) = default;
    BusCredentials& operator=(const BusCredentials&) = default;
    ~BusCredentials(); // wipes the password
};
std::optional<BusCredentials> readCredentials(const std::string& path, std::string& error);

// The comma-separated `--cluster` list: nats://HOST:PORT entries; nullopt with a reason for an
// empty list or an entry that is not a nats:// URL with a port.
std::optional<std::vector<std::string>> parseClusterUrls(std::string_view list, std::string& error);

struct BusOptions {
    std::vector<std::string> urls;
    BusCredentials credentials;
    std::string clientName;                         // shown by the NATS monitor
    std::chrono::milliseconds connectTimeout{2000}; // per server at start
    std::chrono::milliseconds reconnectWait{250};   // before retrying one server
    std::chrono::milliseconds pingInterval{2000};   // detects a silent server
};

// A message as subscribers see it. `reply` is empty unless the sender asked for an answer.
struct BusMessage {
    std::string subject;
    std::string reply;
    std::string data;
    std::map<std::string, std::string> headers; // the first value of each NATS header
};

// Exit status of `kwserver --cluster ...` when no NATS server can be reached at start.
inline constexpr int kExitBusUnreachable = 3;

// The kind of message a subject carries, for the counters: the heartbeat, leave, online,
// offline, sync or state of kw.member.* and kw.presence.*, the intro, introreply or cand of
// kw.*, "accounts" ($KV.*), "jetstream" ($JS.*), "reply" (_INBOX.*), else "other". A fixed
// set, so that no subject can grow the metrics' label sets.
std::string busKind(std::string_view subject);

struct BusCounts {
    std::map<std::string, std::uint64_t> in, out; // kind -> messages
    std::uint64_t reconnects = 0;                 // libnats' count
};

class Bus {
public:
    using Handler = std::function<void(const BusMessage&)>;
    using LinkHandler = std::function<void(bool up)>;

    // Connects to the first reachable server of the list. nullptr with a sentence in error when
    // none answers (or the credentials are refused), so the caller can exit with
    // kExitBusUnreachable.
    static std::unique_ptr<Bus> connect(asio::io_context& io, const BusOptions& options,
                                        std::string& error);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Queued by libnats (also while reconnecting, within its reconnect buffer); false with
    // lastError() when the connection is closed or the subject is invalid.
    bool publish(const std::string& subject, std::string_view data);
    // Sends everything queued so far and waits for the server's acknowledgement.
    bool flush(std::chrono::milliseconds deadline);
    // Whether libnats holds a connection right now (up() is what the loop has been told).
    bool connectedNow() const;
    // Closes the connection; publishes and JetStream calls fail at once afterwards, so what is
    // torn down after it (a watcher's consumer, subscriptions) waits for no answer. The
    // destructor closes too.
    void close();

    // Deliveries of the subject (NATS wildcards allowed) arrive on the loop; 0 on failure.
    std::uint64_t subscribe(const std::string& subject, Handler handler);
    // Ends the interest at once; the subscription's memory is released when the connection
    // has closed (see releaseAfterClose).
    void unsubscribe(std::uint64_t id);
    // Runs `release` after the connection is closed, when libnats's reader thread is gone.
    // libnats 3.4 looks a message's subscription up, lets go of the connection's lock and only
    // then locks the subscription, so freeing a subscription (also one that a kvWatcher owns)
    // while the link reads may be a use after free. An unsubscribed subscription stays
    // allocated and drops what still comes in for it.
    void releaseAfterClose(std::function<void()> release) {
        m_releaseAfterClose.push_back(std::move(release));
    }
    // Called on the loop when the link goes down or comes back (after it was logged).
    void onLinkChange(LinkHandler handler) { m_linkHandler = std::move(handler); }

    bool up() const { return m_up; }
    // Messages published and delivered on the loop by kind, and libnats' reconnects.
    BusCounts counts() const;
    // The server the link uses now, nats://HOST:PORT, or empty while down.
    std::string connectedUrl() const;
    std::string lastError() const;
    // For JetStream users of the same connection (accounts_kv); owned by the bus.
    __natsConnection* connection() const { return m_conn; }
    asio::io_context& io() const { return m_io; }

    struct Shared; // what libnats callbacks reach; outlives the connection's last callback

private:
    Bus(asio::io_context& io, std::shared_ptr<Shared> shared);
    void retire(__natsSubscription* sub);
    void linkChanged(bool up);
    void deliver(std::uint64_t id, const BusMessage& message);

    struct Subscription {
        __natsSubscription* sub = nullptr;
        Handler handler;
    };
    asio::io_context& m_io;
    std::shared_ptr<Shared> m_shared;
    __natsConnection* m_conn = nullptr;
    std::map<std::uint64_t, Subscription> m_subs;
    std::vector<std::function<void()>> m_releaseAfterClose;
    std::uint64_t m_nextId = 1;
    LinkHandler m_linkHandler;
    mutable std::mutex m_countsMutex; // publish() may run on any thread
    std::map<std::string, std::uint64_t> m_in, m_out;
    bool m_up = true;
};

// The link's part of the status report: the server it uses, reconnects, messages by kind.
void reportBus(const Bus& bus, ClusterStatus& status);

} // namespace kw::server::cluster
