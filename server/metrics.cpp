#include "server/metrics.h"

#include <exception>

namespace kw::server {
namespace {

// The counters only grow; a snapshot never holds less than the one published before it.
void addDelta(prometheus::Counter& counter, std::uint64_t now, std::uint64_t before) {
    if (now > before) counter.Increment(static_cast<double>(now - before));
}

} // namespace

std::unique_ptr<MetricsExporter> MetricsExporter::start(const HostPort& address,
                                                        std::string& error) {
    std::unique_ptr<MetricsExporter> m(new MetricsExporter);
    m->m_registry = std::make_shared<prometheus::Registry>();
    try {
        // civetweb takes "[v6]:port" for IPv6, as HostPort::text() writes it; one thread is
        // plenty for a scraper every few seconds.
        m->m_exposer = std::make_unique<prometheus::Exposer>(address.text(), 1);
    } catch (const std::exception& e) {
        error = "cannot serve metrics on " + address.text() + ": " + e.what();
        return nullptr;
    }
    const auto ports = m->m_exposer->GetListeningPorts();
    if (ports.empty()) {
        error = "cannot serve metrics on " + address.text() + ": no port is listening";
        return nullptr;
    }
    m->m_port = static_cast<std::uint16_t>(ports.front());

    auto& sessions = prometheus::BuildGauge()
                         .Name("kwserver_sessions")
                         .Help("Sessions held now, by state")
                         .Register(*m->m_registry);
    m->m_online = &sessions.Add({{"state", "online"}});
    m->m_pending = &sessions.Add({{"state", "not_logged_in"}});
    m->m_started = &prometheus::BuildGauge()
                        .Name("kwserver_start_time_seconds")
                        .Help("When the server started, in seconds since the Unix epoch")
                        .Register(*m->m_registry)
                        .Add({});
    auto& logins = prometheus::BuildCounter()
                       .Name("kwserver_logins_total")
                       .Help("Login results the server answered, by result code")
                       .Register(*m->m_registry);
    for (unsigned code = 0; code < kResultCodeCount; ++code)
        m->m_logins.push_back(&logins.Add(
            {{"code", std::to_string(code)}, {"result", std::string(resultName(code))}}));
    auto& dropped = prometheus::BuildCounter()
                        .Name("kwserver_dropped_datagrams_total")
                        .Help("Datagrams and messages dropped, by reason")
                        .Register(*m->m_registry);
    for (std::size_t i = 0; i < static_cast<std::size_t>(DropReason::Count); ++i)
        m->m_dropped.push_back(
            &dropped.Add({{"reason", std::string(dropReasonName(static_cast<DropReason>(i)))}}));
    m->m_exposer->RegisterCollectable(m->m_registry);
    return m;
}

void MetricsExporter::update(const StatusSnapshot& status) {
    m_online->Set(static_cast<double>(status.online.size()));
    m_pending->Set(
        static_cast<double>(status.sessions - std::min(status.sessions, status.online.size())));
    m_started->Set(static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(status.started.time_since_epoch())
            .count()));
    for (std::size_t code = 0; code < m_logins.size(); ++code)
        addDelta(*m_logins[code], status.logins[code], m_published.logins[code]);
    for (std::size_t i = 0; i < m_dropped.size(); ++i)
        addDelta(*m_dropped[i], status.dropped[i], m_published.dropped[i]);
    m_published.logins = status.logins;
    m_published.dropped = status.dropped;
}

} // namespace kw::server
