#include "server/metrics.h"

#include <prometheus/text_serializer.h>

#include <civetweb.h>

#include <asio/ip/address.hpp>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kw::server {
namespace {

// The counters only grow; a snapshot never holds less than the one published before it.
void addDelta(prometheus::Counter& counter, std::uint64_t now, std::uint64_t before) {
    if (now > before) counter.Increment(static_cast<double>(now - before));
}

// civetweb only says that it could not start; a bind of our own tells why (EADDRINUSE,
// EADDRNOTAVAIL, EACCES below 1024). SO_REUSEADDR as civetweb sets it, so a port left in
// TIME_WAIT by the previous run is no reason. 0 when the address can be bound.
int bindError(const HostPort& address) {
    asio::error_code ec;
    const auto ip = asio::ip::make_address(address.host, ec);
    if (ec) return EADDRNOTAVAIL; // civetweb takes numeric addresses only
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ip.is_v4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(address.port);
        const auto bytes = ip.to_v4().to_bytes();
        std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.port);
        const auto bytes = ip.to_v6().to_bytes();
        std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
        length = sizeof *in6;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0 ? 0
                                                                                            : errno;
    ::close(fd);
    return result;
}

int serveMetrics(mg_connection* connection, void* data) {
    const auto* exporter = static_cast<const MetricsExporter*>(data);
    const mg_request_info* request = mg_get_request_info(connection);
    const std::string method = request && request->request_method ? request->request_method : "";
    if (method != "GET" && method != "HEAD") {
        mg_printf(connection,
                  "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n"
                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return 405;
    }
    const std::string body = exporter->page();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " +
                             std::string(kMetricsContentType) +
                             "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    mg_write(connection, head.data(), head.size());
    if (method == "GET") mg_write(connection, body.data(), body.size());
    return 200;
}

} // namespace

std::unique_ptr<MetricsExporter> MetricsExporter::start(const HostPort& address,
                                                        std::string& error) {
    std::unique_ptr<MetricsExporter> m(new MetricsExporter);
    m->m_registry = std::make_shared<prometheus::Registry>();
    m->registerFamilies();
    const std::string where = "cannot listen on " + address.text() + " for metrics: ";
    if (const int why = bindError(address)) {
        error = where + std::strerror(why);
        return nullptr;
    }
    // civetweb takes "[v6]:port" for IPv6, as HostPort::text() writes it; one thread is
    // plenty for a scraper every few seconds.
    const std::string ports = address.text();
    const char* options[] = {"listening_ports", ports.c_str(), "num_threads", "1", nullptr};
    mg_callbacks callbacks{};
    mg_init_data init{};
    init.callbacks = &callbacks;
    init.configuration_options = options;
    char text[256] = "";
    unsigned code = 0;
    mg_error_data failure{};
    failure.code = &code;
    failure.text = text;
    failure.text_buffer_size = sizeof text;
    m->m_http = mg_start2(&init, &failure);
    if (!m->m_http) {
        error = where + (text[0] ? text : "the HTTP server did not start");
        return nullptr;
    }
    mg_set_request_handler(m->m_http, "/metrics$", serveMetrics, m.get());
    mg_server_port bound[4] = {};
    const int count = mg_get_server_ports(m->m_http, 4, bound);
    if (count < 1) {
        error = where + "no port is listening";
        return nullptr;
    }
    m->m_port = static_cast<std::uint16_t>(bound[0].port);
    return m;
}

MetricsExporter::~MetricsExporter() {
    // Waits for civetweb's threads, which may be serving a scrape that reads the registry.
    if (m_http) mg_stop(m_http);
}

void MetricsExporter::registerFamilies() {
    prometheus::BuildGauge()
        .Name("kwserver_build_info")
        .Help("The kwserver version, as a label of a gauge that is always 1")
        .Register(*m_registry)
        .Add({{"version", KW_VERSION}})
        .Set(1);
    auto& sessions = prometheus::BuildGauge()
                         .Name("kwserver_sessions")
                         .Help("Sessions held now, by state")
                         .Register(*m_registry);
    m_online = &sessions.Add({{"state", "online"}});
    m_pending = &sessions.Add({{"state", "not_logged_in"}});
    m_started = &prometheus::BuildGauge()
                     .Name("kwserver_start_time_seconds")
                     .Help("When the server started, in seconds since the Unix epoch")
                     .Register(*m_registry)
                     .Add({});
    auto& logins = prometheus::BuildCounter()
                       .Name("kwserver_logins_total")
                       .Help("Login results the server answered, by result code")
                       .Register(*m_registry);
    for (unsigned code = 0; code < kResultCodeCount; ++code)
        m_logins.push_back(&logins.Add(
            {{"code", std::to_string(code)}, {"result", std::string(resultName(code))}}));
    m_logDropped = &prometheus::BuildCounter()
                        .Name("kwserver_log_lines_dropped_total")
                        .Help("Log lines dropped because the log's reader fell behind")
                        .Register(*m_registry)
                        .Add({});
    auto& dropped = prometheus::BuildCounter()
                        .Name("kwserver_dropped_datagrams_total")
                        .Help("Datagrams and messages dropped, by reason")
                        .Register(*m_registry);
    for (std::size_t i = 0; i < static_cast<std::size_t>(DropReason::Count); ++i)
        m_dropped.push_back(
            &dropped.Add({{"reason", std::string(dropReasonName(static_cast<DropReason>(i)))}}));
}

std::string MetricsExporter::page() const {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, m_registry->Collect());
    return out.str();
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
    addDelta(*m_logDropped, status.logLinesDropped, m_published.logLinesDropped);
    m_published.logLinesDropped = status.logLinesDropped;
    m_published.logins = status.logins;
    m_published.dropped = status.dropped;
}

} // namespace kw::server
