// Load generator for kwserver: speaks the real protocol (the NX handshake, the login with or
// without SCRAM, keepalives, logout) from many UDP sockets on loopback, and reads the server's
// CPU time and resident memory from /proc.
//
//   loadgen --server 127.0.0.1:PORT --pid PID logins [--seconds S] [--window W] [--threads T]
//           [--user NAME --password PW]     logins per server CPU-second; each login is logged
//                                           out again. With --password the accounts are NAME0,
//                                           NAME1, ... (one per window slot). T threads share
//                                           the window, each with sockets of its own: a client
//                                           costs about as much key work as the server, so one
//                                           thread cannot keep several server cores busy.
//   loadgen --server ... --pid PID bare [--seconds S]
//                                           against bench/bare_responder: datagrams of a
//                                           keepalive's size (33 bytes) with the same window of
//                                           512 in flight as the keepalive rows, every answer
//                                           counted; echoes per responder CPU-second, the
//                                           baseline of keepalives per server CPU-second.
//   loadgen --server ... --pid PID hold --max N [--seconds S]
//                                           logs in up to N sessions (or until the server
//                                           refuses), printing resident memory per session at
//                                           steps, keepalives per server CPU-second at 10,000,
//                                           100,000 and 1,000,000 sessions on the way, then
//                                           with every session held. Held sessions send a
//                                           keepalive every 10 s, spread evenly over that.
//
// Output lines are "key value" pairs that bench/run reads. Every loop is bounded in time.
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/packet.h"
#include "proto/scram.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kw::proto;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSockets = 64;
constexpr auto kResend = 300ms;

struct Options {
    sockaddr_in server{};
    int pid = 0;
    std::string mode;
    double seconds = 3;
    int window = 64;
    int threads = 1;
    int max = 10000;
    std::string user = "load";
    std::string password;
};

// Server CPU seconds (user + system) and resident bytes, from /proc.
double cpuSeconds(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long long residentBytes(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    return 0;
}

long long receiveDrops(int serverPort) {
    // /proc/net/udp: local address as hex IP:PORT, the last column is the drop count.
    std::ifstream f("/proc/net/udp");
    std::string line;
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", serverPort);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, local;
        in >> sl >> local;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, port) == 0) {
            std::string last, tok;
            while (in >> tok) last = tok;
            return std::atoll(last.c_str());
        }
    }
    return -1;
}

// One session: the handshake, then the login, then whatever the mode does with it.
struct Client {
    enum class State { Idle, Handshake, Login, Proof, Up } state = State::Idle;
    int socket = 0;
    std::uint32_t index = 0;
    std::string user;
    std::unique_ptr<ServerHandshakeInitiator> handshake;
    std::unique_ptr<CompactTransport> transport; // a million of them fit in memory
    std::unique_ptr<ScramClient> scram;
    std::optional<ScramClientKeys> keys;
    Bytes last; // the datagram to resend
    Clock::time_point sentAt{};
    bool refused = false;
};

