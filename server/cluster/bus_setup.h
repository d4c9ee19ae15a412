// The bus that `--cluster URLS [--cluster-creds FILE]` names, for the programs that need only
// the bus: the front and the account commands.
#pragma once

#include "server/cluster/bus.h"

#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kw::server::cluster {

// nullptr with a sentence in error and the exit status in exitCode: 2 for a malformed list or
// a credentials file that cannot be used, kExitBusUnreachable when no NATS server answers or
// the credentials are refused.
std::unique_ptr<Bus> connectConfigured(asio::io_context& io, std::string_view urls,
                                       const std::optional<std::string>& credentialsFile,
                                       std::string clientName, std::string& error, int& exitCode);

} // namespace kw::server::cluster
