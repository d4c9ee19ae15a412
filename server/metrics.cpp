/*
 * Turns status snapshots into Prometheus metrics and serves them over HTTP. start() builds the
 * registry and the fixed families before the listener, so that a scrape finds them from the first
 * request on. After that update() sets gauges from each snapshot and adds the growth of running
 * totals to counters, while civetweb's thread runs serveMetrics(), which asks page() for the
 * registry as text. The two threads meet only in the registry and its metric objects. The cluster
 * families join the registry with the first snapshot that has a cluster part.
 */
#include "server/metrics.h"

#include <prometheus/text_serializer.h>

#include <civetweb.h>

#include <asio/ip/address.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <cstring>
#include <sstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kw::server {
namespace {

// The counters only grow; a snapshot never holds less than the one published before it.
void addDelta(prometheus::Counter& counter, std::uint64_t now, std::uint64_t before) {
    // The test also guards the unsigned subtraction: with now 5 and before 7 the difference would
    // wrap to nearly 2^64.
    if (now > before) counter.Increment(static_cast<double>(now - before));
}

// civetweb only says that it could not start; a bind of our own tells why (EADDRINUSE,
// EADDRNOTAVAIL, EACCES below 1024). SO_REUSEADDR as civetweb sets it, so a port left in
// TIME_WAIT by the previous run is no reason. 0 when the address can be bound.
int bindError(const HostPort& address) {
    asio::error_code ec;
    const auto ip = asio::ip::make_address(address.host, ec);
    if (ec) return EADDRNOTAVAIL; // civetweb takes numeric addresses only
    // Large and aligned enough for either address family; zeroing it leaves the fields not set
    // below, such as the IPv6 scope, at 0.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ip.is_v4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        // The port has to be in network byte order. to_bytes() already gives the address in that
        // order, so it is copied as it is.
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
    // errno is read at once because close() may overwrite it. The close then frees the address
    // again for civetweb to bind.
    const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0 ? 0
                                                                                            : errno;
    ::close(fd);
    return result;
}

// Runs on civetweb's thread for a request that matches the handler; data is the exporter given at
// registration. A non-zero return tells civetweb that the request has been answered.
int serveMetrics(mg_connection* connection, void* data) {
    const auto* exporter = static_cast<const MetricsExporter*>(data);
    const mg_request_info* request = mg_get_request_info(connection);
    // A missing method becomes an empty string, which the next test answers with 405.
    const std::string method = request && request->request_method ? request->request_method : "";
    if (method != "GET" && method != "HEAD") {
        mg_printf(connection,
                  "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n"
                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return 405;
    }
    // Rendered in full before the headers are built, since Content-Length needs its size.
    const std::string body = exporter->page();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " +
                             std::string(kMetricsContentType) +
                             "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    mg_write(connection, head.data(), head.size());
    // HEAD gets the same headers, with the length a GET would have, but no body.
    if (method == "GET") mg_write(connection, body.data(), body.size());
    return 200;
}

} // namespace

// Every early return destroys m, whose destructor stops civetweb if it had already started, so a
// failed start leaves no listener behind.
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
    // Name and value pairs, ended by a null pointer. The array only points into ports, which
    // therefore has to live until mg_start2 returns.
    const char* options[] = {"listening_ports", ports.c_str(), "num_threads", "1", nullptr};
    mg_callbacks callbacks{};
    mg_init_data init{};
    init.callbacks = &callbacks;
    init.configuration_options = options;
    // mg_start2 writes its reason here; it starts empty so that the check below can tell whether
    // there is one.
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
    // The $ ends the pattern: /metrics matches, /metrics/x does not. The raw pointer stays good
    // after the return, as moving a unique_ptr does not move the object it owns.
    mg_set_request_handler(m->m_http, "/metrics$", serveMetrics, m.get());
    mg_server_port bound[4] = {};
    const int count = mg_get_server_ports(m->m_http, 4, bound);
    if (count < 1) {
        error = where + "no port is listening";
        return nullptr;
    }
    // Read back from civetweb, because for port 0 the system chose the number.
    m->m_port = static_cast<std::uint16_t>(bound[0].port);
    return m;
}

