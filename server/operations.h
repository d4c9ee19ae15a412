// What runs around the server for its operator, on the same io_context: SIGHUP re-reads the
// settings and reloads what can change while running, the control socket answers
// `kwserver status`, and the optional Prometheus listener gets the counters once a second.
#pragma once

#include "server/control.h"
#include "server/metrics.h"
#include "server/server.h"

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kw::server {

inline constexpr auto kMetricsInterval = std::chrono::seconds(1);

class Operations {
public:
    // args: the command line, parsed again (with the configuration file) on every SIGHUP.
    // Construct before the server starts, so that SIGHUP never meets the default action.
    Operations(asio::io_context& io, Server& server, std::vector<std::string> args);
    // Opens the control socket and the metrics listener that the settings ask for.
    bool start(const ServerConfig& config, std::string& error);

private:
    void armReload();
    void armStop();
    void armMetrics();
    void reload();
    void close();

    Server& m_server;
    std::vector<std::string> m_args;
    asio::signal_set m_reloadSignal;
    asio::signal_set m_stopSignals; // alongside the server's own: close what we hold open
    asio::steady_timer m_metricsTimer;
    ControlSocket m_control;
    std::unique_ptr<MetricsExporter> m_metrics;
    bool m_closed = false;
};

} // namespace kw::server