class LoadGen {
public:
    // Generators of other threads take other addresses (127.0.2.x for the second, ...).
    explicit LoadGen(const Options& o, int thread = 0) : m_opt(o) {
        for (int i = 0; i < kSockets; ++i) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            // One loopback address per socket (127.0.1.1, 127.0.1.2, ...): the server limits
            // half-open handshakes and sessions per source address, as a real crowd of nodes
            // would never meet them.
            a.sin_addr.s_addr = htonl(0x7f000101u + (static_cast<std::uint32_t>(thread) << 8) +
                                      static_cast<std::uint32_t>(i));
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            int big = 4 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            m_fds.push_back(fd);
        }
    }
    ~LoadGen() {
        for (int fd : m_fds) ::close(fd);
    }

    void begin(Client& c, const std::string& user) {
        c = Client{};
        c.socket = static_cast<int>(m_next++ % m_fds.size());
        do {
            randomBytes({reinterpret_cast<std::uint8_t*>(&c.index), sizeof c.index});
        } while (c.index == 0 || m_byIndex.count(c.index));
        c.user = user;
        c.handshake = std::make_unique<ServerHandshakeInitiator>();
        c.handshake->start(c.index, c.last);
        c.state = Client::State::Handshake;
        m_byIndex[c.index] = &c;
        send(c, c.last);
    }

    void end(Client& c) {
        if (c.state == Client::State::Up) sendSealed(c, encodeEmpty(MessageType::Logout));
        m_byIndex.erase(c.index);
        c.state = Client::State::Idle;
    }

    // Reads what is waiting on every socket, waiting at most timeout for the first datagram.
    void pump(std::chrono::milliseconds timeout) {
        std::vector<pollfd> p;
        for (int fd : m_fds) p.push_back(pollfd{fd, POLLIN, 0});
        if (::poll(p.data(), p.size(), static_cast<int>(timeout.count())) <= 0) return;
        std::uint8_t buf[2048];
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            for (int n = 0; n < 256; ++n) {
                ssize_t got = ::recv(m_fds[i], buf, sizeof buf, 0);
                if (got <= 0) break;
                onDatagram(ByteView(buf, static_cast<std::size_t>(got)));
            }
        }
    }

    void resendOverdue(std::vector<Client>& clients) {
        const auto now = Clock::now();
        for (Client& c : clients)
            if (c.state != Client::State::Idle && c.state != Client::State::Up &&
                now - c.sentAt > kResend) {
                ++m_resends;
                send(c, c.last);
            }
    }

    void keepalive(Client& c) { sendSealed(c, encodeEmpty(MessageType::Keepalive)); }
    // Bare mode: every datagram that comes back counts as an answer.
    void setBare() { m_bare = true; }
    void sendBare(std::size_t n, const Bytes& datagram) {
        ::sendto(m_fds[n % m_fds.size()], datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&m_opt.server), sizeof m_opt.server);
    }

    std::uint64_t resends() const { return m_resends; }
    std::uint64_t acks() const { return m_acks; }

private:
    void send(Client& c, const Bytes& datagram) {
        ::sendto(m_fds[static_cast<std::size_t>(c.socket)], datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&m_opt.server), sizeof m_opt.server);
        c.sentAt = Clock::now();
    }
    void sendSealed(Client& c, const Bytes& payload) {
        Bytes datagram;
        if (c.transport && c.transport->seal(payload, datagram)) send(c, datagram);
    }

    void onDatagram(ByteView d) {
        if (m_bare) {
            ++m_acks;
            return;
        }
        auto type = packetType(d);
        auto index = receiverIndex(d);
        if (!type || !index) return;
        auto it = m_byIndex.find(*index);
        if (it == m_byIndex.end()) return;
        Client& c = *it->second;
        switch (*type) {
        case PacketType::CookieReply:
            if (auto cookie = ServerHandshakeInitiator::parseCookieReply(d, c.index)) {
                c.handshake->withCookie(*cookie, c.last);
                send(c, c.last);
            }
            return;
        case PacketType::ServerResponse: onResponse(c, d); return;
        case PacketType::Data: onData(c, d); return;
        default: return;
        }
    }

    void onResponse(Client& c, ByteView d) {
        if (c.state != Client::State::Handshake) return;
        EcPublic serverStatic{};
        auto result = c.handshake->finish(d, serverStatic);
        if (!result) return;
        c.transport = std::make_unique<CompactTransport>(result->sendKey, result->recvKey,
                                                         result->remoteIndex);
        c.scram = std::make_unique<ScramClient>(c.user, scramMakeNonce(),
                                                std::string(kScramGs2Header),
                                                Bytes(result->hash.begin(), result->hash.end()));
        LoginStart start;
        start.object = "kwConnectSvr";
        start.user = c.user;
        start.anonymous = m_opt.password.empty();
        if (!start.anonymous) start.scramClientFirst = c.scram->clientFirst();
        c.state = Client::State::Login;
        c.last.clear();
        c.transport->seal(encode(start), c.last);
        send(c, c.last);
    }

    void onData(Client& c, ByteView d) {
        Bytes payload;
        if (!c.transport || !c.transport->open(d, payload)) return;
        auto type = messageType(payload);
        if (!type) return;
        if (*type == MessageType::KeepaliveAck) {
            ++m_acks;
            return;
        }
        if (*type == MessageType::LoginChallenge && c.state == Client::State::Login) {
            LoginChallenge ch;
            if (!decode(payload, ch)) return;
            std::string final;
            auto& kept = m_keys[c.user];
            bool ok = kept ? c.scram->serverFirst(ch.scramServerFirst, *kept, final)
                           : c.scram->serverFirst(ch.scramServerFirst, m_opt.password, final);
            if (!ok) return;
            if (!kept) kept.emplace(c.scram->keys());
            c.state = Client::State::Proof;
            c.last.clear();
            c.transport->seal(encode(LoginProof{final}), c.last);
            send(c, c.last);
            return;
        }
        if (*type == MessageType::LoginResult &&
            (c.state == Client::State::Login || c.state == Client::State::Proof)) {
            LoginResult r;
            if (!decode(payload, r)) return;
            if (r.code != 0) {
                c.refused = true;
                c.state = Client::State::Idle;
                m_byIndex.erase(c.index);
                return;
            }
            c.state = Client::State::Up;
            // What the login needed is not kept: a held session is its keys and counters.
            c.handshake.reset();
            c.scram.reset();
            c.last = Bytes{};
        }
    }

    Options m_opt;
    std::vector<int> m_fds;
    std::size_t m_next = 0;
    std::unordered_map<std::uint32_t, Client*> m_byIndex;
    std::unordered_map<std::string, std::optional<ScramClientKeys>> m_keys;
    std::uint64_t m_resends = 0;
    std::uint64_t m_acks = 0;
    bool m_bare = false;
};

