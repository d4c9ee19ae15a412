/*
 * Runs the account commands against the cluster's JetStream bucket. runClusterUserCommand connects
 * to NATS, and runOnBucket opens the bucket on that connection and hands it to runUserAction
 * through an adapter or, for an import, to copyAccounts. Messages go to stderr, and the exit code
 * is passed back up to the caller.
 */
#include "server/cluster/user_command_kv.h"

#include "server/cluster/accounts_kv.h"
#include "server/cluster/bus_setup.h"
#include "server/user_command.h"

#include <nats/nats.h>

#include <asio/io_context.hpp>

#include <cstdio>

namespace kw::server::cluster {
namespace {

// The SQLite file is opened read-only, so an import cannot change its source. A single failed
// account makes the exit code 1 even when others went in: 5 added and 1 failed still returns 1.
int copyAccounts(const std::string& dbPath, AccountsKv& bucket) {
    std::string error;
    auto store = AccountStore::open(dbPath, error, AccountStore::Mode::ReadOnly);
    if (!store) {
        std::fprintf(stderr, "kwserver: %s\n", error.c_str());
        return 1;
    }
    const ImportReport report = importAccounts(*store, bucket);
    std::fprintf(stderr,
                 "kwserver: imported the accounts of %s: %zu added, %zu already in the cluster "
                 "(kept as they are there), %zu failed\n",
                 dbPath.c_str(), report.added, report.kept, report.failed);
    if (report.failed == 0) return 0;
    std::fprintf(stderr,
                 "kwserver: the first failure: %s; running the import again adds what "
                 "is missing\n",
                 report.error.c_str());
    return 1;
}

int runOnBucket(const UserCommand& command, Bus& bus) {
    std::string error;
    auto bucket = AccountsKv::open(bus, AccountsKvOptions{}, error);
    if (!bucket) {
        std::fprintf(stderr, "kwserver: %s\n", error.c_str());
        return 1;
    }
    if (command.action == UserAction::Import) return copyAccounts(command.dbPath, *bucket);
    AccountAccessOf<AccountsKv> access(*bucket);
    return runUserAction(access, command);
}

} // namespace

int runClusterUserCommand(const UserCommand& command) {
    std::string error;
    int code = 1;
    {
        asio::io_context io(1); // the bus posts link changes here; nothing needs to run them
        const auto creds = command.clusterCreds.empty()
                               ? std::nullopt
                               : std::optional<std::string>(command.clusterCreds);
        auto bus = connectConfigured(io, command.clusterUrls, creds, "kwserver user command", error,
                                     code);
        if (!bus) {
            std::fprintf(stderr, "kwserver: %s\n", error.c_str());
            return code;
        }
        // The end of this block destroys the bus first and io after it, in reverse order of
        // declaration, and both are gone before nats_Close shuts the library down. Keep io
        // declared ahead of the bus, which was given a reference to it.
        code = runOnBucket(command, *bus);
    }
    nats_Close(); // libnats' own threads, so the process ends without them
    return code;
}

} // namespace kw::server::cluster
