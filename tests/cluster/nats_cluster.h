// A real three-node nats-server cluster with JetStream on loopback, for the cluster tests.
// Each node gets a config file written here (client, route and monitoring ports chosen by the
// system, JetStream store in the fixture's temporary folder, user/password authorization), and
// the fixture waits until the routes are up and JetStream answers. Everything it started is
// killed and its folder removed when the object goes away, also when a test fails; the nodes
// die with the test program too (PR_SET_PDEATHSIG).
#pragma once

#include "tests/support/kwserver_process.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kw::test {

// The users of every node's authorization block, each with a random password per fixture.
struct NatsUsers {
    // Every subject, as one credential shared by the whole cluster would have: for tests that
    // act as the bus itself (the bus and bucket tests) and for forging as such a credential.
    std::string member = "kwmember";
    std::string memberPassword;
    // The account commands (`kwserver user --cluster`): the only user that writes the bucket.
    std::string admin = "kwadmin";
    std::string adminPassword;
    // Connects and subscribes to kw.>, publishes nowhere except replies.
    std::string observer = "kwobserver";
    std::string observerPassword;
    // One user per member or front, named as the member, with clusterPermissions(name).
    std::map<std::string, std::string> named; // name -> password
};

// Member and front names that have a user of their own in every fixture.
inline const std::vector<std::string> kMemberUsers{"m1", "m2", "m3", "m4", "m5"};
inline const std::vector<std::string> kFrontUsers{"front", "front2"};

// The NATS permissions block of a member or a front named name: publish only the subjects
// that end in its own name (server/cluster/subjects.h) and, for a member, the JetStream calls
// that read the account bucket; subscribe only to what it receives. scripts/nats-cluster
// writes the same.
std::string clusterPermissions(const std::string& name, bool front);

class NatsCluster {
public:
    // Starts `nodes` servers (1 to 3) and waits until they form one cluster with JetStream
    // ready. Ports are chosen again when another program took one in the meantime. Throws
    // std::runtime_error with the servers' logs when they do not form within the deadline.
    explicit NatsCluster(int nodes = 3,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // What a node tells its clients of the others. Not advertised, a client knows only the
    // URLs it was given, so that a proxy in front of one node cuts that client off for good.
    enum class Advertise { Routes, Nothing };
    NatsCluster(int nodes, Advertise advertise,
                std::chrono::milliseconds deadline = std::chrono::seconds(20));
    ~NatsCluster();
    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;

    int size() const { return static_cast<int>(m_nodes.size()); }
    const NatsUsers& users() const { return m_users; }
    // nats://127.0.0.1:PORT of one node, and of all of them joined with commas.
    std::string url(int node) const;
    std::string urls() const;
    std::vector<std::string> urlList() const;
    int clientPort(int node) const { return m_nodes.at(node).clientPort; }

    // A credentials file for the bus ("user NAME" and "password SECRET" lines, mode 0600).
    std::string writeCredentials(const std::string& user, const std::string& password,
                                 const std::string& fileName) const;
    std::string memberCredentials() const;
    std::string adminCredentials() const;
    // The credentials of the user named after a member or front (kMemberUsers, kFrontUsers).
    std::string credentialsOf(const std::string& name) const;

    bool running(int node) const { return m_nodes.at(node).pid > 0; }
    pid_t pid(int node) const { return m_nodes.at(node).pid; }
    // SIGKILL, and wait for the process to be gone.
    void kill(int node);
    // Starts a killed node again with the same ports and store; waits until it is routed to
    // the others and JetStream is ready again. false (with the reason in why) at the deadline.
    bool restart(int node, std::string& why,
                 std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Starts every killed node again at once (a whole cluster restarted) and waits as above.
    bool restartKilled(std::string& why,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // The routes and JetStream as the running nodes see them; false with the reason.
    bool ready(std::string& why) const;
    // The number of routes a running node reports on its monitoring port; -1 if it does not
    // answer.
    int routes(int node) const;
    // A node's log so far (for failure messages).
    std::string log(int node) const;
    const TempDir& dir() const { return m_dir; }

private:
    struct Node {
        int clientPort = 0, routePort = 0, monitorPort = 0;
        std::string config, logFile;
        mutable pid_t pid = -1;      // -1 once reaped, also by a const readiness check
        mutable bool exited = false; // it ended by itself
    };
    void choosePorts();
    void writeConfig(int node);
    void start(int node);
    bool waitReady(std::chrono::milliseconds deadline, std::string& why) const;
    std::string allLogs() const;

    TempDir m_dir;
    NatsUsers m_users;
    std::string m_routePassword;
    Advertise m_advertise = Advertise::Routes;
    std::vector<Node> m_nodes;
};

// The nats-server program ($NATS_SERVER, else the one found at configure time), and whether it
// can run here.
std::string natsServerPath();
bool natsServerAvailable();

// GET http://127.0.0.1:port/path from a node's monitoring port: the body, or empty on failure.
std::string httpGet(int port, const std::string& path);

// A loopback TCP port that was free a moment ago (nobody listens on it).
int unusedPort();

// Random printable characters from the system RNG (test passwords).
std::string randomToken(std::size_t length);

} // namespace kw::test
