/*
 * Turns the command line and the settings file into a Command: an exit code when nothing is left
 * to run, or the status, user or server request to act on. parseCommandLine does the printing
 * around parseArguments, which returns its text through out and errors. parseArguments declares
 * the options, parses them, leaves early for status and user, and otherwise lets the file fill in
 * what is unset before it checks the service settings, so the same checks cover both sources. A
 * failure adds a message to errors and yields code 2. startLine renders a finished ServerConfig as
 * one line of text.
 */
#include "server/config.h"

#include "proto/messages.h"

#include <CLI/CLI.hpp>

#include "server/config_file.h"
#include "server/log.h"
#include "server/secret_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace kw::server {

std::optional<RedirectRule> parseRedirect(std::string_view text) {
    // The host part never holds '@', so the last one separates the object name.
    const auto at = text.rfind('@');
    // `at` is also the length of the name, so these tests refuse an empty name and one longer than
    // kMaxName bytes. For `a@b@h:4000` the split is at index 3, giving the name `a@b` and the
    // address `h:4000`.
    if (at == std::string_view::npos || at == 0 || at > proto::kMaxName) return std::nullopt;
    const std::string_view address = text.substr(at + 1);
    // The parse only checks the address; its result is dropped and the rule keeps the text as
    // given. That is why the text has a length limit of its own.
    if (!proto::parseHostPort(address, proto::kConfiguredAddress) ||
        address.size() > proto::kMaxName)
        return std::nullopt;
    return RedirectRule{std::string(text.substr(0, at)), std::string(address)};
}

