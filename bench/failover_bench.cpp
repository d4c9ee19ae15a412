// A member killed for good, measured from outside: a three-node NATS cluster, three members and
// a front on loopback, 20 pairs of users pinging each other across members at 5 pings a second
// each, and member m2 killed (SIGKILL, never restarted) at t = 8 s. Prints, for the nodes that
// were on m2 and for all: pings lost, nodes whose pings all answer again from 5 s after the kill
// on, and when each of m2's users logged in again on another member (from the members' logs).
// Prints "key value" lines; nothing asserts them.
//
//   failover_bench [--pairs N] [--front] [--seconds S] [--kill-at S] [--freeze]
//                  [--fault sigkill|sigstop|sigterm|nats-restart|nats-cut]
//   failover_bench --nodes N [--per-process N] [--fault sigterm]   (N idle nodes over the
//                  three members, m2 killed or stopped; the nodes split over processes)
//
// --kill-at moves the kill (default 8 s) against the nodes' Keepalive phase, which decides
// when each one notices: runs with kills 0.5 s apart over 5 s show the whole spread.
// --freeze (--fault sigstop) stops m2 with SIGSTOP instead (never resumed): a host that went
// silent, which answers no datagram with an ICMP error as a host whose process died does.
// --fault sigterm stops m2 cleanly: it tells its nodes goodbye. --fault nats-restart kills
// every NATS node and starts them again 5 s later; --fault nats-cut cuts m2 off NATS for 20 s
// through a TCP proxy (the NATS nodes then advertise nothing, so m2 knows only the proxy).
//
// The node library is the one the dynamic linker finds: LD_LIBRARY_PATH=<another build>/bin
// measures that build's library against the same servers.
#include "harness.h"
#include "tests/cluster/members.h"
#include "tests/cluster/tcp_cut.h"

#include <nats/nats.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kw::itest;
using namespace kw::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Pinger {
    std::string user, peer, member;
    std::unique_ptr<Recorder> recorder = std::make_unique<Recorder>();
    std::unique_ptr<TestNode> node;
    std::mutex mutex;
    std::map<std::string, Clock::time_point> sent;           // param -> when
    std::vector<std::pair<Clock::time_point, bool>> results; // by send time: answered
};

