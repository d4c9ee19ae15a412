// `kwserver user ... --cluster URLS [--cluster-creds FILE]`: the account commands on the
// cluster's JetStream bucket, and `user import`, which copies a SQLite account file into it.
#pragma once

#include "server/config.h"

namespace kw::server::cluster {

// The process exit code: as the SQLite commands give it (0 done, 1 refused or failed, 2 a
// usage error, a bad --cluster list or credentials file), and kExitBusUnreachable when no NATS
// server answers or the credentials are refused.
int runClusterUserCommand(const UserCommand& command);

} // namespace kw::server::cluster
