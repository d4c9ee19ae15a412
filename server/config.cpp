#include "server/config.h"

#include "proto/messages.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>

namespace kw::server {

std::string HostPort::text() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::optional<HostPort> parseHostPort(std::string_view text, bool allowPortZero) {
    HostPort out;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        out.host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
    } else {
        const auto colon = text.find(':');
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt;
        out.host = std::string(text.substr(0, colon));
        portText = text.substr(colon + 1);
    }
    if (out.host.empty() || portText.empty()) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (ec != std::errc{} || end != portText.data() + portText.size() || value > 65535)
        return std::nullopt;
    if (value == 0 && !allowPortZero) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
    return out;
}

std::optional<RedirectRule> parseRedirect(std::string_view text) {
    // The host part never holds '@', so the last one separates the object name.
    const auto at = text.rfind('@');
    if (at == std::string_view::npos || at == 0 || at > proto::kMaxName) return std::nullopt;
    const std::string_view address = text.substr(at + 1);
    if (!parseHostPort(address, false) || address.size() > proto::kMaxName) return std::nullopt;
    return RedirectRule{std::string(text.substr(0, at)), std::string(address)};
}

namespace {

bool validName(const std::string& name) { return !name.empty() && name.size() <= proto::kMaxName; }

} // namespace

Command parseCommandLine(int argc, char** argv) {
    CLI::App app{"kwserver: the connect server that kw nodes log in to"};
    app.name("kwserver");

    ServerConfig config;
    std::string listen = config.listen.text();
    std::vector<std::string> names;
    std::string db, redirect, turnSecretFile, portFile;
    app.add_option("--listen", listen, "UDP address to listen on, HOST:PORT or [V6]:PORT")
        ->capture_default_str();
    // One value per --name, so a following positional is never taken as a name.
    app.add_option("--name", names, "server object name to serve (repeatable; default "
                                    "kwConnectSvr)")
        ->allow_extra_args(false);
    app.add_option("--db", db, "SQLite account database (created 0600 when missing)");
    bool noAnonymous = false;
    app.add_flag("--no-anonymous", noAnonymous, "refuse logins with an empty password");
    app.add_option("--redirect", redirect, "answer every login with a redirect to NAME@HOST:PORT");
    app.add_option("--turn-secret-file", turnSecretFile,
                   "file holding the coturn use-auth-secret, for TURN REST credentials");
    app.add_option("--port-file", portFile, "write the bound UDP port here once listening");
    app.add_option("--max-sessions", config.maxSessions,
                   "most sessions held at once; a tenth is kept for account logins")
        ->check(CLI::Range(std::size_t{10}, std::size_t{10'000'000}))
        ->capture_default_str();
    app.add_option("--max-sessions-per-source", config.maxSessionsPerSource,
                   "most sessions from one IPv4 address or IPv6 /64")
        ->check(CLI::Range(std::size_t{1}, std::size_t{10'000'000}))
        ->capture_default_str();

    CLI::App* user = app.add_subcommand("user", "manage accounts");
    user->require_subcommand(1);
    UserCommand userCommand;
    CLI::App* add = user->add_subcommand("add", "add an account; the password is read from the "
                                                "terminal, or one line from standard input");
    CLI::App* remove = user->add_subcommand("remove", "remove an account");
    CLI::App* list = user->add_subcommand("list", "list account names");
    for (CLI::App* sub : {add, remove}) {
        sub->add_option("NAME", userCommand.name, "user name")->required();
    }
    for (CLI::App* sub : {add, remove, list}) {
        sub->add_option("--db", userCommand.dbPath, "SQLite account database")->required();
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    if (user->parsed()) {
        userCommand.action = add->parsed() ? UserAction::Add
                             : remove->parsed() ? UserAction::Remove
                                                : UserAction::List;
        if (userCommand.action != UserAction::List && !validName(userCommand.name)) {
            std::fprintf(stderr, "kwserver: a user name must be 1 to %zu bytes long\n",
                         proto::kMaxName);
            return 2;
        }
        return userCommand;
    }

    auto parsedListen = parseHostPort(listen, true);
    if (!parsedListen) {
        std::fprintf(stderr, "kwserver: --listen %s: expected HOST:PORT or [V6]:PORT\n",
                     listen.c_str());
        return 2;
    }
    config.listen = *parsedListen;
    if (!names.empty()) config.names = names;
    for (const auto& name : config.names) {
        if (!validName(name)) {
            std::fprintf(stderr, "kwserver: --name: an object name must be 1 to %zu bytes long\n",
                         proto::kMaxName);
            return 2;
        }
    }
    if (!db.empty()) config.dbPath = db;
    config.anonymous = !noAnonymous;
    if (!redirect.empty()) {
        config.redirect = parseRedirect(redirect);
        if (!config.redirect) {
            std::fprintf(stderr, "kwserver: --redirect %s: expected NAME@HOST:PORT\n",
                         redirect.c_str());
            return 2;
        }
    }
    if (!turnSecretFile.empty()) config.turnSecretFile = turnSecretFile;
    if (!portFile.empty()) config.portFile = portFile;
    return config;
}

} // namespace kw::server