namespace {

// The limit counts bytes, not characters, so a name in UTF-8 with accented letters reaches it
// sooner.
bool validName(const std::string& name) { return !name.empty() && name.size() <= proto::kMaxName; }

// ---- Operation: the configuration file, the control socket, the status command ------------

// The control socket's default: next to the account database, which is the server's state;
// without one, in the state directory that systemd gives the service (StateDirectory=).
std::optional<std::string> controlNextTo(const std::string& db) {
    if (db.empty()) {
        const char* state = std::getenv("STATE_DIRECTORY"); // "a:b" when several are given
        if (!state || !*state) return std::nullopt;
        // strcspn gives the length up to the first colon: 1 for "a:b", which leaves "a". Without a
        // colon it gives the whole length, so a single directory is taken as it is.
        const std::string first(state, std::strcspn(state, ":"));
        return (std::filesystem::path(first) / "kwserver.control").string();
    }
    // A bare file name such as `kw.db` has an empty parent path, so the socket gets a relative
    // name in the working directory. For `/srv/kw/kw.db` it becomes `/srv/kw/kwserver.control`.
    const std::filesystem::path dir = std::filesystem::path(db).parent_path();
    return (dir.empty() ? std::filesystem::path("kwserver.control") : dir / "kwserver.control")
        .string();
}

// The file to read: --config FILE, else $KWSERVER_CONFIG (tests point it away from the
// machine's own file), else /etc/kwserver.conf when it exists, else none.
std::optional<std::string> configFileToRead(const std::string& given) {
    // A file named by the option or the environment is returned without testing that it exists;
    // only the default path is optional.
    if (!given.empty()) return given;
    if (const char* env = std::getenv("KWSERVER_CONFIG"); env && *env) return std::string(env);
    // With an error_code the check does not throw: a default path that cannot be examined counts
    // as absent.
    std::error_code ec;
    if (std::filesystem::exists(std::string(kDefaultConfigFile), ec))
        return std::string(kDefaultConfigFile);
    return std::nullopt;
}

// The first entry with the key wins. A missing key and a key with an empty value both give an
// empty string, and statusCommand treats the two alike.
std::string valueOf(const std::vector<ConfigEntry>& entries, const std::string& key) {
    for (const auto& entry : entries)
        if (entry.key == key) return entry.value;
    return {};
}

constexpr std::string_view kServiceControl = "/var/lib/kwserver/kwserver.control";

// Where `kwserver status` finds the server: its --control, else the control or db setting of
// the configuration file that the server reads too.
Command statusCommand(std::string control, const std::string& configFile, std::string& errors) {
    // Each source below is tried only while control is still empty: the option, the file's
    // control, the place next to the file's db (or in STATE_DIRECTORY when it names no db), and
    // last the service's path. With --control given, the settings file is not read at all, so a
    // broken file cannot stop the command.
    if (control.empty()) {
        std::vector<ConfigEntry> entries;
        if (const auto file = configFileToRead(configFile)) {
            std::string error;
            if (!readConfigFile(*file, entries, error)) {
                errors += "kwserver: " + error + "\n";
                return 2;
            }
        }
        control = valueOf(entries, "control");
        if (control.empty()) control = controlNextTo(valueOf(entries, "db")).value_or("");
        // The service's own default, where the operator's shell has no STATE_DIRECTORY.
        std::error_code ec;
        // This path is taken only if something exists there, so that otherwise the message below
        // can tell the operator what to set.
        if (control.empty() && std::filesystem::exists(std::string(kServiceControl), ec))
            control = std::string(kServiceControl);
    }
    if (control.empty()) {
        errors +=
            "kwserver: status: no control socket known; give --control PATH, or set "
            "control or db in " +
            std::string(kDefaultConfigFile) + "\n";
        return 2;
    }
    return StatusCommand{control};
}

// Every option that is set, by key, for the comparison on SIGHUP.
std::map<std::string, std::vector<std::string>> settingsOf(const CLI::App& app) {
    // The values are the raw option texts, not the parsed ones, so two spellings of the same
    // address compare as different.
    std::map<std::string, std::vector<std::string>> settings;
    for (const CLI::Option* option : app.get_options()) {
        const std::string name = option->get_name();
        // An option left at its default has a count of 0 and stays out, as do options without a
        // long name. substr(2) then cuts the dashes, so `--listen` is stored under `listen`, the
        // form the settings file uses.
        if (option->count() == 0 || !name.starts_with("--") || name == "--config") continue;
        settings[name.substr(2)] = option->results();
    }
    return settings;
}

// Which accounts a user command works on: the SQLite file or the cluster's bucket, exactly
// one of them (import reads the first and writes the second).
const char* userStoreError(const UserCommand& command) {
    // The result is a string literal or nullptr, so the caller has nothing to free; nullptr means
    // the combination is valid. Credentials without a cluster are tested first because that is
    // wrong for every action, import included.
    const bool db = !command.dbPath.empty(), cluster = command.onCluster();
    if (!command.clusterCreds.empty() && !cluster) return "--cluster-creds needs --cluster";
    if (command.action == UserAction::Import)
        return db && cluster ? nullptr
                             : "user import needs --db FILE (what to read) and --cluster URLS "
                               "(where to write)";
    if (db && cluster) return "give either --db FILE or --cluster URLS, not both";
    if (!db && !cluster) return "give the accounts: --db FILE, or --cluster URLS in cluster mode";
    return nullptr;
}

} // namespace

Command parseCommandLine(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::string out, errors;
    // out and errors are filled even when the result is only an exit code, so both are printed
    // before the command goes back to the caller.
    Command command = parseArguments(args, out, errors);
    std::fputs(out.c_str(), stdout);
    // Under systemd a bad configuration file is an error in the journal, not an info line.
    if (stderrIsJournal()) {
        // journald reads the <3> priority at the start of each line, so a message of several lines
        // needs it on every one: "a\nb\n" becomes "<3>a\n<3>b\n".
        std::istringstream lines(errors);
        errors.clear();
        for (std::string line; std::getline(lines, line);) errors += "<3>" + line + "\n";
    }
    std::fputs(errors.c_str(), stderr);
    return command;
}

