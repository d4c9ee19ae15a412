/*
 * Explains in words why a JetStream request for an account bucket failed. It asks the NATS
 * connection which servers it knows, opens a plain socket to each to see whether it still sends
 * its greeting, and compares the number that answer with the majority the bucket's replicas need.
 * That comparison picks the message: quorum lost, the caller's own reason, quorum perhaps lost on
 * servers unknown here, or a leader election. The probes run one after another and block the
 * caller.
 */
#include "server/cluster/quorum.h"

#include <nats/nats.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kw::server::cluster {
namespace {

// "nats://HOST:PORT" (as libnats lists them; an IPv6 host in brackets) -> host, port.
std::optional<std::pair<std::string, std::string>> hostPort(std::string url) {
    if (const auto scheme = url.find("://"); scheme != std::string::npos)
        url = url.substr(scheme + 3);
    const auto colon = url.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = url.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return std::pair{host, url.substr(colon + 1)};
}

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Less than a millisecond left truncates to 0 and counts as expired. A negative value must not
    // reach poll, which would wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) == 1 && (p.revents & events);
}

// Whether a NATS server at url accepts a connection and says INFO within timeout.
bool answers(const std::string& url, std::chrono::milliseconds timeout) {
    const auto target = hostPort(url);
    if (!target) return false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(target->first.c_str(), target->second.c_str(), &hints, &found) != 0)
        return false;
    // One deadline for all the host's addresses, so an address that stays silent uses up the time
    // of those after it.
    const auto end = std::chrono::steady_clock::now() + timeout;
    bool ok = false;
    for (addrinfo* a = found; a && !ok; a = a->ai_next) {
        // Non-blocking, so connect returns at once with EINPROGRESS and the waiting is done in
        // waitFor, under the deadline.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
            int error = 0;
            socklen_t length = sizeof error;
            // POLLOUT says only that the connect has finished; SO_ERROR tells whether it
            // succeeded. The wait for POLLIN follows because a NATS server speaks first, and the
            // kernel may complete a connection for a process that hangs.
            if (waitFor(fd, POLLOUT, end) &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
                waitFor(fd, POLLIN, end)) {
                char head[5] = {};
                ok = ::recv(fd, head, sizeof head, 0) == 5 && std::memcmp(head, "INFO ", 5) == 0;
            }
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return ok;
}

} // namespace

ServersAnswering probeServers(natsConnection* connection, std::chrono::milliseconds timeout) {
    ServersAnswering result;
    char** servers = nullptr;
    int count = 0;
    if (!connection || natsConnection_GetServers(connection, &servers, &count) != NATS_OK)
        return result;
    result.known = count;
    for (int i = 0; i < count; ++i) {
        if (answers(servers[i], timeout)) ++result.answering;
        // libnats hands over both the strings and the array, so each string is freed here and the
        // array after the loop.
        std::free(servers[i]);
    }
    std::free(servers);
    return result;
}

std::string unansweredReason(natsConnection* connection, const std::string& bucket, int replicas,
                             bool timedOut, std::chrono::milliseconds waited) {
    // Passes unanswered as true, so the text always says how many servers answer.
    return quorumReason(connection, bucket, replicas,
                        timedOut ? "JetStream did not answer within " +
                                       std::to_string(waited.count()) + " ms"
                                 : std::string("no JetStream server took the request"),
                        true);
}

std::string quorumReason(natsConnection* connection, const std::string& bucket, int replicas,
                         const std::string& after, bool unanswered) {
    const ServersAnswering servers = probeServers(connection);
    // Without a replica count it assumes one copy per known server, from 1 to 3: 5 known servers
    // give 3 copies, of which 2 are needed. Two copies need both, as 2 / 2 + 1 is 2.
    const int copies = replicas > 0 ? replicas : std::clamp(servers.known, 1, 3);
    const int needed = copies / 2 + 1;
    const std::string seen = std::to_string(servers.answering) + " of " +
                             std::to_string(servers.known) + " NATS servers answer";
    if (servers.answering < needed)
        return "the account bucket " + bucket + " has lost its quorum (" + seen + "; its " +
               std::to_string(copies) + " replicas need " + std::to_string(needed) + "): " + after;
    if (!unanswered) return after; // an answer, from a JetStream that has its quorum
    // If one survivor of three is all the connection knows, copies and needed are both 1 and the
    // test above passes, so the doubt is spelled out here.
    if (servers.known < 3 && replicas == 0)
        // A NATS server stops advertising the routes it lost, so a connection given one URL
        // may know only the survivors: the bucket may have lost its quorum on the others.
        return after + "; " + seen + " of those this connection knows, so the account bucket " +
               bucket +
               " may have lost its quorum on servers it does not know (give --cluster the "
               "URL of every NATS server to see which are down)";
    return after + ", though " + seen +
           " (it may be electing a leader after a server was lost; try again)";
}

} // namespace kw::server::cluster