struct LoginCounts {
    std::uint64_t done = 0, refused = 0, resends = 0;
};

// The timed phase starts for every thread at once, after each has warmed up.
struct StartLine {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point end{}; // written before go
};

// One thread's share of the window: slots [first, first + count) of it. With a password every
// slot logs in once before the clock starts, so that the client's PBKDF2 of each account
// (thousands of HMACs, once per account) is not counted against the server's logins.
LoginCounts loginLoop(const Options& o, int thread, std::size_t first, std::size_t count,
                      StartLine& start) {
    LoadGen gen(o, thread);
    std::vector<Client> clients(count);
    std::uint64_t serial = 0;
    LoginCounts n;
    const std::string prefix = o.user + (thread ? std::to_string(thread) + "_" : "");
    auto nameFor = [&](std::size_t slot) {
        return o.password.empty() ? prefix + std::to_string(serial++)
                                  : o.user + std::to_string(first + slot);
    };
    // Slots whose login has come to an end (up or refused) at least once.
    std::vector<bool> finished(clients.size(), false);
    // Runs the window until `until` says stop; counts finished logins into n when counted.
    auto cycle = [&](auto until, bool counted) {
        while (!until()) {
            gen.pump(5ms);
            for (std::size_t i = 0; i < clients.size(); ++i) {
                Client& c = clients[i];
                if (c.state == Client::State::Up || c.refused || (c.state == Client::State::Idle)) {
                    if (c.state == Client::State::Up || c.refused) finished[i] = true;
                    if (counted && c.state == Client::State::Up) ++n.done;
                    if (counted && c.refused) ++n.refused;
                    gen.end(c);
                    gen.begin(c, nameFor(i));
                }
            }
            gen.resendOverdue(clients);
        }
    };
    for (std::size_t i = 0; i < clients.size(); ++i) gen.begin(clients[i], nameFor(i));
    if (!o.password.empty()) {
        // A slot that logs in is started again within the same pass of the window, so it is
        // never seen up between passes: the pass itself notes it.
        const auto deadline = Clock::now() + 30s;
        cycle(
            [&] {
                return std::find(finished.begin(), finished.end(), false) == finished.end() ||
                       Clock::now() > deadline;
            },
            false);
    }
    ++start.ready;
    // Meanwhile the window keeps going, uncounted, so the server is under load when timing starts.
    cycle([&] { return start.go.load(std::memory_order_acquire); }, false);
    const Clock::time_point end = start.end;
    cycle([&] { return Clock::now() >= end; }, true);
    for (Client& c : clients) gen.end(c);
    gen.pump(50ms);
    n.resends = gen.resends();
    return n;
}

