// What a JetStream timeout means: JetStream answers nothing when a stream has lost its
// quorum (a majority of its replicas), so a request just times out. The honest report counts
// the NATS servers that the connection knows (those it was given and those the cluster
// advertised) and how many of them answer a TCP connection with their INFO line, which every
// nats-server sends first, before any authentication.
#pragma once

#include <chrono>
#include <string>

struct __natsConnection;

namespace kw::server::cluster {

struct ServersAnswering {
    int answering = 0;
    int known = 0;
};

// Tries every server the connection knows, each for at most `timeout`.
ServersAnswering probeServers(__natsConnection* connection,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(300));

// `failed` (what went wrong: "JetStream did not answer within 5000 ms", an error's text),
// prefixed with "the account bucket B has lost its quorum (N of M NATS servers answer; ...)"
// when fewer servers answer than a majority of its `replicas` (0: not known) needs. A request
// that went `unanswered` with the quorum there gets the likelier cause (a leader election).
// A server without its quorum may also answer with an error of its stale view ("no stream
// matches subject"), hence the check for any failure.
std::string quorumReason(__natsConnection* connection, const std::string& bucket, int replicas,
                         const std::string& failed, bool unanswered);
// The same for a request that timed out after `waited`, or found no JetStream responder.
std::string unansweredReason(__natsConnection* connection, const std::string& bucket, int replicas,
                             bool timedOut, std::chrono::milliseconds waited);

} // namespace kw::server::cluster
