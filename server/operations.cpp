#include "server/operations.h"

#include "server/log.h"

#include <csignal>
#include <sstream>

namespace kw::server {

Operations::Operations(asio::io_context& io, Server& server, std::vector<std::string> args)
    : m_server(server), m_args(std::move(args)), m_reloadSignal(io, SIGHUP),
      m_stopSignals(io, SIGTERM, SIGINT), m_metricsTimer(io),
      m_control(io, [this] { return formatStatus(m_server.snapshot()); }) {
    armReload();
    armStop();
}

bool Operations::start(const ServerConfig& config, std::string& error) {
    if (config.controlPath) {
        if (m_control.open(*config.controlPath, error)) {
            logLine("status on the control socket " + *config.controlPath + " (kwserver status)");
        } else if (config.controlGiven) {
            return false;
        } else {
            // Only a default: e.g. a second server on the same database. It serves without.
            logLine(LogLevel::Warning, "no control socket: " + error);
            error.clear();
        }
    } else {
        logLine("no control socket: kwserver status needs --control PATH or --db FILE");
    }
    if (config.metrics) {
        m_metrics = MetricsExporter::start(*config.metrics, error);
        if (!m_metrics) return false;
        HostPort bound = *config.metrics;
        bound.port = m_metrics->port();
        logLine("metrics for Prometheus on http://" + bound.text() + "/metrics");
        m_metrics->update(m_server.snapshot());
        armMetrics();
    }
    return true;
}

void Operations::armReload() {
    m_reloadSignal.async_wait([this](const asio::error_code& ec, int) {
        if (ec) return;
        reload();
        armReload();
    });
}

void Operations::armStop() {
    m_stopSignals.async_wait([this](const asio::error_code& ec, int) {
        if (!ec) close();
    });
}

void Operations::armMetrics() {
    m_metricsTimer.expires_after(kMetricsInterval);
    m_metricsTimer.async_wait([this](const asio::error_code& ec) {
        if (ec || m_closed) return;
        m_metrics->update(m_server.snapshot());
        armMetrics();
    });
}

void Operations::reload() {
    std::string out, errors;
    Command command = parseArguments(m_args, out, errors);
    if (auto* fresh = std::get_if<ServerConfig>(&command)) return m_server.reload(*fresh);
    // The file was edited into something the server would not start with: say what, keep on.
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("kwserver: ")) line.erase(0, 10);
        if (!line.empty()) logLine(LogLevel::Error, "reload refused: " + line);
    }
    logLine(LogLevel::Error, "reload refused: every setting stays as it was");
}

void Operations::close() {
    if (m_closed) return;
    m_closed = true;
    asio::error_code ignored;
    m_reloadSignal.cancel(ignored);
    m_stopSignals.cancel(ignored);
    m_metricsTimer.cancel();
    m_control.close();
    // The metrics listener stays until Operations goes, after the loop: its destructor waits
    // for civetweb's threads, which must not hold up the server's own stop.
}

} // namespace kw::server