// The result's type tells the caller what to do: an int is an exit code (0 after help or version,
// 2 for a mistake), and a StatusCommand, UserCommand or ServerConfig is work to carry out. Checks
// stop at the first problem, so errors describes one mistake at a time.
Command parseArguments(const std::vector<std::string>& args, std::string& out,
                       std::string& errors) {
    CLI::App app{"kwserver: the connect server that kw nodes log in to"};
    app.name("kwserver");
    // ---- Operation options -------------------------------------------------------------
    app.set_version_flag("--version", "kwserver " KW_VERSION, "print the version and exit");
    // CLI11 keeps a reference to each variable bound to an option and writes to it later, so these
    // locals and config must stay in scope for as long as app is parsed or changed. A string that
    // is still empty afterwards is what the checks further down read as "not given".
    std::string configFile, logLevel = "info", control, metrics;
    app.add_option("--config", configFile,
                   "settings file, one key = value per line (default " +
                       std::string(kDefaultConfigFile) + " when it exists); options win");
    app.add_option("--log-level", logLevel, "error, warning, info or debug")
        ->check(CLI::IsMember({"error", "warning", "info", "debug"}))
        ->capture_default_str();
    app.add_option("--control", control,
                   "Unix socket for kwserver status (default: kwserver.control next to --db)");
    app.add_option("--metrics", metrics,
                   "serve Prometheus metrics over HTTP on HOST:PORT (off by default)");
    // ---- Service options ---------------------------------------------------------------

    ServerConfig config;
    // Starting from the config's own default lets capture_default_str show it in the help, and
    // means the default passes through the same address parser as a typed value.
    std::string listen = config.listen.text();
    std::vector<std::string> names;
    std::string db, redirect, turnSecretFile, portFile;
    app.add_option("--listen", listen, "UDP address to listen on, HOST:PORT or [V6]:PORT")
        ->capture_default_str();
    // One value per --name, so a following positional is never taken as a name.
    app.add_option("--name", names,
                   "server object name to serve (repeatable; default "
                   "kwConnectSvr)")
        ->allow_extra_args(false);
    app.add_option("--db", db, "SQLite account database (created 0600 when missing)");
    bool noAnonymous = false;
    app.add_flag("--no-anonymous", noAnonymous, "refuse logins with an empty password");
    app.add_option("--redirect", redirect, "answer every login with a redirect to NAME@HOST:PORT");
    app.add_flag("--front", config.front,
                 "cluster mode: hold no sessions, redirect every login to the least loaded live "
                 "member (needs --cluster)");
    app.add_option("--turn-secret-file", turnSecretFile,
                   "file holding the coturn use-auth-secret, for TURN REST credentials");
    bool noAnonymousRelay = false;
    app.add_flag("--no-anonymous-relay", noAnonymousRelay,
                 "give TURN credentials only to users who logged in with a password");
    app.add_flag("--always-cookie", config.alwaysCookie,
                 "ask every handshake for the cookie that proves its source address, not only "
                 "while the server is under load");
    app.add_option("--port-file", portFile, "write the bound UDP port here once listening");
    // Like --name, the option is repeatable and takes one value each time, so a word that follows
    // the address is not swallowed as a second address.
    std::vector<std::string> listenStream;
    std::string tlsCert, tlsKey;
    app.add_option("--listen-stream", listenStream,
                   "also take nodes over TCP on HOST:PORT, for networks without UDP "
                   "(repeatable); TLS on the same port with --tls-cert and --tls-key")
        ->allow_extra_args(false);
    app.add_option("--tls-cert", tlsCert, "PEM certificate chain for TLS on --listen-stream");
    app.add_option("--tls-key", tlsKey, "PEM private key of --tls-cert (mode 0600)");
    app.add_option("--max-stream-connections", config.maxStreamConnections,
                   "most TCP/TLS connections held at once")
        ->check(CLI::Range(std::size_t{1}, std::size_t{10'000'000}))
        ->capture_default_str();
    app.add_option("--max-stream-connections-per-source", config.maxStreamConnectionsPerSource,
                   "most TCP/TLS connections from one IPv4 address or IPv6 /64")
        ->check(CLI::Range(std::size_t{1}, std::size_t{10'000'000}))
        ->capture_default_str();
    // The lower bound of 10 keeps the reserved share meaningful: a tenth of 10 is one whole
    // session.
    app.add_option("--max-sessions", config.maxSessions,
                   "most sessions held at once; a tenth is kept for account logins")
        ->check(CLI::Range(std::size_t{10}, std::size_t{10'000'000}))
        ->capture_default_str();
    app.add_option("--max-sessions-per-source", config.maxSessionsPerSource,
                   "most sessions from one IPv4 address or IPv6 /64")
        ->check(CLI::Range(std::size_t{1}, std::size_t{10'000'000}))
        ->capture_default_str();

    std::string cluster, clusterCreds, clusterMembersFile, member, memberAddress;
    app.add_option("--cluster", cluster,
                   "cluster mode: the NATS servers, nats://HOST:PORT[,nats://HOST:PORT...]");
    app.add_option("--cluster-creds", clusterCreds,
                   "file with the NATS credentials (lines \"user NAME\" and \"password SECRET\", "
                   "mode 0600)");
    app.add_option("--cluster-members-file", clusterMembersFile,
                   "file of \"NAME FINGERPRINT\" lines, the static key fingerprint of every "
                   "member and front: heartbeats and presence must be signed with that key");
    app.add_option("--member", member, "this member's name in the cluster (default HOST:PORT)");
    app.add_option("--member-address", memberAddress,
                   "HOST:PORT that other members and fronts announce for this member (default: "
                   "the listen address)");
    // The bounds also limit how fast a lost member is noticed: three intervals are 150 ms at the
    // lowest setting and three minutes at the highest.
    app.add_option("--cluster-heartbeat-ms", config.clusterHeartbeatMs,
                   "heartbeat interval; a member silent for 3 of them counts as down")
        ->check(CLI::Range(50u, 60000u))
        ->capture_default_str();
    // The range starts at 1, so 0 cannot be typed. In the config 0 stands for the default, which
    // startLine prints as "one per CPU".
    app.add_option("--threads", config.threads,
                   "threads for the handshakes' key work (default: one per CPU that kwserver "
                   "may use); 1 does all work on one thread")
        ->check(CLI::Range(std::size_t{1}, std::size_t{256}));

    CLI::App* user = app.add_subcommand("user", "manage accounts");
    // Exactly one action must follow `user`. The choice of userCommand.action below depends on
    // this, since it takes list when none of the others was parsed.
    user->require_subcommand(1);
    UserCommand userCommand;
    CLI::App* add = user->add_subcommand("add",
                                         "add an account; the password is read from the "
                                         "terminal, or one line from standard input");
    CLI::App* remove = user->add_subcommand("remove", "remove an account");
    CLI::App* list = user->add_subcommand("list", "list account names");
    CLI::App* passwd = user->add_subcommand("passwd",
                                            "set a new password for an account; read "
                                            "as for add");
    CLI::App* import = user->add_subcommand(
        "import",
        "copy every account of a SQLite database (--db) into the cluster's account "
        "bucket (--cluster); accounts already in the bucket are kept as they are");
    for (CLI::App* sub : {add, remove, passwd}) {
        sub->add_option("NAME", userCommand.name, "user name")->required();
    }
    // All five actions bind the same userCommand fields, which works because only one of them can
    // be parsed. These are separate options from the server's own --db and --cluster, so they
    // belong after the action: `kwserver user list --db FILE`.
    for (CLI::App* sub : {add, remove, list, passwd, import}) {
        sub->add_option("--db", userCommand.dbPath, "SQLite account database");
        sub->add_option("--cluster", userCommand.clusterUrls,
                        "the accounts of the cluster on these NATS servers, "
                        "nats://HOST:PORT[,nats://HOST:PORT...]");
        sub->add_option("--cluster-creds", userCommand.clusterCreds,
                        "file with the NATS user and password (\"user NAME\", \"password "
                        "SECRET\" lines, mode 0600)");
    }
    CLI::App* status = app.add_subcommand("status",
                                          "ask the running server who is online and "
                                          "what it counted");
    // Kept apart from the server's --control so that both positions work: `kwserver status
    // --control P` fills this one and `kwserver --control P status` the other. If both are given,
    // the one after `status` wins.
    std::string statusControl;
    status->add_option("--control", statusControl, "the server's control socket");

    try {
        // CLI11's vector overload of parse takes the arguments last to first. {"kwserver",
        // "--front"} becomes {"--front", "kwserver"}, and pop_back then removes the program name,
        // which would otherwise be parsed as an argument.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        if (!reversed.empty()) reversed.pop_back(); // the program name
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        std::ostringstream o, err;
        // CLI11 reports --help and --version by throwing too, with the exit code Success. app.exit
        // writes their text to the stream, and it goes to out so that it ends up on stdout and not
        // among the errors.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            app.exit(e, o, err); // help or version
            out += o.str();
            return 0;
        }
        errors += "kwserver: " + std::string(e.what()) + "\nRun kwserver --help for the usage.\n";
        return 2;
    }

    // This comes before the service settings are checked, so a missing --cluster or a lone
    // --tls-cert does not keep status from asking the running server.
    if (status->parsed())
        return statusCommand(statusControl.empty() ? control : statusControl, configFile, errors);
    // User commands do not read the settings file: the accounts they work on must be named on the
    // command line, as userStoreError demands.
    if (user->parsed()) {
        userCommand.action = add->parsed()      ? UserAction::Add
                             : remove->parsed() ? UserAction::Remove
                             : passwd->parsed() ? UserAction::Passwd
                             : import->parsed() ? UserAction::Import
                                                : UserAction::List;
        if (const char* wrong = userStoreError(userCommand)) {
            errors += std::string("kwserver: ") + wrong + "\nRun kwserver --help for the usage.\n";
            return 2;
        }
        // list and import take no NAME, so their empty name must not be held against them.
        const bool named = add->parsed() || remove->parsed() || passwd->parsed();
        if (named && !validName(userCommand.name)) {
            errors += "kwserver: a user name must be 1 to " + std::to_string(proto::kMaxName) +
                      " bytes long\n";
            return 2;
        }
        return userCommand;
    }

    // The systemd unit names both credentials on its command line, and systemd leaves out the
    // one whose file the operator did not create (server/systemd/kwserver.service.in). Such an
    // option counts as not given, so the settings file may still name a file.
    std::vector<std::string> notes;
    for (const auto& [name, value] : {std::pair{"--turn-secret-file", &turnSecretFile},
                                      std::pair{"--cluster-creds", &clusterCreds}}) {
        // An empty value means the option was not used. The map-like list holds pointers, so that
        // the clearing below reaches the real variables.
        if (value->empty() || !isAbsentCredential(*value)) continue;
        notes.push_back(std::string(name) + " " + *value +
                        ": the service has no such credential; taken as not given");
        // Both resets are needed, and both before the file is read. Clearing the option sets its
        // count to 0, so it looks unset again; it does not touch the bound string, which would
        // keep the path of the absent file.
        app.get_option(name)->clear();
        value->clear();
    }

    // ---- The configuration file: what the command line left unset ----------------------
    std::map<std::string, std::string> fromFile; // key -> "FILE:LINE: key"
    // Having no settings file is fine, and the command line then stands alone. A file that was
    // chosen must be read and applied in full, or the start fails with code 2.
    if (const auto file = configFileToRead(configFile)) {
        std::vector<ConfigEntry> entries;
        std::string error;
        if (!readConfigFile(*file, entries, error) ||
            !applyConfigEntries(app, *file, entries, fromFile, error)) {
            errors += "kwserver: " + error + "\n";
            return 2;
        }
        config.configFile = *file;
    }
    // Names the place a bad value came from, so that a message points at the line to edit: the
    // file, line and key for a setting from the file, or `--listen` for one from the command line.
    // It reads fromFile, so it is useful only after applyConfigEntries has run.
    const auto where = [&](const std::string& key) {
        const auto it = fromFile.find(key);
        return it != fromFile.end() ? it->second : "--" + key;
    };
    config.logLevel = logLevel;
    // Recorded before the default is filled in, because afterwards controlPath no longer tells a
    // chosen path from a derived one. controlPath can also stay empty, when there is neither a db
    // nor a STATE_DIRECTORY.
    config.controlGiven = !control.empty();
    config.controlPath = config.controlGiven ? control : controlNextTo(db);
    if (!metrics.empty()) {
        config.metrics = proto::parseHostPort(metrics, proto::kListenAddress);
        if (!config.metrics) {
            errors += "kwserver: " + where("metrics") + " " + metrics +
                      ": expected HOST:PORT or [V6]:PORT\n";
            return 2;
        }
    }
    // Taken after the file was applied and absent credentials were cleared, so the map shows the
    // settings as they stand from both sources. Derived values, such as the default control path,
    // are not in it.
    config.settings = settingsOf(app);
    // ---- Service settings ---------------------------------------------------------------

    auto parsedListen = proto::parseHostPort(listen, proto::kListenAddress);
    if (!parsedListen) {
        errors += "kwserver: " + where("listen") + " " + listen +
                  ": expected HOST:PORT or [V6]:PORT\n";
        return 2;
    }
    config.listen = *parsedListen;
    // The addresses keep the order in which they were given, and the first one that does not parse
    // ends the start.
    for (const auto& text : listenStream) {
        auto parsed = proto::parseHostPort(text, proto::kListenAddress);
        if (!parsed) {
            errors += "kwserver: " + where("listen-stream") + " " + text +
                      ": expected HOST:PORT or [V6]:PORT\n";
            return 2;
        }
        config.listenStream.push_back(*parsed);
    }
    // The comparison is true when exactly one of the two is given. The message then names that
    // one, since it is the option the operator can find: with only --tls-key set, tlsCert is empty
    // and the text says tls-key.
    if (tlsCert.empty() != tlsKey.empty()) {
        errors += "kwserver: " + where(tlsCert.empty() ? "tls-key" : "tls-cert") +
                  ": TLS needs both --tls-cert and --tls-key\n";
        return 2;
    }
    // From here tlsCert alone can stand for the pair, as the test above has made sure that both
    // are set or both are empty.
    if (!tlsCert.empty() && listenStream.empty()) {
        errors += "kwserver: " + where("tls-cert") + " needs --listen-stream\n";
        return 2;
    }
    if (!tlsCert.empty()) {
        config.tlsCert = tlsCert;
        config.tlsKey = tlsKey;
    }
    // Given names replace the default name and are not added to it. The loop below then checks
    // whichever list is in force.
    if (!names.empty()) config.names = names;
    for (const auto& name : config.names) {
        if (!validName(name)) {
            errors += "kwserver: " + where("name") + ": an object name must be 1 to " +
                      std::to_string(proto::kMaxName) + " bytes long\n";
            return 2;
        }
    }
    if (!db.empty()) config.dbPath = db;
    // The options are negative and the config fields positive, so without the flags both kinds of
    // anonymous use are allowed.
    config.anonymous = !noAnonymous;
    config.anonymousRelay = !noAnonymousRelay;
    if (!redirect.empty()) {
        config.redirect = parseRedirect(redirect);
        if (!config.redirect) {
            errors += "kwserver: " + where("redirect") + " " + redirect +
                      ": expected NAME@HOST:PORT\n";
            return 2;
        }
    }
    // config.redirect is set only once the rule has parsed, so a malformed redirect is reported as
    // such before this conflict is.
    if (config.front && config.redirect) {
        errors += "kwserver: " + where("front") + " and " + where("redirect") +
                  ": a front picks the member itself; give one of them\n";
        return 2;
    }
    if (!turnSecretFile.empty()) config.turnSecretFile = turnSecretFile;
    if (!portFile.empty()) config.portFile = portFile;
    // Cluster settings are stored before any of them is judged, because the checks at the end need
    // to see all of them. Credentials from the service's credentials directory are the exception:
    // without a cluster they become a note and are not stored, so they do not trip the check that
    // follows.
    if (!cluster.empty()) config.cluster = cluster;
    // The unit's credential is there whether or not the settings ask for cluster mode.
    if (!clusterCreds.empty() && cluster.empty() && inCredentialsDirectory(clusterCreds))
        notes.push_back("--cluster-creds " + clusterCreds + ": not used, no cluster is set");
    else if (!clusterCreds.empty())
        config.clusterCreds = clusterCreds;
    if (!clusterMembersFile.empty()) config.clusterMembersFile = clusterMembersFile;
    // No note is added after this point; the local list is empty once moved.
    config.notes = std::move(notes);
    if (!member.empty()) config.member = member;
    if (!memberAddress.empty()) {
        config.memberAddress = proto::parseHostPort(memberAddress, proto::kConfiguredAddress);
        if (!config.memberAddress) {
            errors += "kwserver: " + where("member-address") + " " + memberAddress +
                      ": expected HOST:PORT or [V6]:PORT\n";
            return 2;
        }
    }
    // clusterHeartbeatMs has a value even when nobody set it, so only the settings map can tell
    // whether it was given. The other fields are optionals and answer for themselves.
    const bool clusterOnly = config.clusterCreds || config.clusterMembersFile || config.member ||
                             config.memberAddress ||
                             config.settings.contains("cluster-heartbeat-ms");
    // Tested ahead of the general rule so that a front without a cluster gets its own explanation:
    // `--front --member x` reports --front, not --member.
    if (config.front && !config.cluster) {
        errors += "kwserver: " + where("front") +
                  " needs --cluster: a front sends logins to the "
                  "members it hears on NATS\n";
        return 2;
    }
    if (!config.cluster && clusterOnly) {
        errors +=
            "kwserver: --cluster-creds, --cluster-members-file, --member, --member-address and "
            "--cluster-heartbeat-ms need --cluster\n";
        return 2;
    }
    return config;
}

