// SIGHUP: what the server takes over from freshly read settings while it runs. The accounts
// (the database is opened again), the TURN secret (its file read again) and the log level
// change at once; everything else a socket or a table was built from waits for a restart.
#include "server/server.h"

#include <set>

namespace kw::server {
namespace {

std::string joinedValues(const std::vector<std::string>& values) {
    if (values.empty()) return "(not set)";
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ", ") + printable(v);
    return out;
}

std::vector<std::string> valuesOf(const ServerConfig& config, const std::string& key) {
    const auto it = config.settings.find(key);
    return it == config.settings.end() ? std::vector<std::string>{} : it->second;
}

} // namespace

void Server::reload(const ServerConfig& fresh) {
    std::vector<std::string> done;
    std::string error;

    if (const auto level = parseLogLevel(fresh.logLevel)) {
        setLogLevel(*level);
        m_config.logLevel = fresh.logLevel;
        done.push_back("log level " + fresh.logLevel);
    }
    const bool sameDb = fresh.dbPath == m_config.dbPath;
    if (m_store && sameDb) {
        if (m_store->reopen(error) && reloadAccounts(error))
            done.push_back("accounts from " + m_store->path());
        else
            logLine(LogLevel::Error, "reload: the accounts stay as they were: " + error);
    }
    const bool sameTurn = bool(fresh.turnSecretFile) == bool(m_turn);
    if (m_turn && sameTurn) {
        // Move-assigned in place: presence keeps its pointer to the issuer.
        if (auto turn = TurnIssuer::fromFile(*fresh.turnSecretFile, error)) {
            *m_turn = std::move(*turn);
            m_config.turnSecretFile = fresh.turnSecretFile;
            done.push_back("TURN secret from " + *fresh.turnSecretFile);
        } else {
            logLine(LogLevel::Error, "reload: the TURN secret stays as it was: " + error);
        }
    }

    std::set<std::string> keys;
    for (const ServerConfig* config : {static_cast<const ServerConfig*>(&m_config), &fresh})
        for (const auto& [key, values] : config->settings) keys.insert(key);
    static const std::set<std::string> kReloaded = {"log-level", "turn-secret-file"};
    for (const std::string& key : keys) {
        if (kReloaded.count(key) && (key != "turn-secret-file" || sameTurn)) continue;
        if (key == "db" && sameDb) continue;
        const auto before = valuesOf(m_config, key), after = valuesOf(fresh, key);
        if (before == after) continue;
        logLine(LogLevel::Warning, key + " changed from " + joinedValues(before) + " to " +
                                       joinedValues(after) + ": restart to change");
    }
    std::string line = "reloaded";
    for (std::size_t i = 0; i < done.size(); ++i) line += (i ? ", " : ": ") + done[i];
    if (m_config.configFile) line += " (settings from " + *m_config.configFile + ")";
    logLine(line);
    // The comparison on the next SIGHUP starts from what was read now, for what did change;
    // what waits for a restart keeps its running value, so it is reported again.
    for (const std::string& key : kReloaded) {
        if (key == "turn-secret-file" && !sameTurn) continue;
        if (fresh.settings.count(key))
            m_config.settings[key] = fresh.settings.at(key);
        else
            m_config.settings.erase(key);
    }
}

bool Server::reloadAccounts(std::string& error) {
    return m_store && loadAccounts(*m_store, m_accounts, error);
}

} // namespace kw::server
