/*
 * Runs real nats-server processes for the tests: it picks loopback ports, writes one config per
 * node, forks the servers and polls their monitoring pages until the cluster can be used. The
 * constructor drives this in a fixed order, ports, configs, processes, readiness, because each
 * config names the route ports of the other nodes. Node state lives in the pid and exited fields:
 * start sets them, kill clears the pid, and the const check ready also reaps children and updates
 * both. Passwords are drawn once per object, so configs and credentials files agree across
 * restarts.
 */
#include "tests/cluster/nats_cluster.h"

#include "server/cluster/subjects.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kw::test {
namespace {

// The mode 0600 takes effect only when open creates the file; a second call with the same path
// truncates and rewrites it. The text must go out in a single write, and a short count is treated
// as failure.
void writePrivateFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    // The result is kept instead of throwing here, so that the descriptor is closed on both paths.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

// Ports chosen by the system: all sockets stay bound until every port is known, so the same
// port is never handed out twice within one fixture.
std::vector<int> freePorts(std::size_t count) {
    std::vector<int> fds, ports;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves sin_port at 0, which asks the kernel for a free port on bind;
        // getsockname then overwrites addr with the port it chose.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot choose a free port");
        fds.push_back(fd);
        ports.push_back(ntohs(addr.sin_port));
    }
    // From here on another process can take these ports, so a caller has to cope with a later bind
    // that fails.
    for (int fd : fds) ::close(fd);
    return ports;
}

// With WNOHANG, waitpid returns 0 while the child still runs, its pid once reaped, and -1 when
// there is no such child. The last two both count as gone, so a child that was already reaped does
// not use up the deadline.
bool waitGone(pid_t pid, std::chrono::milliseconds deadline) {
    return waitFor([&] { return waitpid(pid, nullptr, WNOHANG) != 0; }, deadline);
}

// Builds a config list: the subjects a and b give ["a", "b"], and no subjects give []. Nothing is
// escaped, so a subject must not contain a quote.
std::string quoted(const std::vector<std::string>& subjects) {
    std::string list;
    for (const auto& s : subjects) list += (list.empty() ? "\"" : ", \"") + s + "\"";
    return "[" + list + "]";
}

} // namespace

std::string clusterPermissions(const std::string& name, bool front) {
    // Heartbeats and goodbyes: the front's too, so that members know it takes no logins.
    using namespace server::cluster;
    std::vector<std::string> publish{broadcastSubject(kHeartbeatKind, name),
                                     broadcastSubject(kLeaveKind, name)};
    std::vector<std::string> subscribe{"kw.member.>"};
    if (!front) {
        // Broadcast kinds: publish only under its own name, but subscribe through the filter for
        // the kind, so that it hears the other members too.
        for (auto kind : {kOnlineKind, kOfflineKind, kSyncKind}) {
            publish.push_back(broadcastSubject(kind, name));
            subscribe.push_back(broadcastFilter(kind));
        }
        // Directed kinds: the * matches exactly one token, so m1 may publish to <kind>.*.m1, with
        // whatever token in the middle but always its own name last.
        for (auto kind : {kStateKind, kIntroKind, kIntroReplyKind, kCandidatesKind}) {
            publish.push_back(std::string(kind) + ".*." + name);
            subscribe.push_back(directedFilter(kind, name));
        }
        // The account bucket, read only: find or create the stream (members race to create it
        // on a fresh cluster), watch it through an ordered consumer, read single entries.
        // Writes go through $KV.kw_accounts.<key>, which a member may only subscribe to.
        for (const char* api :
             {"$JS.API.INFO", "$JS.API.STREAM.NAMES", "$JS.API.STREAM.INFO.KV_kw_accounts",
              "$JS.API.STREAM.CREATE.KV_kw_accounts", "$JS.API.CONSUMER.CREATE.KV_kw_accounts",
              "$JS.API.CONSUMER.CREATE.KV_kw_accounts.>",
              "$JS.API.CONSUMER.DELETE.KV_kw_accounts.>", "$JS.API.CONSUMER.INFO.KV_kw_accounts.>",
              "$JS.API.DIRECT.GET.KV_kw_accounts.>", "$JS.API.STREAM.MSG.GET.KV_kw_accounts",
              "$JS.FC.KV_kw_accounts.>"})
            publish.push_back(api);
        // Replies to requests, the JetStream API calls above included, come back on inbox
        // subjects; without this a member could ask but never hear the answer.
        subscribe.push_back("_INBOX.>");
        subscribe.push_back("$KV.kw_accounts.>");
    }
    return "{ publish: { allow: " + quoted(publish) +
           " }, subscribe: { allow: " + quoted(subscribe) + " } }";
}