int runLogins(const Options& o) {
    const int threads = std::clamp(o.threads, 1, std::min(o.window, 64));
    std::vector<LoginCounts> counts(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    StartLine start;
    const auto window = static_cast<std::size_t>(o.window);
    for (int t = 0; t < threads; ++t) {
        const std::size_t first = window * static_cast<std::size_t>(t) /
                                  static_cast<std::size_t>(threads);
        const std::size_t last = window * static_cast<std::size_t>(t + 1) /
                                 static_cast<std::size_t>(threads);
        workers.emplace_back([&, t, first, last] {
            counts[static_cast<std::size_t>(t)] = loginLoop(o, t, first, last - first, start);
        });
    }
    while (start.ready.load() < threads) std::this_thread::sleep_for(1ms);
    const long long drops0 = receiveDrops(ntohs(o.server.sin_port));
    const double cpu0 = cpuSeconds(o.pid);
    const auto t0 = Clock::now();
    start.end = t0 + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(o.seconds));
    start.go.store(true, std::memory_order_release);
    // The clock stops when the window's time is up, before the last logouts settle.
    std::this_thread::sleep_until(start.end);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds(o.pid) - cpu0;
    for (std::thread& w : workers) w.join();
    LoginCounts n;
    for (const LoginCounts& c : counts) {
        n.done += c.done;
        n.refused += c.refused;
        n.resends += c.resends;
    }
    const long long drops = receiveDrops(ntohs(o.server.sin_port)) - drops0;
    std::printf("logins %llu\nrefused %llu\nwall_s %.3f\nserver_cpu_s %.3f\n",
                static_cast<unsigned long long>(n.done), static_cast<unsigned long long>(n.refused),
                wall, cpu);
    std::printf("logins_per_wall_s %.0f\nlogins_per_cpu_s %.0f\nresends %llu\ndrops %lld\n",
                static_cast<double>(n.done) / wall,
                cpu > 0 ? static_cast<double>(n.done) / cpu : 0.0,
                static_cast<unsigned long long>(n.resends), drops);
    return 0;
}

