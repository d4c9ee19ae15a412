// kwserver: the connect server, or `kwserver user ...` for account management.
#include "server/accounts.h"
#include "server/cluster/front.h"
#include "server/cluster/member.h"
#include "server/cluster/user_command_kv.h"
#include "server/config.h"
#include "server/control.h"
#include "server/log.h"
#include "server/operations.h"
#include "server/server.h"
#include "server/turn.h"
#include "server/user_command.h"

#include <asio/io_context.hpp>

#include <cstdio>
#include <variant>

namespace {

using namespace kw::server;

// Without a database the keys live only as long as the process: nodes that pinned the
// fingerprint must be told again after a restart.
bool loadSecrets(AccountStore* store, ServerSecrets& secrets, std::string& error) {
    if (store) {
        if (store->serverKey(secrets.staticKey) && store->mockSecret(secrets.mockSecret))
            return true;
        error = store->lastError();
        return false;
    }
    if (kw::proto::ecGenerate(secrets.staticKey) && kw::proto::randomBytes(secrets.mockSecret))
        return true;
    error = "the system random generator failed";
    return false;
}

int runServer(ServerConfig config, std::vector<std::string> args) {
    if (const auto level = parseLogLevel(config.logLevel)) setLogLevel(*level);
    logLine(startLine(config));
    for (const auto& note : config.notes) logLine(note);
    std::string error;
    std::unique_ptr<AccountStore> store;
    if (config.dbPath) {
        store = AccountStore::open(*config.dbPath, error);
        if (!store) {
            logLine("error: " + error);
            return 1;
        }
    }
    auto secrets = std::make_unique<ServerSecrets>();
    if (!loadSecrets(store.get(), *secrets, error)) {
        logLine("error: cannot set up the server keys: " + error);
        return 1;
    }
    std::optional<TurnIssuer> turn;
    if (config.turnSecretFile) {
        turn = TurnIssuer::fromFile(*config.turnSecretFile, error);
        if (!turn) {
            logLine("error: " + error);
            return 1;
        }
    }
    asio::io_context io(1);
    const ServerConfig settings = config;
    // Cluster mode: NATS and the account bucket are ready before the server listens.
    std::unique_ptr<cluster::ClusterMember> member;
    std::unique_ptr<cluster::Front> front;
    if (config.front) {
        int exitCode = 0;
        front = cluster::Front::open(io, config, secrets->staticKey, error, exitCode);
        if (!front) {
            logLine("error: cluster front: " + error);
            return exitCode;
        }
    } else if (config.cluster) {
        int exitCode = 0;
        member = cluster::ClusterMember::open(io, config, secrets->staticKey, error, exitCode);
        if (!member) {
            logLine("error: cluster mode: " + error);
            return exitCode;
        }
    }
    Server server(io, std::move(config), std::move(store), std::move(secrets), std::move(turn));
    if (member) member->attach(server);
    if (front) front->attach(server);
    Operations operations(io, server, std::move(args));
    // The control socket and the metrics listener first: the port file that server.start
    // writes tells whoever waits for it that everything is ready.
    if (!operations.start(settings, error) || !server.start(error)) {
        logLine("error: " + error);
        return 1;
    }
    io.run();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        Command command = parseCommandLine(argc, argv);
        if (const int* code = std::get_if<int>(&command)) return *code;
        if (const auto* user = std::get_if<UserCommand>(&command))
            return user->onCluster() ? cluster::runClusterUserCommand(*user)
                                     : runUserCommand(*user);
        if (const auto* status = std::get_if<StatusCommand>(&command))
            return runStatusCommand(status->controlPath);
        return runServer(std::get<ServerConfig>(std::move(command)),
                         std::vector<std::string>(argv, argv + argc));
    } catch (const std::exception& e) {
        // A bug, not an expected failure: say so and exit non-zero.
        std::fprintf(stderr, "kwserver: internal error: %s\n", e.what());
        return 70;
    }
}