namespace {

std::string orNone(const std::optional<std::string>& value) {
    return value ? printable(*value) : "none";
}

// The separator is chosen by whether anything has been written yet, so two addresses give "A B"
// with no space at either end. An empty list gives an empty string, and startLine prints "none" in
// that case.
std::string streamsText(const std::vector<HostPort>& streams) {
    std::string out;
    for (const auto& s : streams) out += (out.empty() ? "" : " ") + s.text();
    return out;
}

std::string joinedNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : " ") + printable(name);
    return out;
}

} // namespace

// Expects a config that parseArguments has finished. For secrets and keys it shows the configured
// file's path; the files are not opened here.
std::string startLine(const ServerConfig& c) {
    std::string line = "kwserver " KW_VERSION " starting, settings from ";
    line += c.configFile ? printable(*c.configFile) + " and the command line" : "the command line";
    // The entries are printed in this order. Each value is turned to text now, and unset ones get
    // a word such as "none", "off" or "one per CPU", so that no key is followed by nothing just
    // because it was left out.
    const std::pair<const char*, std::string> settings[] = {
        {"listen", c.listen.text()},
        {"name", joinedNames(c.names)},
        {"db", orNone(c.dbPath)},
        {"anonymous", c.anonymous ? "allowed" : "refused"},
        {"redirect", c.redirect ? printable(c.redirect->name + "@" + c.redirect->address) : "none"},
        {"turn-secret-file", orNone(c.turnSecretFile)},
        {"listen-stream", c.listenStream.empty() ? "none" : streamsText(c.listenStream)},
        {"tls-cert", orNone(c.tlsCert)},
        {"tls-key", orNone(c.tlsKey)},
        {"max-stream-connections", std::to_string(c.maxStreamConnections)},
        {"max-stream-connections-per-source", std::to_string(c.maxStreamConnectionsPerSource)},
        {"max-sessions", std::to_string(c.maxSessions)},
        {"max-sessions-per-source", std::to_string(c.maxSessionsPerSource)},
        {"threads", c.threads ? std::to_string(c.threads) : "one per CPU"},
        {"cluster", orNone(c.cluster)},
        {"cluster-creds", orNone(c.clusterCreds)},
        {"front", c.front ? "yes" : "no"},
        {"member", c.member ? printable(*c.member) : "host:port"},
        {"member-address", c.memberAddress ? c.memberAddress->text() : "the listen address"},
        {"cluster-heartbeat-ms", std::to_string(c.clusterHeartbeatMs)},
        {"log-level", c.logLevel},
        {"control", orNone(c.controlPath)},
        {"metrics", c.metrics ? c.metrics->text() : "off"},
        {"port-file", orNone(c.portFile)},
    };
    // The first pair follows a colon and the later ones a comma: "... the command line: listen=A,
    // name=B, db=none".
    const char* separator = ": ";
    for (const auto& [key, value] : settings) {
        line += separator;
        line += key;
        line += '=';
        line += value;
        separator = ", ";
    }
    return line;
}

} // namespace kw::server