// Keepalives per server CPU-second over the first `count` clients: a window of them in
// flight, for the given time.
void keepaliveRate(LoadGen& gen, std::vector<Client>& clients, std::size_t count, double seconds,
                   const Options& o, const char* prefix) {
    std::uint64_t sent = 0;
    const std::uint64_t acks0 = gen.acks();
    auto acks = [&] { return gen.acks() - acks0; };
    const double cpu0 = cpuSeconds(o.pid);
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    std::size_t cursor = 0;
    while (count > 0 && Clock::now() < end) {
        while (sent - acks() < 512) {
            gen.keepalive(clients[cursor]);
            cursor = (cursor + 1) % count;
            ++sent;
        }
        gen.pump(1ms);
        // A keepalive lost to a full receive buffer is not waited for: after a quiet 5 ms the
        // window counts it as gone.
        if (sent - acks() >= 512) {
            gen.pump(5ms);
            if (sent - acks() >= 512) sent = acks() + 256;
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds(o.pid) - cpu0;
    const std::uint64_t total = acks();
    std::printf("%skeepalive_acks %llu\n%skeepalive_wall_s %.3f\n%skeepalive_cpu_s %.3f\n", prefix,
                static_cast<unsigned long long>(total), prefix, wall, prefix, cpu);
    std::printf("%skeepalives_per_cpu_s %.0f\n%sserver_cpu_share %.2f\n", prefix,
                cpu > 0 ? static_cast<double>(total) / cpu : 0.0, prefix,
                wall > 0 ? cpu / wall : 0.0);
    std::fflush(stdout);
}

// The keepalive rows' baseline: the same window over a responder that only answers.
int runBare(const Options& o) {
    LoadGen gen(o);
    gen.setBare();
    const Bytes datagram(kDataHeaderSize + 1 + kAeadTagSize, 0x04); // a sealed Keepalive's size
    std::uint64_t sent = 0;
    auto acks = [&] { return gen.acks(); };
    const double cpu0 = cpuSeconds(o.pid);
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(o.seconds);
    while (Clock::now() < end) {
        while (sent - acks() < 512) gen.sendBare(sent++, datagram);
        gen.pump(1ms);
        if (sent - acks() >= 512) {
            gen.pump(5ms);
            if (sent - acks() >= 512) sent = acks() + 256;
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds(o.pid) - cpu0;
    std::printf("bare_echoes %llu\nbare_wall_s %.3f\nbare_cpu_s %.3f\nbare_echoes_per_cpu_s %.0f\n",
                static_cast<unsigned long long>(acks()), wall, cpu,
                cpu > 0 ? static_cast<double>(acks()) / cpu : 0.0);
    return 0;
}

int runHold(const Options& o) {
    LoadGen gen(o);
    std::vector<Client> clients(static_cast<std::size_t>(o.max));
    const long long rss0 = residentBytes(o.pid);
    std::printf("rss_0 %lld\n", rss0);
    std::size_t up = 0, next = 0;
    bool full = false;
    // A bound, not a wait: the server logs in a few thousand sessions a second.
    const auto deadline = Clock::now() + 60s + clients.size() * 1ms;
    // Doubling steps from 1,000, and the decades, where keepalives are measured too.
    std::vector<std::size_t> steps, decades;
    for (std::size_t s = 1000; s < clients.size(); s *= 2) steps.push_back(s);
    for (std::size_t s = 10000; s <= clients.size(); s *= 10) decades.push_back(s);
    steps.insert(steps.end(), decades.begin(), decades.end());
    steps.push_back(clients.size());
    std::sort(steps.begin(), steps.end());
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    std::size_t step = 0;
    double lastPerSession = -1; // per session at the last step, between keepalives
    std::vector<std::uint8_t> attempts(clients.size(), 0);
    // Held sessions get a keepalive every 10 s (the server forgets them after 30 s), paced
    // evenly over the cycle so that neither side's receive buffer sees a million at once.
    constexpr auto kCycle = 10s;
    auto cycleStart = Clock::now();
    std::size_t cycleSent = 0, cycleOf = 0;
    while (!full && up < clients.size() && Clock::now() < deadline) {
        const auto tick = Clock::now();
        if (tick - cycleStart >= kCycle) {
            cycleStart = tick;
            cycleSent = 0;
            cycleOf = next;
        }
        const double into = std::chrono::duration<double>(tick - cycleStart) / kCycle;
        for (const auto due = static_cast<std::size_t>(static_cast<double>(cycleOf) * into);
             cycleSent < due; ++cycleSent) {
            // Sessions still logging in are not sent to; the next cycle has them.
            if (clients[cycleSent].state != Client::State::Up) continue;
            gen.keepalive(clients[cycleSent]);
            if (cycleSent % 256 == 255) gen.pump(0ms);
        }
        // A window of logins in flight.
        std::size_t inFlight = 0;
        for (std::size_t i = up; i < next; ++i)
            if (clients[i].state != Client::State::Up) ++inFlight;
        // Each step is measured with no login in flight.
        const std::size_t limit = step < steps.size() ? steps[step] : clients.size();
        while (next < limit && inFlight < 64) {
            gen.begin(clients[next], o.user + "h" + std::to_string(next));
            ++next;
            ++inFlight;
        }
        gen.pump(5ms);
        while (up < next && clients[up].state == Client::State::Up) ++up;
        for (std::size_t i = up; i < next; ++i)
            if (clients[i].refused) full = true;
        if (step < steps.size() && up >= steps[step]) {
            // The server's CPU share with this many sessions held and nothing else to do
            // (its periodic work), over one second.
            const double cpu0 = cpuSeconds(o.pid);
            const auto idleEnd = Clock::now() + 1s;
            while (Clock::now() < idleEnd) gen.pump(20ms);
            const double idle = cpuSeconds(o.pid) - cpu0;
            // And the CPU that one keepalive from every held session costs: at the nodes'
            // cadence (one per session every 15 s) that over 15 s is the share it takes. The
            // first round comes after a quiet second, as the nodes' keepalives do; the resident
            // memory is read after it, as the server holds sessions between keepalives.
            const double cpu1 = cpuSeconds(o.pid);
            const std::uint64_t acked = gen.acks();
            constexpr int kRounds = 4;
            long long rss = 0;
            double firstRound = 0;
            for (int r = 0; r < kRounds; ++r) {
                for (std::size_t i = 0; i < up; ++i) {
                    gen.keepalive(clients[i]);
                    if (i % 128 == 127) gen.pump(0ms);
                }
                for (auto e = Clock::now() + 2s;
                     gen.acks() - acked < (r + 1) * up * 95 / 100 && Clock::now() < e;)
                    gen.pump(5ms);
                if (r == 0) {
                    firstRound = cpuSeconds(o.pid) - cpu1;
                    rss = residentBytes(o.pid);
                }
                // A quiet second before the next round, as between the nodes' keepalives.
                for (auto e = Clock::now() + 1100ms; Clock::now() < e;) gen.pump(20ms);
            }
            const double round = (cpuSeconds(o.pid) - cpu1) / kRounds;
            std::printf(
                "sessions %zu rss %lld per_session %.0f idle_cpu_share %.4f "
                "keepalive_round_cpu_s %.4f first_round_cpu_s %.4f share_at_15s %.5f\n",
                up, rss, static_cast<double>(rss - rss0) / static_cast<double>(up), idle, round,
                firstRound, idle + firstRound / 15.0);
            lastPerSession = static_cast<double>(rss - rss0) / static_cast<double>(up);
            std::fflush(stdout);
            if (std::find(decades.begin(), decades.end(), up) != decades.end()) {
                const std::string prefix = "at_" + std::to_string(up) + "_";
                keepaliveRate(gen, clients, up, o.seconds, o, prefix.c_str());
            }
            ++step;
            // The keepalive cycle starts again with every session held now.
            cycleStart = Clock::now();
            cycleSent = 0;
            cycleOf = next;
        }
        // Resends for this window only.
        const auto now = Clock::now();
        for (std::size_t i = up; i < next; ++i) {
            Client& c = clients[i];
            if (c.state == Client::State::Handshake || c.state == Client::State::Login ||
                c.state == Client::State::Proof) {
                if (now - c.sentAt > kResend) {
                    // A server at its session cap drops further logins unanswered. A login
                    // tried again takes a new name: the first try may have got in after all,
                    // and its name stays online until that session times out.
                    if (++attempts[i] > 5) full = true;
                    gen.end(c);
                    gen.begin(c,
                              o.user + "h" + std::to_string(i) + "r" + std::to_string(attempts[i]));
                }
            }
        }
    }
    // Logins of the last window that the server accepted count too.
    for (auto settle = Clock::now() + 500ms; Clock::now() < settle;) gen.pump(20ms);
    for (std::size_t i = up; i < next; ++i)
        if (clients[i].state == Client::State::Up) ++up;
    std::printf("held %zu\nserver_full %d\n", up, full ? 1 : 0);
    const double settled = up ? static_cast<double>(residentBytes(o.pid) - rss0) /
                                    static_cast<double>(up)
                              : 0.0;
    std::printf("rss_held %lld\nper_session_bytes %.0f\n", residentBytes(o.pid),
                lastPerSession >= 0 ? lastPerSession : settled);
    std::fflush(stdout);

    // Keepalives with every held session.
    keepaliveRate(gen, clients, up, o.seconds, o, "");
    for (std::size_t i = 0; i < next; ++i) gen.end(clients[i]);
    gen.pump(100ms);
    return 0;
}

bool parseServer(const std::string& text, sockaddr_in& out) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1 &&
           out.sin_addr.s_addr == htonl(INADDR_LOOPBACK); // loopback only
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--server") {
            if (!parseServer(value(), o.server)) {
                std::fprintf(stderr, "loadgen: --server must be 127.0.0.1:PORT\n");
                return 2;
            }
        } else if (a == "--pid") {
            o.pid = std::atoi(value().c_str());
        } else if (a == "--seconds") {
            o.seconds = std::atof(value().c_str());
        } else if (a == "--window") {
            o.window = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--threads") {
            o.threads = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--max") {
            o.max = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--user") {
            o.user = value();
        } else if (a == "--password") {
            o.password = value();
        } else {
            o.mode = a;
        }
    }
    if (o.server.sin_port == 0 || o.pid <= 0 ||
        (o.mode != "logins" && o.mode != "hold" && o.mode != "bare")) {
        std::fprintf(stderr,
                     "usage: loadgen --server 127.0.0.1:PORT --pid PID logins|hold|bare "
                     "[--seconds S] [--window W] [--threads T] [--max N] [--user U] "
                     "[--password P]\n");
        return 2;
    }
    o.seconds = std::min(o.seconds, 60.0);
    if (o.mode == "bare") return runBare(o);
    return o.mode == "logins" ? runLogins(o) : runHold(o);
}
