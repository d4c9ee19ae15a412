/*
 * Runs real kwserver processes as one cluster on top of a NATS cluster, and lets a test stop, kill
 * and restart them. The constructor starts the members and returns only when they list each other
 * as up. From then on their state is read from outside: the wait methods poll the output of the
 * status command or the collected logs. A member's port, database and earlier logs outlive its
 * process, so a restart continues as the same member. The free functions give a test its own bus
 * connection and put accounts into the shared bucket.
 */
#include "tests/cluster/members.h"

#include "server/accounts.h"
#include "server/cluster/accounts_kv.h"
#include "server/cluster/bus.h"

#include "proto/crypto.h"

#include <asio/io_context.hpp>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>

namespace kw::test {

// Matches do not overlap: "aa" is found twice in "aaaa". The text must not be empty, or the search
// would stay at one place forever.
int countOf(const std::string& log, const std::string& text) {
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        ++n;
    return n;
}

// A report counts only if the command exited by itself with code 0. Otherwise the result is empty,
// which the polling callers take as "not there yet" and try again.
std::string statusAt(const std::string& control) {
    std::string output;
    const int status = runProgram({kwserverPath(), "status", "--control", control}, "", output,
                                  std::chrono::seconds(5));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output : std::string();
}

// Has to match the status report letter for letter. Since " up" follows the address directly, port
// 778 is not found in a line for port 7781.
std::string memberLine(const std::string& name, const std::string& address, bool up) {
    return "  " + name + " at " + address + (up ? " up" : " down");
}

namespace {

// Status reports start a process each; every 50 ms is plenty for waits of seconds.
template <class Pred>
bool pollEvery50ms(Pred pred, std::chrono::milliseconds deadline) {
    // The condition is tried at least once, even with a deadline of zero. The time is looked at
    // only between tries, so a slow status command can overrun it.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace

std::unique_ptr<server::cluster::Bus> memberBus(asio::io_context& io, const NatsCluster& nats) {
    return busWith(io, nats, nats.memberCredentials());
}

// Throws instead of returning null, so callers use the bus unchecked.
std::unique_ptr<server::cluster::Bus> busWith(asio::io_context& io, const NatsCluster& nats,
                                              const std::string& credentialsFile) {
    using namespace server::cluster;
    std::string error;
    BusOptions options;
    options.urls = nats.urlList();
    options.clientName = "test";
    auto creds = readCredentials(credentialsFile, error);
    if (!creds) throw std::runtime_error(error);
    options.credentials = *creds;
    auto bus = Bus::connect(io, options, error);
    if (!bus) throw std::runtime_error("cannot reach NATS: " + error);
    return bus;
}

void addAccounts(const NatsCluster& nats,
                 const std::vector<std::pair<std::string, std::string>>& accounts) {
    using namespace server::cluster;
    // Locals are destroyed in reverse order: the bucket before the bus it was opened on, and the
    // bus before its io_context.
    asio::io_context io;
    std::string error;
    auto bus = busWith(io, nats, nats.adminCredentials());
    auto kv = AccountsKv::open(*bus, AccountsKvOptions{}, error);
    if (!kv) throw std::runtime_error("cannot open the account bucket: " + error);
    for (const auto& [name, password] : accounts) {
        auto verifier = server::makeVerifier(password);
        if (!verifier || kv->add(name, *verifier) != AccountsKv::Result::Done)
            throw std::runtime_error("cannot add the account " + name + ": " + kv->lastError());
    }
}

ClusterMembers::ClusterMembers(const NatsCluster& nats, int members, MemberOptions options,
                               std::chrono::milliseconds deadline)
    : m_nats(nats), m_options(std::move(options)), m_members(members) {
    // The keys are made before any process starts, because the one file lists them all. start()
    // later passes each member the same .db file, so the key it finds there is the listed one. The
    // front gets its line even if no front is ever started.
    if (m_options.membersFile) {
        std::string text;
        std::vector<std::string> names{"front"};
        for (int i = 0; i < members; ++i) names.push_back(name(i));
        for (const auto& n : names) {
            std::string error;
            auto store = server::AccountStore::open(m_dir.file(n + ".db"), error);
            proto::EcKeyPair key;
            if (!store || !store->serverKey(key)) throw std::runtime_error("no key for " + n);
            text += n + " " + proto::toHex(proto::sha256(key.pub)) + "\n";
        }
        m_membersFile = m_dir.file("members");
        // The temporary stream is flushed and closed at the end of this statement, before the
        // first member is started with the file.
        std::ofstream(m_membersFile) << text;
    }
    for (int i = 0; i < members; ++i) start(i);
    std::string why;
    if (!pollEvery50ms([&] { return formed(why); }, deadline))
        throw std::runtime_error("the members did not form a cluster: " + why + "\n" + allLogs());
}

// The body runs before any field is destroyed, so the process objects go while the directory with
// their files still exists.
ClusterMembers::~ClusterMembers() {
    m_front.reset();
    for (auto& m : m_members) m.process.reset();
}

// The positions matter: start() replaces the URL at index 1 and the heartbeat at the end. The
// modulo spreads members over the NATS nodes; with three nodes, member 3 uses node 0 again.
std::vector<std::string> ClusterMembers::clusterArgs(int natsNode, const std::string& name) const {
    return {"--cluster",
            m_nats.url(natsNode % m_nats.size()),
            "--cluster-creds",
            m_nats.credentialsOf(name),
            "--cluster-heartbeat-ms",
            std::to_string(m_options.heartbeat.count())};
}

void ClusterMembers::start(int i) {
    std::vector<std::string> args = clusterArgs(i, name(i));
    // Must come before anything is appended, while the heartbeat is still last. The list may be
    // shorter than the number of members; a missing or zero entry keeps the common value.
    if (static_cast<std::size_t>(i) < m_options.heartbeats.size() &&
        m_options.heartbeats[i].count() > 0)
        args.back() = std::to_string(m_options.heartbeats[i].count());
    if (static_cast<std::size_t>(i) < m_options.natsUrls.size() && !m_options.natsUrls[i].empty())
        args[1] = m_options.natsUrls[i];
    args.insert(args.end(), {"--member", name(i), "--db", m_dir.file(name(i) + ".db"), "--control",
                             m_dir.file(name(i) + ".control")});
    args.insert(args.end(), m_options.extraArgs.begin(), m_options.extraArgs.end());
    if (!m_membersFile.empty()) args.insert(args.end(), {"--cluster-members-file", m_membersFile});
    Member& m = m_members.at(i);
    // m.port holds the port of the run before, so a restarted member keeps its address. The new
    // process is created before the pointer drops an old one, so a running member has to be
    // stopped first.
    m.process = std::make_unique<KwServerProcess>(args, m.port);
    m.port = m.process->port();
}

// With a 500 ms heartbeat this is 1500 + 125 + 1500 = 3125 ms. Intervals set per member in
// heartbeats are not considered.
std::chrono::milliseconds ClusterMembers::bound() const {
    // Three missed beats, the sweep's quarter interval, and room for a loaded test machine.
    return m_options.heartbeat * 3 + m_options.heartbeat / 4 + std::chrono::milliseconds(1500);
}

void ClusterMembers::stop(int i) {
    Member& m = m_members.at(i);
    if (!m.process) return;
    m.process->stop();
    // The log has to be saved before the process object that holds it is gone.
    m.earlierLogs += m.process->log();
    m.process.reset();
}

void ClusterMembers::kill(int i) {
    Member& m = m_members.at(i);
    if (!m.process) return;
    m.process->kill();
    m.earlierLogs += m.process->log();
    m.process.reset();
}

void ClusterMembers::restart(int i) {
    if (m_members.at(i).process) stop(i);
    start(i);
}

std::string ClusterMembers::log(int i) const {
    const Member& m = m_members.at(i);
    return m.earlierLogs + (m.process ? m.process->log() : std::string());
}

// Counts over all runs of the member, so a line from before a restart satisfies it too. To wait
// for a new one, pass a count one higher than what is already there.
bool ClusterMembers::waitForLog(int i, const std::string& text, std::chrono::milliseconds deadline,
                                int times) const {
    return waitFor([&] { return countOf(log(i), text) >= times; }, deadline);
}

std::string ClusterMembers::status(int i) const {
    return running(i) ? statusAt(m_dir.file(name(i) + ".control")) : std::string();
}

bool ClusterMembers::waitForStatus(int i, const std::string& text,
                                   std::chrono::milliseconds deadline) const {
    return pollEvery50ms([&] { return status(i).find(text) != std::string::npos; }, deadline);
}

std::string ClusterMembers::frontStatus() const {
    return m_front && m_front->running() ? statusAt(m_dir.file("front.control")) : std::string();
}

bool ClusterMembers::waitForFrontStatus(const std::string& text,
                                        std::chrono::milliseconds deadline) const {
    return pollEvery50ms([&] { return frontStatus().find(text) != std::string::npos; }, deadline);
}

// Members that are not running are skipped; with none running this is true at once, even without a
// front.
bool ClusterMembers::frontHearsAll(std::chrono::milliseconds deadline) const {
    return pollEvery50ms(
        [&] {
            const std::string report = frontStatus();
            for (int i = 0; i < size(); ++i)
                if (running(i) &&
                    report.find(memberLine(name(i), address(i), true)) == std::string::npos)
                    return false;
            return true;
        },
        deadline);
}

// Checks both directions of every running pair, as one member may hear another before it is heard
// itself. why describes the first gap found; a single running member passes at once.
bool ClusterMembers::formed(std::string& why) const {
    for (int i = 0; i < size(); ++i) {
        if (!running(i)) continue;
        const std::string report = status(i);
        if (report.find("\ncluster: ") == std::string::npos) {
            // A kwserver without the cluster in its status (KWSERVER set to an older build,
            // to measure it the same way): its log says whom it has heard.
            const std::string log = m_members[i].process->log();
            // An empty report from a failed status call ends up here too. Only the current run's
            // log is searched, so what an earlier run heard does not count.
            for (int j = 0; j < size(); ++j)
                if (j != i && running(j) &&
                    log.find("member " + name(j) + " is up") == std::string::npos &&
                    log.find("member " + name(j) + " restarted") == std::string::npos) {
                    why = name(i) + " has not heard " + name(j);
                    return false;
                }
            continue;
        }
        for (int j = 0; j < size(); ++j) {
            if (j == i || !running(j)) continue;
            // Its current run: a restarted member is listed at the same address.
            if (report.find(memberLine(name(j), address(j), true)) == std::string::npos) {
                why = name(i) + " does not list " + name(j) + " as up:\n" + report;
                return false;
            }
        }
    }
    return true;
}

std::string ClusterMembers::allLogs() const {
    std::string out;
    for (int i = 0; i < size(); ++i) out += "---- " + name(i) + " ----\n" + log(i);
    if (m_front) out += "---- front ----\n" + m_front->log();
    return out;
}

KwServerProcess& ClusterMembers::startFront(std::vector<std::string> extra) {
    std::vector<std::string> args{"--front"};
    auto named = std::find(extra.begin(), extra.end(), "--member");
    if (named == extra.end()) {
        // The insert can move the vector's storage, so the iterator is taken anew: two before the
        // end is "--member", followed by its name. A caller that passes "--member" itself must put
        // a name after it.
        extra.insert(extra.end(), {"--member", "front"});
        named = extra.end() - 2;
    }
    const auto cluster = clusterArgs(0, *(named + 1));
    args.insert(args.end(), cluster.begin(), cluster.end());
    if (!m_membersFile.empty())
        args.insert(args.end(), {"--cluster-members-file", m_membersFile, "--db",
                                 m_dir.file(*(named + 1) + ".db")});
    // The control file has this name whatever the front is called, because frontStatus() looks for
    // it there.
    args.insert(args.end(), {"--control", m_dir.file("front.control")});
    args.insert(args.end(), extra.begin(), extra.end());
    // Replaces an earlier front; a reference returned for that one is then no longer valid.
    m_front = std::make_unique<KwServerProcess>(args);
    return *m_front;
}

} // namespace kw::test