// The cluster's families. Their label sets follow the cluster (members come and go, the NATS
// server changes), so children are added as they appear and removed when they are gone; the
// kinds and reasons are fixed sets (busKind), so those only grow to their few values.
struct MetricsExporter::ClusterFamilies {
    using Labels = std::map<std::string, std::string>;
    // The references are to objects that the registry owns, so it must outlive this struct;
    // m_registry is declared before m_cluster and so is destroyed after it. Metrics without labels
    // get their single child here, the other families get theirs from update().
    explicit ClusterFamilies(prometheus::Registry& registry)
        : connected(prometheus::BuildGauge()
                        .Name("kwserver_cluster_nats_connected")
                        .Help("1 while the link to NATS is up, else 0")
                        .Register(registry)
                        .Add({})),
          server(prometheus::BuildGauge()
                     .Name("kwserver_cluster_nats_server_info")
                     .Help("The NATS server the link uses, as a label of a gauge that is 1")
                     .Register(registry)),
          reconnects(prometheus::BuildCounter()
                         .Name("kwserver_cluster_nats_reconnects_total")
                         .Help("Times libnats reconnected to NATS")
                         .Register(registry)
                         .Add({})),
          up(gauge(registry, "kwserver_cluster_member_up",
                   "1 for a live member (or front) of the member table, 0 for one declared "
                   "down or gone lately")),
          sessions(gauge(registry, "kwserver_cluster_member_sessions",
                         "Sessions a member reported in its last heartbeat")),
          capacity(gauge(registry, "kwserver_cluster_member_capacity",
                         "Sessions a member takes at most (0: a front)")),
          age(gauge(registry, "kwserver_cluster_member_heartbeat_age_seconds",
                    "Time since a member's last heartbeat was heard")),
          remote(gauge(registry, "kwserver_cluster_remote_users",
                       "Users this member knows online on another member")),
          bus(prometheus::BuildCounter()
                  .Name("kwserver_cluster_bus_messages_total")
                  .Help("Bus messages published (out) and delivered (in), by kind")
                  .Register(registry)),
          dropped(prometheus::BuildCounter()
                      .Name("kwserver_cluster_bus_dropped_total")
                      .Help("Bus messages dropped, by reason")
                      .Register(registry)),
          redirects(prometheus::BuildCounter()
                        .Name("kwserver_cluster_redirects_total")
                        .Help("Logins a front redirected, by member")
                        .Register(registry)),
          refused(prometheus::BuildCounter()
                      .Name("kwserver_cluster_refused_no_member_total")
                      .Help("Logins a front refused because no live member had room")
                      .Register(registry)
                      .Add({})) {}

    // Registers a gauge family without children; it has no samples until setAll() adds some.
    static prometheus::Family<prometheus::Gauge>& gauge(prometheus::Registry& registry,
                                                        const char* name, const char* help) {
        return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
    }

    // Sets each labelled child to its value and removes those that are not in `values`.
    static void setAll(prometheus::Family<prometheus::Gauge>& family,
                       std::map<Labels, prometheus::Gauge*>& children,
                       const std::map<Labels, double>& values) {
        // Stale children go first. If children holds members a and b while values holds b and c,
        // this loop removes a, and the next one updates b and adds c.
        for (auto it = children.begin(); it != children.end();) {
            if (values.contains(it->first)) {
                ++it;
                continue;
            }
            // Remove() destroys the gauge, so the pointer to it must leave the map as well.
            family.Remove(it->second);
            it = children.erase(it);
        }
        for (const auto& [labels, value] : values) {
            // operator[] inserts a null pointer for a new label set, which is the sign to create
            // its gauge.
            auto& child = children[labels];
            if (!child) child = &family.Add(labels);
            child->Set(value);
        }
    }

    // Counters by label from running totals: only the growth since the last update is added.
    struct Counted {
        prometheus::Counter* counter = nullptr;
        // The highest total already added to the counter.
        std::uint64_t published = 0;
    };
    static void addAll(prometheus::Family<prometheus::Counter>& family,
                       std::map<Labels, Counted>& children, const Labels& labels,
                       std::uint64_t total) {
        // Totals of 5 and then 8 add 5 and then 3. If 2 came next, nothing would be added and
        // published would stay at 8, so no growth is counted twice.
        auto& child = children[labels];
        if (!child.counter) child.counter = &family.Add(labels);
        addDelta(*child.counter, total, child.published);
        child.published = std::max(child.published, total);
    }

