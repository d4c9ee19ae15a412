// The status counters for Prometheus, on an HTTP listener that is off unless --metrics names
// one. civetweb serves /metrics from its own thread; the values are prometheus-cpp's own
// atomic ones, written only on the server's I/O thread by update() and read by civetweb's
// thread through the registry, so no lock is shared with the event loop. Only our own families are
// exported, in the text format 0.0.4: prometheus-cpp's Exposer would add its exposer_* ones,
// among them a summary whose quantiles read NaN until the first scrape has been timed.
#pragma once

#include "server/config.h"
#include "server/status.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <vector>

struct mg_context;

namespace kw::server {

// The Content-Type of the Prometheus text exposition format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class MetricsExporter {
public:
    // Starts the listener; nullptr with a reason when the address cannot be served
    // ("cannot listen on 127.0.0.1:9100 for metrics: Address already in use").
    static std::unique_ptr<MetricsExporter> start(const HostPort& address, std::string& error);
    ~MetricsExporter();
    MetricsExporter(const MetricsExporter&) = delete;
    MetricsExporter& operator=(const MetricsExporter&) = delete;
    // The port it listens on (the chosen one for port 0).
    std::uint16_t port() const { return m_port; }
    // Brings the exported values up to the snapshot's; on the I/O thread only.
    void update(const StatusSnapshot& status);
    // The page that a scrape gets.
    std::string page() const;

private:
    MetricsExporter();
    void registerFamilies();

    std::shared_ptr<prometheus::Registry> m_registry;
    mg_context* m_http = nullptr;
    prometheus::Gauge* m_online = nullptr;
    prometheus::Gauge* m_pending = nullptr;
    prometheus::Gauge* m_started = nullptr;
    prometheus::Counter* m_logDropped = nullptr;
    std::vector<prometheus::Counter*> m_logins;  // by code
    std::vector<prometheus::Counter*> m_dropped; // by DropReason
    StatusSnapshot m_published;                  // what the counters hold now
    // kwserver_cluster_*: registered with the first snapshot that has a cluster part.
    struct ClusterFamilies;
    std::unique_ptr<ClusterFamilies> m_cluster;
    std::uint16_t m_port = 0;
};

} // namespace kw::server