int unusedPort() { return freePorts(1).front(); }

std::string natsServerPath() {
    // The environment is read on each call and wins over the built-in path, with no check here
    // that the program exists.
    if (const char* env = std::getenv("NATS_SERVER")) return env;
#ifdef KW_NATS_SERVER_PATH
    return KW_NATS_SERVER_PATH;
#else
    return "/usr/bin/nats-server";
#endif
}

bool natsServerAvailable() { return ::access(natsServerPath().c_str(), X_OK) == 0; }

// Each random byte is reduced modulo 62, the alphabet without its terminating zero: byte 200 gives
// index 14, the letter o. Only letters and digits come out, so a token can stand unescaped in a
// quoted config value and inside a route URL.
std::string randomToken(std::size_t length) {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string bytes(length, '\0');
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("getrandom failed");
    for (char& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) % (sizeof kAlphabet - 1)];
    return bytes;
}

// Asking for HTTP/1.0 with Connection: close makes the server end the stream after the body, so
// reading until end of file is enough and no length needs parsing. The status code is not looked
// at: an error answer's body is returned too, which lets ready quote it in its reason.
std::string httpGet(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string body;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + path +
                                    " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            std::string response;
            char buf[4096];
            pollfd p{fd, POLLIN, 0};
            // The two seconds limit each wait for more data, not the whole answer. On a timeout
            // the loop ends and whatever has arrived so far is used.
            while (::poll(&p, 1, 2000) > 0) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                response.append(buf, static_cast<std::size_t>(n));
            }
            // The body starts after the blank line that ends the headers, hence the 4 characters
            // skipped. An answer without that line, or one that is not HTTP/1.x, leaves the body
            // empty.
            const auto end = response.find("\r\n\r\n");
            if (response.rfind("HTTP/1.", 0) == 0 && end != std::string::npos)
                body = response.substr(end + 4);
        }
    }
    ::close(fd);
    return body;
}

NatsCluster::NatsCluster(int nodes, std::chrono::milliseconds deadline)
    : NatsCluster(nodes, Advertise::Routes, deadline) {}

NatsCluster::NatsCluster(int nodes, Advertise advertise, std::chrono::milliseconds deadline)
    : m_advertise(advertise) {
    if (nodes < 1 || nodes > 3) throw std::invalid_argument("a NATS cluster of 1 to 3 nodes");
    m_users.memberPassword = randomToken(24);
    m_users.observerPassword = randomToken(24);
    m_users.adminPassword = randomToken(24);
    for (const auto& name : kMemberUsers) m_users.named[name] = randomToken(24);
    for (const auto& name : kFrontUsers) m_users.named[name] = randomToken(24);
    m_routePassword = randomToken(24);
    m_nodes.resize(static_cast<std::size_t>(nodes));
    // The ports were free when chosen, but other tests run at the same time: a node that finds
    // one taken exits at once, and the whole cluster starts again on new ports.
    constexpr int kAttempts = 4;
    std::string why;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        choosePorts();
        for (int i = 0; i < nodes; ++i) writeConfig(i);
        for (int i = 0; i < nodes; ++i) start(i);
        if (waitReady(deadline, why)) return;
        // The logs are read before the nodes are killed and their files removed, since they decide
        // below whether to try again and go into the exception text.
        const std::string logs = allLogs();
        // An exception thrown from this constructor means the destructor will not run, so the
        // processes have to be ended here first.
        for (int i = 0; i < nodes; ++i) kill(i);
        // Only a taken port is worth another attempt; a different cause, or the fourth failure, is
        // reported at once.
        if (logs.find("address already in use") == std::string::npos || attempt == kAttempts)
            throw std::runtime_error("the NATS cluster did not form: " + why + "\n" + logs);
        // The next attempt starts from empty stores and logs. The log is opened for appending, so
        // an old "address already in use" line left in it would make a later, unrelated failure
        // look like a port clash.
        for (int i = 0; i < nodes; ++i) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir.file("n" + std::to_string(i + 1) + "-js"), ec);
            ::unlink(m_nodes[static_cast<std::size_t>(i)].logFile.c_str());
        }
    }
}