// Logs in directly at `address`, or at the front and then where its redirect points, as the
// console client does.
bool place(Pinger& p, const std::string& address, bool front) {
    p.member = address;
    if (front) {
        TestNode first({address});
        const auto reply = first.login(p.user, "");
        if (!reply || reply->code != 0) return false;
        const std::string param = first.node()->ReadValue(reply->data.c_str(), "Param").CStr();
        p.member = first.node()->ReadValue(param.c_str(), "Redirect.SvrAddr").CStr();
    }
    p.recorder->onCall = [&p](const Call& c) {
        if (!c.isReply) return;
        std::lock_guard lock(p.mutex);
        auto it = p.sent.find(c.extra);
        if (it == p.sent.end()) return;
        p.results.emplace_back(it->second, c.code == 0);
        p.sent.erase(it);
    };
    p.node = std::make_unique<TestNode>(NodeOptions{p.member}, p.recorder.get());
    const auto login = p.node->login(p.user, "");
    return login && login->code == 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One process's share of the idle nodes (the open file limit is per process): node i of the
// whole run is user n<i> on member i % 3, its login spread over one Keepalive period. Tells
// the parent on `up` "ready" once every login is answered, waits for "go" on `down`, then
// reports "again N failed N" every 50 ms until the parent closes `down`.
int nodesProcess(const ClusterMembers& members, int first, int last, int count, int up, int down) {
    installLogCapture();
    if (!kwCPPInitialize()) return 1;
    std::vector<std::unique_ptr<TestNode>> nodes;
    const auto loginStart = Clock::now();
    for (int i = first; i < last; ++i) {
        std::this_thread::sleep_until(loginStart + i * std::chrono::microseconds(3000000 / count));
        NodeOptions o{members.address(i % 3)};
        o.control = "LogLevel0=1;LogLevel1=1;LogLevel2=1;LogLevel3=0";
        nodes.push_back(std::make_unique<TestNode>(o));
        if (nodes.back()->requestLogin("n" + std::to_string(i), "") != 0) return 1;
    }
    for (auto& n : nodes)
        if (!n->recorder().waitForReply("login", 60s)) return 1;
    auto say = [up](const std::string& line) {
        return ::write(up, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    if (!say("ready\n")) return 1;
    char go = 0;
    if (::read(down, &go, 1) != 1) return 1;
    const int againBefore = countLogLines("Logged in again to ");
    const int failedBefore = countLogLines(" failed: ");
    for (;;) {
        pollfd p{down, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) break; // closed: the run is over
        say("again " + std::to_string(countLogLines("Logged in again to ") - againBefore) +
            " failed " + std::to_string(countLogLines(" failed: ") - failedBefore) + "\n");
    }
    nodes.clear();
    kwCPPClean();
    return 0;
}

struct Worker {
    pid_t pid = -1;
    int up = -1, down = -1; // read "ready" and the counts; write "go", then close
    std::string buffer;
    int again = 0, failed = 0;
};

// Reads what a worker said since the last call; false when it has closed its end.
bool readWorker(Worker& w) {
    char chunk[4096];
    const ssize_t n = ::read(w.up, chunk, sizeof chunk);
    if (n <= 0) return false;
    w.buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto end = w.buffer.find('\n'); end != std::string::npos; end = w.buffer.find('\n')) {
        const std::string line = w.buffer.substr(0, end);
        w.buffer.erase(0, end + 1);
        std::sscanf(line.c_str(), "again %d failed %d", &w.again, &w.failed);
    }
    return true;
}

// Many idle nodes over three members, m2 killed: how long until every one of its nodes has
// logged in again elsewhere (the nodes' own log lines), and whether any login was refused.
// The nodes live in worker processes of at most perProcess nodes each.
int manyNodes(int count, int perProcess, bool sigterm) {
    NatsCluster nats(3);
    MemberOptions options;
    options.heartbeat = 500ms;
    options.extraArgs = {"--max-sessions", std::to_string(count * 2), "--max-sessions-per-source",
                         std::to_string(count * 2)};
    ClusterMembers members(nats, 3, options);
    int onVictim = 0;
    for (int i = 0; i < count; ++i) onVictim += i % 3 == 1;
    std::vector<Worker> workers;
    const auto loginStart = Clock::now();
    for (int first = 0; first < count; first += perProcess) {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return 1;
        const pid_t pid = ::fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            for (const Worker& w : workers) {
                ::close(w.up);
                ::close(w.down);
            }
            std::fflush(nullptr);
            ::_exit(nodesProcess(members, first, std::min(count, first + perProcess), count, up[1],
                                 down[0]));
        }
        ::close(up[1]);
        ::close(down[0]);
        workers.push_back(Worker{pid, up[0], down[1], {}, 0, 0});
    }
    for (Worker& w : workers) {
        pollfd p{w.up, POLLIN, 0};
        if (::poll(&p, 1, 90000) <= 0 || !readWorker(w)) {
            std::fprintf(stderr, "failover_bench: a worker's logins got no reply\n");
            return 1;
        }
    }
    std::printf("nodes %d\nprocesses %zu\nnodes_on_killed_member %d\nlogins_s %.1f\n", count,
                workers.size(), onVictim, seconds(Clock::now() - loginStart));
    for (Worker& w : workers)
        if (::write(w.down, "g", 1) != 1) return 1;
    const auto killed = Clock::now();
    if (sigterm)
        members.stop(1);
    else
        members.kill(1);
    std::printf("fault %s\nmember_gone_after_s %.3f\n", sigterm ? "sigterm" : "sigkill",
                seconds(Clock::now() - killed));
    std::optional<double> half, most, all; // when 50 %, 90 % and all were back
    int again = 0, failed = 0;
    while (Clock::now() - killed < 40s && again < onVictim) {
        std::vector<pollfd> fds;
        for (const Worker& w : workers) fds.push_back({w.up, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 50);
        for (std::size_t k = 0; k < workers.size(); ++k)
            if (fds[k].revents & POLLIN) readWorker(workers[k]);
        again = failed = 0;
        for (const Worker& w : workers) {
            again += w.again;
            failed += w.failed;
        }
        const double t = seconds(Clock::now() - killed);
        if (!half && 2 * again >= onVictim) half = t;
        if (!most && 10 * again >= 9 * onVictim) most = t;
        if (!all && again >= onVictim) all = t;
    }
    for (Worker& w : workers) ::close(w.down);
    for (Worker& w : workers) {
        while (readWorker(w)) {
        }
        ::close(w.up);
        ::waitpid(w.pid, nullptr, 0);
    }
    std::printf("killed_members_nodes_logged_in_elsewhere %d\n", again);
    for (auto [name, at] : {std::pair{"back_50pct_s", half}, std::pair{"back_90pct_s", most},
                            std::pair{"back_all_s", all}})
        if (at) std::printf("%s %.2f\n", name, *at);
    std::printf("logins_refused_or_failed_after_the_kill %d\n", failed);
    for (int i : {0, 2})
        std::printf("member_m%d_refusals %d\n", i + 1, countOf(members.log(i), "refused"));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int pairs = 20;
    bool front = false;
    int total = 40;
    double killAtSeconds = 8;
    std::string fault = "sigkill";
    int many = 0;
    int perProcess = 2000;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--front") front = true;
        if (flag == "--freeze") fault = "sigstop";
        if (flag == "--fault" && i + 1 < argc) fault = argv[++i];
        if (flag == "--per-process" && i + 1 < argc) perProcess = std::atoi(argv[++i]);
        if (flag == "--pairs" && i + 1 < argc) pairs = std::atoi(argv[++i]);
        if (flag == "--seconds" && i + 1 < argc) total = std::atoi(argv[++i]);
        if (flag == "--kill-at" && i + 1 < argc) killAtSeconds = std::atof(argv[++i]);
        if (flag == "--nodes" && i + 1 < argc) many = std::atoi(argv[++i]);
    }
    setenv("KWSERVER_CONFIG", "/dev/null", 1);
    if (!natsServerAvailable()) {
        std::fprintf(stderr, "failover_bench: needs nats-server (Debian package nats-server)\n");
        return 2;
    }
    // The workers of --nodes start the node library themselves, after the fork.
    if (many > 0) {
        const int rc = manyNodes(many, std::max(1, perProcess), fault == "sigterm");
        nats_CloseAndWait(2000);
        return rc;
    }
    installLogCapture();
    if (!kwCPPInitialize()) return 1;
    {
        const bool cut = fault == "nats-cut";
        NatsCluster nats(3, cut ? NatsCluster::Advertise::Nothing : NatsCluster::Advertise::Routes);
        MemberOptions options;
        options.heartbeat = 500ms; // the default
        std::unique_ptr<TcpCut> proxy;
        if (cut) {
            proxy = std::make_unique<TcpCut>(nats.clientPort(1));
            options.natsUrls = {"", proxy->url()};
        }
        ClusterMembers members(nats, 3, options);
        const bool freeze = fault == "sigstop";
        std::thread healer; // ends a NATS fault while the pings go on
        std::optional<double> stoppedAfter;
        KwServerProcess& frontProcess = members.startFront();
        for (int i = 0; i < 3; ++i)
            frontProcess.waitForLog("cluster: member " + ClusterMembers::name(i) + " is up");
        std::vector<std::unique_ptr<Pinger>> nodes;
        for (int i = 0; i < pairs; ++i) {
            for (int side = 0; side < 2; ++side) {
                auto p = std::make_unique<Pinger>();
                p->user = (side ? "b" : "a") + std::to_string(i);
                p->peer = (side ? "a" : "b") + std::to_string(i);
                const std::string address = front ? frontProcess.address()
                                                  : members.address((i + side) % 3);
                if (!place(*p, address, front)) {
                    std::fprintf(stderr, "failover_bench: %s did not log in\n", p->user.c_str());
                    return 1;
                }
                nodes.push_back(std::move(p));
            }
        }
        for (auto& p : nodes) p->node->node()->AddObject(p->peer.c_str(), "KW_CLASS_Peer", "", 0);
        for (auto& p : nodes)
            if (!p->recorder->waitForAction(p->peer, "1", 20s))
                std::fprintf(stderr, "failover_bench: %s never saw %s\n", p->user.c_str(),
                             p->peer.c_str());

        const std::string victim = members.address(1);
        std::map<std::string, double> backAfter; // m2's users: seconds from the kill to a login
        const auto start = Clock::now();
        const auto killAt = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(killAtSeconds));
        bool killed = false;
        long seq = 0;
        for (auto tick = start; tick < start + std::chrono::seconds(total); tick += 200ms) {
            std::this_thread::sleep_until(tick);
            if (!killed && Clock::now() >= killAt) {
                if (freeze) {
                    ::kill(members.process(1).pid(), SIGSTOP);
                } else if (fault == "sigterm") {
                    members.stop(1);
                    stoppedAfter = seconds(Clock::now() - killAt);
                } else if (fault == "nats-restart") {
                    for (int n = 0; n < nats.size(); ++n) nats.kill(n);
                    healer = std::thread([&nats] {
                        std::this_thread::sleep_for(5s); // the outage under test
                        std::string why;
                        if (!nats.restartKilled(why))
                            std::fprintf(stderr, "failover_bench: NATS: %s\n", why.c_str());
                    });
                } else if (fault == "nats-cut") {
                    proxy->cut();
                    healer = std::thread([&proxy] {
                        std::this_thread::sleep_for(20s); // the outage under test
                        proxy->heal();
                    });
                } else {
                    members.kill(1);
                }
                killed = true;
            }
            for (auto& p : nodes) {
                const std::string param = "s" + std::to_string(++seq);
                {
                    std::lock_guard lock(p->mutex);
                    p->sent[param] = Clock::now();
                }
                if (p->node->ping(p->peer, param, 1000) != 0) {
                    std::lock_guard lock(p->mutex);
                    p->sent.erase(param);
                    p->results.emplace_back(Clock::now(), false);
                }
            }
            if (killed) {
                const std::string logs = members.log(0) + members.log(2);
                for (auto& p : nodes)
                    if (p->member == victim && !backAfter.count(p->user) &&
                        (logs.find("login " + p->user + " ") != std::string::npos ||
                         logs.find("resumed " + p->user + " ") != std::string::npos))
                        backAfter[p->user] = seconds(Clock::now() - killAt);
            }
        }
        std::this_thread::sleep_for(1500ms); // the last replies
        if (healer.joinable()) healer.join();
        if (freeze) ::kill(members.process(1).pid(), SIGCONT);
        int stranded = 0, lostStranded = 0, lostAll = 0, againAll = 0, againStranded = 0;
        for (auto& p : nodes) {
            std::lock_guard lock(p->mutex);
            const bool onVictim = p->member == victim;
            stranded += onVictim;
            int lost = static_cast<int>(p->sent.size());
            bool again = true;
            for (const auto& [at, ok] : p->results) {
                lost += !ok;
                if (!ok && at >= killAt + 5s) again = false;
            }
            for (const auto& [param, at] : p->sent)
                if (at >= killAt + 5s) again = false;
            lostAll += lost;
            if (onVictim) lostStranded += lost;
            againAll += again;
            if (onVictim) againStranded += again;
        }
        std::vector<double> back;
        for (const auto& [user, s] : backAfter) back.push_back(s);
        std::sort(back.begin(), back.end());
        std::printf("kill_at_s %.1f\nfault %s\n", killAtSeconds, fault.c_str());
        if (stoppedAfter) std::printf("member_exit_after_sigterm_s %.3f\n", *stoppedAfter);
        std::printf("way %s\nnodes %zu\nnodes_on_killed_member %d\n",
                    front ? "through_the_front" : "direct_logins", nodes.size(), stranded);
        std::printf("pings_lost_all %d\npings_lost_killed_members_nodes %d\n", lostAll,
                    lostStranded);
        std::printf(
            "nodes_pinging_again_within_5s %d\nkilled_members_nodes_pinging_again_within_5s "
            "%d\n",
            againAll, againStranded);
        std::printf("killed_members_nodes_logged_in_elsewhere %zu\n", back.size());
        std::printf("killed_members_nodes_logged_in_elsewhere_within_5s %ld\n",
                    std::count_if(back.begin(), back.end(), [](double s) { return s <= 5.0; }));
        if (!back.empty())
            std::printf("login_elsewhere_s_median %.2f\nlogin_elsewhere_s_max %.2f\n",
                        back[back.size() / 2], back.back());
    }
    kwCPPClean();
    nats_CloseAndWait(2000);
    return 0;
}
