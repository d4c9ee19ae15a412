// A real three-node nats-server cluster with JetStream on loopback, for the cluster tests.
// Each node gets a config file written here (client, route and monitoring ports chosen by the
// system, JetStream store in the fixture's temporary folder, user/password authorization), and
// the fixture waits until the routes are up and JetStream answers. Everything it started is
// killed and its folder removed when the object goes away, also when a test fails; the nodes
// die with the test program too (PR_SET_PDEATHSIG).
#pragma once

#include "tests/support/kwserver_process.h"

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kw::test {

// The users of every node's authorization block. Only `member` may publish on the cluster's
// subjects; `observer` may connect and subscribe but publishes nowhere except replies.
struct NatsUsers {
    std::string member = "kwmember";
    std::string memberPassword; // random per fixture
    std::string observer = "kwobserver";
    std::string observerPassword; // random per fixture
};

class NatsCluster {
public:
    // Starts `nodes` servers (1 to 3) and waits until they form one cluster with JetStream
    // ready. Ports are chosen again when another program took one in the meantime. Throws
    // std::runtime_error with the servers' logs when they do not form within the deadline.
    explicit NatsCluster(int nodes = 3,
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

    bool running(int node) const { return m_nodes.at(node).pid > 0; }
    pid_t pid(int node) const { return m_nodes.at(node).pid; }
    // SIGKILL, and wait for the process to be gone.
    void kill(int node);
    // Starts a killed node again with the same ports and store; waits until it is routed to
    // the others and JetStream is ready again. false (with the reason in why) at the deadline.
    bool restart(int node, std::string& why,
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