// Asks for all ports in one call so that they differ from each other, then deals them out in
// threes: the node at index 1 gets ports 3, 4 and 5 of the list. Clearing exited lets a node that
// failed in the last attempt be judged afresh.
void NatsCluster::choosePorts() {
    const auto ports = freePorts(m_nodes.size() * 3);
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        auto& node = m_nodes[i];
        node.clientPort = ports[i * 3];
        node.routePort = ports[i * 3 + 1];
        node.monitorPort = ports[i * 3 + 2];
        node.config = m_dir.file("n" + std::to_string(i + 1) + ".conf");
        node.logFile = m_dir.file("n" + std::to_string(i + 1) + ".log");
        node.exited = false;
    }
}

// Each node gets SIGTERM and up to five seconds to shut down by itself; only then does the member
// function kill send SIGKILL. Nodes that are already reaped have pid -1 and are skipped, which
// matters because kill with a negative pid would signal other processes.
NatsCluster::~NatsCluster() {
    for (int i = 0; i < size(); ++i) {
        auto& node = m_nodes[static_cast<std::size_t>(i)];
        if (node.pid <= 0) continue;
        ::kill(node.pid, SIGTERM);
        if (!waitGone(node.pid, std::chrono::seconds(5))) kill(i);
        node.pid = -1;
    }
}

// Needs the route ports of all nodes, so choosePorts must have run for the whole cluster. The
// first user has no permissions block and is therefore unrestricted, while the others are limited
// to the subjects listed.
void NatsCluster::writeConfig(int index) {
    const auto& node = m_nodes[static_cast<std::size_t>(index)];
    const std::string name = "n" + std::to_string(index + 1);
    std::ostringstream conf;
    conf << "server_name: " << name << "\n"
         << "listen: 127.0.0.1:" << node.clientPort << "\n"
         << "http: 127.0.0.1:" << node.monitorPort << "\n"
         << "jetstream { store_dir: \"" << m_dir.file(name + "-js") << "\" }\n"
         << "authorization {\n  users: [\n"
         << "    { user: " << m_users.member << ", password: \"" << m_users.memberPassword
         << "\" }\n"
         << "    { user: " << m_users.observer << ", password: \"" << m_users.observerPassword
         << "\", permissions: { publish: { allow: [\"_INBOX.>\"] }, "
            "subscribe: { allow: [\"kw.>\"] } } }\n"
         << "    { user: " << m_users.admin << ", password: \"" << m_users.adminPassword
         << "\", permissions: { publish: { allow: [\"$JS.API.>\", \"$KV.kw_accounts.>\"] }, "
            "subscribe: { allow: [\"_INBOX.>\", \"$KV.kw_accounts.>\"] } } }\n";
    for (const auto& [name, password] : m_users.named) {
        const bool front = std::find(kFrontUsers.begin(), kFrontUsers.end(), name) !=
                           kFrontUsers.end();
        conf << "    { user: \"" << name << "\", password: \"" << password
             << "\", permissions: " << clusterPermissions(name, front) << " }\n";
    }
    conf << "  ]\n}\n";
    // A single node gets no cluster block and so runs JetStream standalone; ready skips the route
    // and leader checks in that case.
    if (size() > 1) {
        conf << "cluster {\n  name: kwtest\n  listen: 127.0.0.1:" << node.routePort << "\n"
             << "  authorization { user: route, password: \"" << m_routePassword << "\" }\n"
             << (m_advertise == Advertise::Nothing ? "  no_advertise: true\n" : "")
             << "  routes: [\n";
        // Each node lists the others but not itself: with three nodes, index 1 gets routes to 0
        // and 2.
        for (int j = 0; j < size(); ++j) {
            if (j == index) continue;
            conf << "    \"nats-route://route:" << m_routePassword
                 << "@127.0.0.1:" << m_nodes[static_cast<std::size_t>(j)].routePort << "\"\n";
        }
        conf << "  ]\n}\n";
    }
    writePrivateFile(node.config, conf.str());
}