    // Gauges are set from maps built afresh, so a label set that is absent from c disappears;
    // labelled counters keep their children. No lock spans the whole update, so a scrape in the
    // middle may see some families new and others old.
    void update(const ClusterStatus& c) {
        connected.Set(c.natsConnected ? 1 : 0);
        std::map<Labels, double> where;
        // Without a URL the map stays empty and setAll() removes the old label; after a change of
        // server the new URL replaces the old one.
        if (!c.natsUrl.empty()) where[{{"url", c.natsUrl}}] = 1;
        setAll(server, serverChildren, where);
        addDelta(reconnects, c.natsReconnects, publishedReconnects);
        publishedReconnects = std::max(publishedReconnects, c.natsReconnects);
        std::map<Labels, double> ups, loads, caps, ages, users;
        for (const auto& m : c.members) {
            // The address is part of the label set, so a member that comes back with another
            // address gets a new series and the old one is removed.
            ups[{{"member", m.name}, {"address", m.address}}] = m.up ? 1 : 0;
            // A member that is down keeps its up series at 0, but setAll() removes its sessions,
            // capacity and age.
            if (!m.up) continue;
            loads[{{"member", m.name}}] = m.sessions;
            caps[{{"member", m.name}}] = m.capacity;
            // Dividing by a double keeps the fraction: a count of 2500 is exported as 2.5.
            ages[{{"member", m.name}}] = static_cast<double>(m.heartbeatAge.count()) / 1000.0;
        }
        for (const auto& [member, n] : c.remoteUsers)
            users[{{"member", member}}] = static_cast<double>(n);
        setAll(up, upChildren, ups);
        setAll(sessions, sessionChildren, loads);
        setAll(capacity, capacityChildren, caps);
        setAll(age, ageChildren, ages);
        setAll(remote, remoteChildren, users);
        // Both directions share one family and one map; the direction label keeps the totals of
        // the same kind apart.
        for (const auto& [kind, n] : c.busIn)
            addAll(bus, busChildren, {{"direction", "in"}, {"kind", kind}}, n);
        for (const auto& [kind, n] : c.busOut)
            addAll(bus, busChildren, {{"direction", "out"}, {"kind", kind}}, n);
        for (const auto& [why, n] : c.busDropped)
            addAll(dropped, droppedChildren, {{"reason", why}}, n);
        for (const auto& [member, n] : c.redirects)
            addAll(redirects, redirectChildren, {{"member", member}}, n);
        addDelta(refused, c.refusedNoMember, publishedRefused);
        publishedRefused = std::max(publishedRefused, c.refusedNoMember);
    }

    prometheus::Gauge& connected;
    prometheus::Family<prometheus::Gauge>& server;
    prometheus::Counter& reconnects;
    prometheus::Family<prometheus::Gauge>&up, &sessions, &capacity, &age, &remote;
    prometheus::Family<prometheus::Counter>&bus, &dropped, &redirects;
    prometheus::Counter& refused;
    // The children each family has now, by label set, so that setAll() can find a gauge again and
    // tell which ones to remove.
    std::map<Labels, prometheus::Gauge*> serverChildren, upChildren, sessionChildren,
        capacityChildren, ageChildren, remoteChildren;
    std::map<Labels, Counted> busChildren, droppedChildren, redirectChildren;
    // Totals already added to reconnects and refused, the two counters without labels.
    std::uint64_t publishedReconnects = 0, publishedRefused = 0;
};

// Defined here, where ClusterFamilies is complete: the header only declares it, and destroying the
// unique_ptr to it needs the full type.
MetricsExporter::MetricsExporter() = default;

// The body runs before the members are destroyed, so the registry is still there while civetweb
// finishes. m_http is null if the listener did not start.
MetricsExporter::~MetricsExporter() {
    // Waits for civetweb's threads, which may be serving a scrape that reads the registry.
    if (m_http) mg_stop(m_http);
}

// Creates the families that do not depend on a cluster and keeps pointers to the children that
// update() writes. The registry owns those children. This has to run before update(), which uses
// the pointers unchecked.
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
    // Each code gets its series now, so it reads 0 before its first result. The order makes the
    // index in m_logins the result code, which update() relies on.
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
    // Count ends the enumeration, and the index in m_dropped is the value of the DropReason.
    for (std::size_t i = 0; i < static_cast<std::size_t>(DropReason::Count); ++i)
        m_dropped.push_back(
            &dropped.Add({{"reason", std::string(dropReasonName(static_cast<DropReason>(i)))}}));
}

// Collect() gathers the current values and the serializer writes them out, so the returned string
// no longer depends on the registry.
std::string MetricsExporter::page() const {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, m_registry->Collect());
    return out.str();
}

void MetricsExporter::update(const StatusSnapshot& status) {
    m_online->Set(static_cast<double>(status.online.size()));
    // With 10 sessions and 7 online this gives 3. With 3 and 5, std::min makes it 0, where a plain
    // unsigned subtraction would wrap.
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
    // Stored only after the deltas were taken against the old values; the other way round each
    // delta would be 0. Gauges are set outright and need no such memory.
    m_published.logLinesDropped = status.logLinesDropped;
    m_published.logins = status.logins;
    m_published.dropped = status.dropped;
    if (status.cluster) {
        // Registered once; a later snapshot without a cluster part leaves these families at their
        // last values.
        if (!m_cluster) m_cluster = std::make_unique<ClusterFamilies>(*m_registry);
        m_cluster->update(*status.cluster);
    }
}

} // namespace kw::server
