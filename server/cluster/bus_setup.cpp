/*
 * Turns a server list and an optional credentials file into a connected bus, and stops at the
 * first step that fails.
 */
#include "server/cluster/bus_setup.h"

namespace kw::server::cluster {

std::unique_ptr<Bus> connectConfigured(asio::io_context& io, std::string_view urls,
                                       const std::optional<std::string>& credentialsFile,
                                       std::string clientName, std::string& error, int& exitCode) {
    // Preset for the two early returns below; once the connect has been tried, 0 or
    // kExitBusUnreachable replaces it.
    exitCode = 2;
    BusOptions options;
    auto list = parseClusterUrls(urls, error);
    if (!list) return nullptr;
    options.urls = std::move(*list);
    if (credentialsFile) {
        auto credentials = readCredentials(*credentialsFile, error);
        if (!credentials) return nullptr;
        options.credentials = std::move(*credentials);
    }
    options.clientName = std::move(clientName);
    auto bus = Bus::connect(io, options, error);
    exitCode = bus ? 0 : kExitBusUnreachable;
    return bus;
}

} // namespace kw::server::cluster