// Forks and executes the server without waiting for it; a failure to execute shows up later, when
// ready finds that the child has ended. The child leaves through _exit, so that it does not run
// the test program's exit handlers or flush its copied buffers.
void NatsCluster::start(int index) {
    auto& node = m_nodes[static_cast<std::size_t>(index)];
    node.exited = false;
    const std::string program = natsServerPath();
    const pid_t parent = getpid();
    node.pid = fork();
    if (node.pid < 0) throw std::runtime_error("fork failed");
    if (node.pid == 0) {
        // A test program that dies takes its NATS servers with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, the death signal would never arrive. The
        // child then already has another parent, and it quits here.
        if (getppid() != parent) _exit(127);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
        }
        // Appending keeps the output from before a kill when the same node is started again.
        const int log = ::open(node.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) dup2(log, 2);
        execl(program.c_str(), program.c_str(), "-c", node.config.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
}

// Leaves exited false, which is how ready tells a node killed on purpose, which it skips, from one
// that ended by itself, which it reports. The wait also reaps the child, so it does not linger as
// a zombie.
void NatsCluster::kill(int index) {
    auto& node = m_nodes.at(static_cast<std::size_t>(index));
    if (node.pid <= 0) return;
    ::kill(node.pid, SIGKILL);
    waitGone(node.pid, std::chrono::seconds(5));
    node.pid = -1;
}

bool NatsCluster::restart(int index, std::string& why, std::chrono::milliseconds deadline) {
    // running only looks at the stored pid, so a node that has ended but was not reaped yet also
    // passes through kill, which collects it before the pid is overwritten.
    if (running(index)) kill(index);
    start(index);
    return waitReady(deadline, why);
}

bool NatsCluster::restartKilled(std::string& why, std::chrono::milliseconds deadline) {
    // All nodes are started before the wait, because the JetStream meta group needs a majority to
    // elect a leader: of three nodes, one alone would never become ready.
    for (int i = 0; i < size(); ++i)
        if (!running(i)) start(i);
    return waitReady(deadline, why);
}

// One pass over the nodes that stops at the first problem and puts it in why. Killed nodes lower
// the expected route count: with one of three down, the remaining two must each report exactly 1
// route.
bool NatsCluster::ready(std::string& why) const {
    int live = 0;
    for (const auto& node : m_nodes) live += node.pid > 0 ? 1 : 0;
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        const auto& node = m_nodes[i];
        const std::string name = "n" + std::to_string(i + 1);
        // A nonzero result means the child has ended and is now reaped. The pid must be forgotten
        // at once, as the system may reuse it, while exited keeps the fact for later calls until
        // start clears it.
        if (node.pid > 0 && waitpid(node.pid, nullptr, WNOHANG) != 0) {
            node.pid = -1;
            node.exited = true;
        }
        if (node.exited) {
            why = name + " exited";
            return false;
        }
        if (node.pid <= 0) continue; // killed by the test
        if (m_nodes.size() > 1) {
            if (routes(static_cast<int>(i)) != live - 1) {
                why = name + " does not see its " + std::to_string(live - 1) + " routes yet";
                return false;
            }
        }
        // healthz answers "ok" once this node's JetStream is current with the meta group.
        const std::string health = httpGet(node.monitorPort, "/healthz");
        if (health.find("\"ok\"") == std::string::npos) {
            why = name + " JetStream is not ready: " + health;
            return false;
        }
        const std::string jsz = httpGet(node.monitorPort, "/jsz");
        // Only the presence of the field is tested, not which node leads. A single node has no
        // meta group and so no leader to wait for.
        if (m_nodes.size() > 1 && jsz.find("\"leader\":") == std::string::npos) {
            why = name + " knows no JetStream meta leader yet";
            return false;
        }
    }
    return true;
}

