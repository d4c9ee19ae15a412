// Cluster members for tests: on top of a NatsCluster, N real kwserver processes, member i
// (named m1, m2, ...) connected to NATS node i modulo the cluster's size, each on a port the
// system chose, with a short heartbeat so that the membership bound is a fraction of a second.
// A member can be stopped, killed (SIGKILL) and started again on the same port; the logs of
// its earlier runs are kept, and so is its static key (a SQLite file of its own, which holds
// only the key: the accounts come from the cluster's bucket). The front (`kwserver --front`) runs on the same cluster.
#pragma once

#include "tests/cluster/nats_cluster.h"
#include "tests/support/kwserver_process.h"

#include "server/cluster/bus.h"

#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kw::test {

struct MemberOptions {
    std::chrono::milliseconds heartbeat{200};
    // Member i's own heartbeat interval where this has an entry i (0 or absent: heartbeat).
    std::vector<std::chrono::milliseconds> heartbeats{};
    std::vector<std::string> extraArgs; // for every member, e.g. --no-anonymous
    // Members and the front get --cluster-members-file with all their key fingerprints (each
    // member's key made in its database before it starts).
    bool membersFile = false;
    // Member i's --cluster URL where this has a non-empty entry i (a proxy in front of its
    // NATS node); otherwise NATS node i modulo the cluster's size.
    std::vector<std::string> natsUrls{};
};

class ClusterMembers {
public:
    // Starts the members and waits until each one has heard every other one. Throws
    // std::runtime_error with their logs when they do not form within the deadline.
    ClusterMembers(const NatsCluster& nats, int members = 3, MemberOptions options = {},
                   std::chrono::milliseconds deadline = std::chrono::seconds(15));
    ~ClusterMembers();
    ClusterMembers(const ClusterMembers&) = delete;
    ClusterMembers& operator=(const ClusterMembers&) = delete;

    int size() const { return static_cast<int>(m_members.size()); }
    static std::string name(int i) { return "m" + std::to_string(i + 1); }
    bool running(int i) const {
        return m_members.at(i).process && m_members.at(i).process->running();
    }
    KwServerProcess& process(int i) { return *m_members.at(i).process; }
    // 127.0.0.1:PORT, the same across restarts.
    std::string address(int i) const { return "127.0.0.1:" + std::to_string(m_members.at(i).port); }
    // How long a member may be silent before the others declare it down, plus the bus's delay:
    // what a test waits for the down line.
    std::chrono::milliseconds bound() const;

    void stop(int i); // SIGTERM: it says goodbye
    void kill(int i); // SIGKILL: the others find out within the bound
    // Starts member i again on its port; throws like the constructor.
    void restart(int i);
    // Everything member i logged, its earlier runs included.
    std::string log(int i) const;
    // Waits until member i's log holds text at least `times` times (earlier runs included).
    bool waitForLog(int i, const std::string& text, std::chrono::milliseconds deadline,
                    int times = 1) const;
    // What `kwserver status` says of member i now (empty when it does not answer), and a
    // wait until it holds text. Members and the front each have a control socket of their own.
    std::string status(int i) const;
    bool waitForStatus(int i, const std::string& text, std::chrono::milliseconds deadline) const;
    std::string frontStatus() const;
    bool waitForFrontStatus(const std::string& text, std::chrono::milliseconds deadline) const;
    // The front lists every running member as up.
    bool frontHearsAll(std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    // Every running member lists every other running one as up in its status.
    bool formed(std::string& why) const;
    std::string allLogs() const;

    // The arguments that put a kwserver on this cluster (--cluster, the credentials of the
    // NATS user `name`, and the heartbeat), for members and fronts alike.
    std::vector<std::string> clusterArgs(int natsNode, const std::string& name) const;
    // A front on NATS node 0: `kwserver --front` with the cluster arguments and extra; named
    // "front" unless extra gives --member (a name of kFrontUsers).
    KwServerProcess& startFront(std::vector<std::string> extra = {});
    KwServerProcess* front() { return m_front.get(); }

private:
    struct Member {
        std::unique_ptr<KwServerProcess> process;
        int port = 0;
        std::string earlierLogs;
    };
    void start(int i);

    const NatsCluster& m_nats;
    MemberOptions m_options;
    TempDir m_dir;             // each member's database: its static key survives a restart
    std::string m_membersFile; // empty: none
    std::vector<Member> m_members;
    std::unique_ptr<KwServerProcess> m_front;
};

// A bus on the whole NATS cluster with the credential that may publish every subject (as one
// shared by the whole cluster would).
std::unique_ptr<server::cluster::Bus> memberBus(asio::io_context& io, const NatsCluster& nats);
// A bus on the whole NATS cluster with the credentials in that file.
std::unique_ptr<server::cluster::Bus> busWith(asio::io_context& io, const NatsCluster& nats,
                                              const std::string& credentialsFile);

// Puts accounts (name, password) into the cluster's account bucket, as `kwserver user add`
// does; throws std::runtime_error when the bucket refuses.
void addAccounts(const NatsCluster& nats,
                 const std::vector<std::pair<std::string, std::string>>& accounts);

// Occurrences of text in log.
int countOf(const std::string& log, const std::string& text);
// `kwserver status --control PATH`: its output, or empty when the server does not answer.
std::string statusAt(const std::string& control);
// The line of a status report that lists a member: "  m2 at 127.0.0.1:PORT up" or "... down".
std::string memberLine(const std::string& name, const std::string& address, bool up);

} // namespace kw::test
