// What kwserver is told on its command line, and the parsers for the address forms it takes.
#pragma once

#include "proto/endpoint.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kw::server {

inline constexpr std::uint16_t kDefaultPort = 7781;
inline constexpr std::string_view kDefaultName = "kwConnectSvr";

// "host:port" or "[v6]:port" (proto/endpoint.h): --listen and --metrics by
// proto::kListenAddress, the address of --redirect by proto::kConfiguredAddress.
using proto::HostPort;

// --redirect NAME@HOST:PORT: every login is answered with "go to object NAME at HOST:PORT".
// NAME is sent as it is ("0" and "1" are the client's short forms of the two fixed objects).
struct RedirectRule {
    std::string name;
    std::string address; // HOST:PORT as given, brackets kept
};
std::optional<RedirectRule> parseRedirect(std::string_view text);

struct ServerConfig {
    // ---- Operation: the configuration file, the log, the control socket, the metrics ----
    std::optional<std::string> configFile; // the file the settings were read from, if any
    std::string logLevel = "info";
    std::optional<std::string> controlPath; // the status socket; none without a place for it
    bool controlGiven = false;              // named by --control or the file, not defaulted
    std::optional<HostPort> metrics;        // the Prometheus listener, off by default
    // Every setting as given ("listen" -> {"127.0.0.1:7781"}), from the command line or the
    // file: SIGHUP compares these to tell what changed, also for settings added later.
    std::map<std::string, std::vector<std::string>> settings;
    // ---- The service ----
    HostPort listen{"0.0.0.0", kDefaultPort};
    std::vector<std::string> names{std::string(kDefaultName)};
    std::optional<std::string> dbPath; // none: anonymous users only, fresh keys
    bool anonymous = true;
    std::optional<RedirectRule> redirect;
    bool front = false; // cluster mode: redirect every login to a member
    std::optional<std::string> turnSecretFile;
    // What the parse decided without being told, for the log at start (an empty systemd
    // credential taken as "not configured").
    std::vector<std::string> notes;
    bool anonymousRelay = true;          // TURN credentials also for anonymous users
    bool alwaysCookie = false;           // every ServerInit proves its source, not only under load
    std::optional<std::string> portFile; // the bound port is written here once listening
    // The same service over TCP, and TLS on the same ports when both files are given
    // (server/stream_listener.h).
    std::vector<HostPort> listenStream;
    std::optional<std::string> tlsCert, tlsKey; // PEM: the chain, and its private key
    std::size_t maxStreamConnections = 10000;
    std::size_t maxStreamConnectionsPerSource = 64; // per IPv4 address or IPv6 /64
    // Limits (server/sessions.h states what one session may hold).
    std::size_t maxSessions = 10000;
    std::size_t maxSessionsPerSource = 256; // per IPv4 address or IPv6 /64
    // ---- Cluster mode (docs/cluster.md): members on a NATS cluster act as one service ----
    std::optional<std::string> cluster;      // "nats://HOST:PORT[,...]", checked at start
    std::optional<std::string> clusterCreds; // the NATS user and password, in a file
    // `NAME FINGERPRINT` lines: the members' and fronts' static keys (cluster/signing.h)
    std::optional<std::string> clusterMembersFile;
    std::optional<std::string> member;     // default: the host name and the bound port
    std::optional<HostPort> memberAddress; // what fronts send nodes to; default the listen one
    unsigned clusterHeartbeatMs = 500;
    // Threads for the handshakes' key work; 0: one per CPU the process may use. 1 does
    // everything on the event loop's thread.
    std::size_t threads = 0;
};

inline constexpr std::string_view kDefaultConfigFile = "/etc/kwserver.conf";

// Import copies the accounts of a SQLite file (dbPath) into the cluster's bucket.
enum class UserAction { Add, Remove, List, Passwd, Import };

struct UserCommand {
    UserAction action = UserAction::List;
    std::string name;
    std::string dbPath;       // the SQLite file: the store, or what Import reads
    std::string clusterUrls;  // --cluster: the accounts live in the NATS bucket
    std::string clusterCreds; // --cluster-creds FILE, may be empty
    bool onCluster() const { return !clusterUrls.empty(); }
};

// `kwserver status`: ask a running server over its control socket.
struct StatusCommand {
    std::string controlPath;
};

// Exit code when the command line was handled (help, a usage error), otherwise what to run.
using Command = std::variant<ServerConfig, UserCommand, StatusCommand, int>;
Command parseCommandLine(int argc, char** argv);

// The same parse with its messages returned instead of printed (SIGHUP re-reads the settings
// this way and logs what is wrong). out gets help and version text, errors the usage errors.
Command parseArguments(const std::vector<std::string>& args, std::string& out, std::string& errors);

// "kwserver 0.1.0 starting, settings from FILE: listen=0.0.0.0:7781, name=kwConnectSvr, ...":
// the version and every setting as it takes effect, defaults included, for the first log line.
// Secret files appear by their path only; no setting holds a secret itself.
std::string startLine(const ServerConfig& config);

} // namespace kw::server