// Searches the JSON as text, so the field must appear exactly as spelled, with one space after the
// colon. atoi stops at the first character that is not a digit: "num_routes": 2, gives 2.
int NatsCluster::routes(int node) const {
    const std::string body = httpGet(m_nodes.at(static_cast<std::size_t>(node)).monitorPort,
                                     "/routez");
    constexpr std::string_view kField = "\"num_routes\": ";
    const auto at = body.find(kField);
    if (at == std::string::npos) return -1;
    return std::atoi(body.c_str() + at + kField.size());
}

// The polled condition also turns true when a node has exited, to end the wait early, so gone has
// to tell that case from success. On failure why holds the reason from the last call of ready, and
// the waiting time is added only when the deadline ran out.
bool NatsCluster::waitReady(std::chrono::milliseconds deadline, std::string& why) const {
    bool gone = false;
    if (waitFor(
            [&] {
                if (ready(why)) return true;
                for (const auto& node : m_nodes) gone = gone || node.exited;
                return gone; // a node that exited will not become ready
            },
            deadline) &&
        !gone)
        return true;
    if (gone) return false;
    why += " (after " + std::to_string(deadline.count()) + " ms)";
    return false;
}

std::string NatsCluster::url(int node) const {
    return "nats://127.0.0.1:" + std::to_string(clientPort(node));
}

std::vector<std::string> NatsCluster::urlList() const {
    std::vector<std::string> list;
    for (int i = 0; i < size(); ++i) list.push_back(url(i));
    return list;
}

std::string NatsCluster::urls() const {
    std::string joined;
    // The comma goes in front of each URL but the first, so a single node gives a plain URL
    // without separators.
    for (const auto& u : urlList()) joined += (joined.empty() ? "" : ",") + u;
    return joined;
}

// The file is rewritten on each call with the same name and lies in the fixture's folder, so the
// returned path must not be used after the cluster object is gone.
std::string NatsCluster::writeCredentials(const std::string& user, const std::string& password,
                                          const std::string& fileName) const {
    const std::string path = m_dir.file(fileName);
    writePrivateFile(path, "user " + user + "\npassword " + password + "\n");
    return path;
}

std::string NatsCluster::memberCredentials() const {
    return writeCredentials(m_users.member, m_users.memberPassword, "member.creds");
}

std::string NatsCluster::adminCredentials() const {
    return writeCredentials(m_users.admin, m_users.adminPassword, "admin.creds");
}

// The lookup throws std::out_of_range for a name that has no user of its own, before a file is
// written.
std::string NatsCluster::credentialsOf(const std::string& name) const {
    return writeCredentials(name, m_users.named.at(name), name + ".creds");
}

std::string NatsCluster::log(int node) const {
    return readFile(m_nodes.at(static_cast<std::size_t>(node)).logFile);
}

// Joins the logs in node order under headings such as "--- n1", so that the text of a failure
// shows which node wrote what.
std::string NatsCluster::allLogs() const {
    std::string text;
    for (int i = 0; i < size(); ++i) text += "--- n" + std::to_string(i + 1) + "\n" + log(i);
    return text;
}

} // namespace kw::test
