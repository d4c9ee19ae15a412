// The status counters for Prometheus, on an HTTP listener that is off unless --metrics names
// one. prometheus-cpp's Exposer serves /metrics from its own threads; the counters are its
// own atomic ones, written only on the server's I/O thread by update() and read by the
// exposer's threads, so no lock is shared with the event loop.
#pragma once

#include "server/config.h"
#include "server/status.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <vector>

namespace kw::server {

class MetricsExporter {
public:
    // Starts the listener; nullptr with a reason when the address cannot be served.
    static std::unique_ptr<MetricsExporter> start(const HostPort& address, std::string& error);
    // The port it listens on (the chosen one for port 0).
    std::uint16_t port() const { return m_port; }
    // Brings the exported values up to the snapshot's; on the I/O thread only.
    void update(const StatusSnapshot& status);

private:
    MetricsExporter() = default;

    std::shared_ptr<prometheus::Registry> m_registry;
    std::unique_ptr<prometheus::Exposer> m_exposer;
    prometheus::Gauge* m_online = nullptr;
    prometheus::Gauge* m_pending = nullptr;
    prometheus::Gauge* m_started = nullptr;
    std::vector<prometheus::Counter*> m_logins;  // by code
    std::vector<prometheus::Counter*> m_dropped; // by DropReason
    StatusSnapshot m_published;                  // what the counters hold now
    std::uint16_t m_port = 0;
};

} // namespace kw::server
