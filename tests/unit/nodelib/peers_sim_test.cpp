// Two nodes' path layers, a small stand-in for kwserver and a lossy network, on the injected
// clock, driven by random events: pings, a peer that restarts, a NAT mapping that moves,
// outages, a peer object deleted and added again. Whatever happens, every ping the application
// asks for is answered exactly once (OnReply with its Param), never after its Timeout, and a
// success carries the RTT that the clock measured.
//
// Each seed is one run and replays exactly: KW_SIM_SEED=<n> runs that seed alone (and prints its
// event log), KW_SIM_SEEDS=<n> runs seeds 1 to n, and KW_SIM_VERBOSE=1 adds every datagram and the path layer's own log lines to the event log that
// a failing seed prints.
#include "nodelib/codes.h"
#include "nodelib/markup.h"
#include "nodelib/peers.h"
#include "proto/messages.h"
#include "proto/packet.h"
#include "proto/timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace kw::node;
using namespace std::chrono_literals;
namespace proto = kw::proto;

// ---- the path layer's clock -----------------------------------------------------------------
// As the node's timer runs it: onTimer at the deadline that nextDeadline reports, exactly.
void fire(Peers& p, TimePoint t) { p.onTimer(t); }
// step() asks again after each round of work, not only after a timer has fired, because a delivery
// or a ping can move the deadline too.
std::optional<TimePoint> timerOf(const Peers& p, TimePoint) { return p.nextDeadline(); }
// How long after its deadline a ping may be answered: the clock steps to each deadline itself.
constexpr Duration kTimerSlack = 0ms;

// ---- the scenario's dials ---------------------------------------------------------------------
// Debug and sanitizer builds run far slower; they run fewer seeds, inside ctest's time limit.
// KW_SIM_SEEDS=<n> asks for another number.
#ifdef NDEBUG
constexpr std::uint64_t kSeeds = 200;
#else
constexpr std::uint64_t kSeeds = 16;
#endif
// World::run hands this to runUntil with events on; a second runUntil without events then lets the
// last deadlines pass.
constexpr Duration kRunTime = 180s; // of events per seed; then the pings in flight run out
// Once this many are recorded, violation() drops further ones from both the list and the event
// log, so a run that has gone wrong keeps its report readable.
constexpr std::size_t kMaxViolations = 20;
constexpr std::uint32_t kPingSize = 32;

using Micros = std::chrono::microseconds;

// Draws from the seed alone (no std distributions, whose results differ between standard
// libraries), so that a seed replays the same run on every platform.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : m_gen(seed) {}
    std::uint64_t bits() { return m_gen(); }
    // Needs lo <= hi, and a span that fits in 64 bits. number(200, 3000) takes the raw draw modulo
    // 2801 and adds 200, so both ends can come up. Exactly one value is taken from the generator
    // per call, whatever the bounds.
    std::int64_t number(std::int64_t lo, std::int64_t hi) { // [lo, hi]
        return lo + static_cast<std::int64_t>(m_gen() % static_cast<std::uint64_t>(hi - lo + 1));
    }
    // duration(0ms, 50ms) is number(0, 50000) in microseconds. The lower bound must not exceed the
    // upper one: callers that start at 1s rely on draw() giving no gap of that kind below 5s.
    Duration duration(Duration lo, Duration hi) { // [lo, hi], to the microsecond
        return Micros(number(std::chrono::duration_cast<Micros>(lo).count(),
                             std::chrono::duration_cast<Micros>(hi).count()));
    }
    // The top 53 bits, scaled by 2^-53, are a double in [0, 1) without rounding, so p = 0 never
    // hits and p = 1 always does. A value is drawn even when p is 0, which keeps the later draws
    // of a run in place.
    bool chance(double p) { return static_cast<double>(m_gen() >> 11) * 0x1.0p-53 < p; }

private:
    // The C++ standard fixes this engine's output for a given seed, which the replay across
    // platforms rests on.
    std::mt19937_64 m_gen;
};

// What one seed's network and events are like.
struct Conditions {
    double loss = 0;      // of every datagram, peer or server
    Duration maxDelay{};  // one way, uniform from zero
    double duplicate = 0; // a datagram arrives twice
    Duration pingGap{};   // the longest gap between two pings
    // Upper bounds of the waits between events of one kind; the waits themselves start at 1s. The
    // wait for the next outage counts from the end of the current one, so outages do not overlap.
    Duration restartGap{}, moveGap{}, outageGap{}, readdGap{};
    bool bobWatches = false; // bob has a peer object for alice too, and asks for her himself
};

// The order of these draws is part of what a seed means: adding, removing or swapping one shifts
// every later draw, and a seed noted from an earlier failure then replays another run. Loss comes
// out between 0 and 0.3, duplication between 0 and 0.05.
Conditions draw(Rng& rng) {
    Conditions c;
    c.loss = static_cast<double>(rng.number(0, 300)) / 1000;
    c.maxDelay = rng.duration(0ms, 50ms);
    c.duplicate = static_cast<double>(rng.number(0, 50)) / 1000;
    c.pingGap = rng.duration(50ms, 1500ms);
    c.restartGap = rng.duration(10s, 90s);
    c.moveGap = rng.duration(5s, 60s);
    c.outageGap = rng.duration(10s, 60s);
    c.readdGap = rng.duration(30s, 240s);
    c.bobWatches = rng.chance(0.5);
    return c;
}

// pings counts requests and also numbers their Params, so it must grow by one for each ping. The
// reply counters count first replies only, since onReply returns before them on a repeat.
struct Stats {
    unsigned pings = 0, success = 0, timeout = 0, network = 0, badObject = 0;
    unsigned restarts = 0, moves = 0, outages = 0, readds = 0, pathsUp = 0;
    // A counter added to the struct has to be added here too, or its total over the seeds stays
    // zero.
    void add(const Stats& o) {
        pings += o.pings, success += o.success, timeout += o.timeout, network += o.network;
        badObject += o.badObject, restarts += o.restarts, moves += o.moves;
        outages += o.outages, readds += o.readds, pathsUp += o.pathsUp;
    }
};

// The context and the server hold a reference to the world, while the world holds them as members;
// their functions that use it are defined after the class is complete.
class World;

// What a node gives its path layer: datagrams go into the simulated network from the node's
// current (NAT-mapped) address; handler calls go to the checks. Time stands still inside a call.
class SimContext final : public NodeContext {
public:
    SimContext(World& world, std::string user) : m_world(world), m_user(std::move(user)) {}
    // The world does not run this io_context. A node's timers are served by step() on the
    // simulated clock.
    asio::io_context& io() override { return m_io; }
    const Logger& log() const override { return m_log; }
    Logger& logger() { return m_log; }
    void sendTo(const Endpoint& to, proto::ByteView datagram) override;
    std::uint32_t claimIndex() override;
    void releaseIndex(std::uint32_t index) override { m_indices.erase(index); }
    void reply(const std::string& object, unsigned code, const std::string& data,
               const std::string& param) override;
    void notify(const std::string& object, unsigned method, const std::string& data,
                const std::string& peer) override;
    // All simulated addresses that datagrams travel between are IPv4.
    bool socketIsIpv6() const override { return false; }
    TimePoint clockNow() const override;

private:
    World& m_world;
    std::string m_user;
    asio::io_context m_io;
    Logger m_log;
    std::set<std::uint32_t> m_indices;
};

// The user, addresses and watches flag outlive a restart; epoch, ctx, peers and due belong to one
// run and are replaced by start() and crashOrStop().
struct SimNode {
    std::string user;
    std::string peer;        // the other node's user
    Endpoint addr;           // where its datagrams come from, as its NAT maps them
    std::string lan;         // a host candidate that the other side cannot reach
    // Drawn from one counter for both nodes, so a number names one run of one node: alice starts
    // as 1, bob as 2, and bob after a restart is 3.
    std::uint64_t epoch = 0; // which run of the node is up; 0 while it is down
    bool watches = false;    // has a peer object for the other node
    std::unique_ptr<SimContext> ctx;
    std::unique_ptr<Peers> peers; // destroyed before ctx
    // The deadline that the path layer reported at the end of the last step; empty when it has
    // none. runUntil uses it to choose the next moment to stop at.
    std::optional<TimePoint> due;
};

enum class Hop { Peer, ToServer, FromServer };

// Both addresses are fixed when the datagram is sent, so one in flight keeps the old address after
// a NAT move. The epoch guards the two server hops against a run that has ended; a peer datagram
// is delivered by address alone, so one from an earlier run of the sender can still arrive.
struct InFlight {
    Hop hop = Hop::Peer;
    std::string node;        // ToServer: the sender; FromServer: the recipient; Peer: the sender
    std::uint64_t epoch = 0; // of that node's run
    Endpoint from, to;
    proto::Bytes bytes;
};

// kwserver's part for the path layer, as server/presence.cpp plays it: a ConnectAck for every
// Connect, watches, an introduction of two online users (the asker as initiator) at most once
// per kIntroRateLimit unless an address of the pair changed since, Intros resent until
// acknowledged, and PeerOffline to whoever watches or was introduced to a user whose session
// ends. A session's address is where its latest message came from.
class SimServer {
public:
    explicit SimServer(World& world) : m_world(world) {}
    void login(const SimNode& node, TimePoint now);
    void logout(const std::string& user);
    void onMessage(const InFlight& m, TimePoint now);
    void tick(TimePoint now);
    std::optional<TimePoint> nextDeadline() const;
    static Endpoint address() { return Endpoint(asio::ip::make_address("198.51.100.1"), 7000); }

private:
    // Exists only while the user is online, one per user. Its watches go with it, so a node that
    // restarts has to send its Connects again before the server knows what it wants.
    struct Session {
        std::uint64_t epoch = 0;
        Endpoint addr;
        std::string lan;
        std::set<std::string> watches;
        // Filled on both sides by introduce(). A Disconnect leaves it alone, so a user who no
        // longer watches the other one is still told when that session ends.
        std::set<std::string> introducedWith;
    };
    // Tied to the recipient's run by its epoch: an Intro meant for a run that has ended is dropped
    // by tick() and not resent to the next run of the same user.
    struct PendingIntro {
        std::string to;
        std::uint64_t epoch = 0;
        std::uint64_t introId = 0;
        proto::Bytes payload;
        TimePoint next{};
        Duration gap{};
        int resends = 0;
    };
    // The address text is kept as it was at the introduction, so that a later change of either
    // address can be seen by comparing.
    struct Introduced {
        TimePoint at{};
        std::string addresses;
    };
    using PairKey = std::pair<std::uint64_t, std::uint64_t>;

    void send(const std::string& user, const proto::Bytes& payload);
    void goOnline(const std::string& user, TimePoint now);
    void goOffline(const std::string& user);
    bool recentlyIntroduced(const Session& a, const Session& b, TimePoint now) const;
    void introduce(const std::string& initiator, const std::string& responder, TimePoint now);
    // Sorted, so that runs 3 and 1 give the key (1, 3) whichever is named first. As the key is
    // made of epochs and not of users, a restart yields a new pair, which no earlier introduction
    // holds back.
    static PairKey pairOf(const Session& a, const Session& b) {
        return std::minmax(a.epoch, b.epoch);
    }
    // Ordered by epoch as well, so the text does not depend on who asks; with the arguments in the
    // caller's order, the same two addresses could compare as changed.
    static std::string addressesOf(const Session& a, const Session& b) {
        const Session& lower = a.epoch < b.epoch ? a : b;
        const Session& upper = a.epoch < b.epoch ? b : a;
        return endpointText(lower.addr) + " " + endpointText(upper.addr);
    }

    World& m_world;
    std::map<std::string, Session> m_sessions; // the online users
    // Entries of ended runs never match again, because their epochs are not given out a second
    // time.
    std::map<PairKey, Introduced> m_introduced;
    std::vector<PendingIntro> m_pending;
};

// A discrete event simulation on one thread. runUntil jumps the clock to the earliest thing that
// is due, and step handles everything due then. Nodes and server send through transmit, which
// decides loss and delay and queues the datagram; deliver later hands it to the receiver, whose
// answers go through transmit again. The nodes' replies and notifications come back through
// onReply and onNotify, where the checks are.
class World {
public:
    World(std::uint64_t seed, bool verbose);
    ~World();
    // The server, the contexts and the nodes' send callbacks refer to this object or its members,
    // so a copy would go on using the original.
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    void run();

    const Stats& stats() const { return m_stats; }
    const std::vector<std::string>& violations() const { return m_violations; }
    std::string eventLog() const;
    // The longest time alice had no path to bob while she had a peer object for him, he was up
    // and the network was not cut: no part of the contract, but what a user sees as a path that
    // does not come back. Reported, not checked.
    Duration longestStall() const { return m_longestStall; }
    std::string longestStallStart() const { return at(m_longestStallAt); }

    // For the context and the server.
    TimePoint now() const { return m_now; }
    // The one source of chance for network, server, nodes and events. Any extra draw, even a
    // conditional one, changes the rest of the run.
    Rng& rng() { return m_rng; }
#if defined(__GNUC__)
    // The format is argument 2 because the implicit this counts as argument 1.
    __attribute__((format(printf, 2, 3)))
#endif
    void
    note(const char* format, ...);
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    void
    violation(const char* format, ...);
    void transmit(InFlight m);
    void onReply(const std::string& node, const std::string& object, unsigned code,
                 const std::string& data, const std::string& param);
    void onNotify(const std::string& node, const std::string& object, const std::string& data);

private:
    // Stays in m_requests after the answer, so that a second reply is recognised as a repeat and
    // can be reported together with the first one's code and time.
    struct Request {
        TimePoint at{};
        TimePoint deadline{};
        int replies = 0;
        unsigned code = 0;
        TimePoint answeredAt{};
    };
    // The five plain times are always set and each event sets its own next one. The two optionals
    // are the second halves of a restart and of a deletion, and are empty while none is pending.
    struct Events {
        TimePoint ping{}, restart{}, move{}, outage{}, readd{};
        std::optional<TimePoint> bobUp, readdBack;
        TimePoint next() const {
            TimePoint t = std::min({ping, restart, move, outage, readd});
            if (bobUp) t = std::min(t, *bobUp);
            if (readdBack) t = std::min(t, *readdBack);
            return t;
        }
    };

    void start(SimNode& node);
    void crashOrStop(SimNode& node, bool clean);
    void runUntil(TimePoint end, bool events);
    void step(bool events);
    void doEvents();
    void watchStall();
    void deliver(const InFlight& m);
    void deliverToNode(SimNode& node, const InFlight& m);
    bool toServer(SimNode& node, const proto::Bytes& payload);
    SimNode* nodeAt(const Endpoint& addr);
    // Any name other than alice's yields bob, so callers must pass one of the two users.
    SimNode& node(const std::string& user) { return user == m_alice.user ? m_alice : m_bob; }
    std::string at(TimePoint t) const;
    void vnote(const char* format, va_list args, std::vector<std::string>& into);

    std::uint64_t m_seed;
    bool m_verbose;
    // Has to be declared before m_cond: members are initialised in the order of declaration, and
    // the conditions are the first draws from this generator.
    Rng m_rng;
    Conditions m_cond;
    // Well after the clock's zero, so that a default TimePoint lies in the past: m_outageUntil
    // starts as one and therefore means that there is no outage yet.
    TimePoint m_t0 = TimePoint{} + 1000s;
    TimePoint m_now = m_t0;
    // Ordered by arrival time, then by a serial number, so begin() is the next to arrive and
    // datagrams due at the same instant arrive in the order in which they were sent. The serial
    // number also keeps the keys distinct.
    std::map<std::pair<TimePoint, std::uint64_t>, InFlight> m_net;
    std::uint64_t m_order = 0;
    TimePoint m_outageUntil{};
    SimServer m_server{*this};
    SimNode m_alice, m_bob;
    std::uint64_t m_epochs = 0;
    // Counts up only, so an address that was given up never becomes someone else's. Moves and
    // restarts are each at least 1s apart, so a run of 180s takes some 360 ports, which stays far
    // below 65535.
    std::uint16_t m_nextPort = 40000;
    // False at first, so bob's first start already takes a fresh port: 40002, after the
    // constructor has given out 40000 and 40001.
    bool m_bobKeepsPort = false;
    Events m_events;
    std::map<std::string, Request> m_requests;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_violations;
    Stats m_stats;
    std::uint64_t m_steps = 0;
    // What alice was last told about her path to bob, not what the network would allow.
    bool m_pathUp = false;
    std::optional<TimePoint> m_stallSince;
    Duration m_longestStall{};
    TimePoint m_longestStallAt{};
    KWLogHook m_previousHook = nullptr;
};

// ---- the context ----------------------------------------------------------------------------

void SimContext::sendTo(const Endpoint& to, proto::ByteView datagram) {
    // The sender's address and epoch are left open here; transmit fills them in from the node's
    // state at this moment.
    InFlight m;
    m.hop = Hop::Peer;
    m.node = m_user;
    // nodeAt compares endpoints with ==, so the target has to be in the same form as the nodes'
    // own addresses.
    m.to = canonical(to);
    // Copied, because the datagram stays queued after this call while the view refers to the
    // caller's memory.
    m.bytes.assign(datagram.begin(), datagram.end());
    m_world.transmit(std::move(m));
}

// Zero is never given out. Uniqueness holds within one run of one node: each run has a new context
// with an empty set, and the other node may hold the same number. Drawing from the world's
// generator keeps the indices the same on a replay.
std::uint32_t SimContext::claimIndex() {
    for (;;) {
        auto index = static_cast<std::uint32_t>(m_world.rng().bits());
        if (index != 0 && m_indices.insert(index).second) return index;
    }
}

void SimContext::reply(const std::string& object, unsigned code, const std::string& data,
                       const std::string& param) {
    m_world.onReply(m_user, object, code, data, param);
}

// Method and peer are dropped, as the checks go by the data alone.
void SimContext::notify(const std::string& object, unsigned, const std::string& data,
                        const std::string&) {
    m_world.onNotify(m_user, object, data);
}

TimePoint SimContext::clockNow() const { return m_world.now(); }

// ---- the server -----------------------------------------------------------------------------

void SimServer::send(const std::string& user, const proto::Bytes& payload) {
    auto it = m_sessions.find(user);
    // For a user who is offline nothing is sent and no random number is drawn.
    if (it == m_sessions.end()) return;
    InFlight m;
    m.hop = Hop::FromServer;
    m.node = user;
    // The run that the message is meant for; if the user has restarted by the time it arrives,
    // deliver drops it.
    m.epoch = it->second.epoch;
    m.from = address();
    m.to = it->second.addr;
    m.bytes = payload;
    m_world.transmit(std::move(m));
}

void SimServer::login(const SimNode& node, TimePoint now) {
    // The session of a run that crashed ends when the node logs in again.
    if (m_sessions.count(node.user)) goOffline(node.user);
    // A new entry in any case, as goOffline has erased an old one. The fields must be filled
    // before goOnline, which reads the epoch and address for the introductions.
    Session& s = m_sessions[node.user];
    s.epoch = node.epoch;
    s.addr = node.addr;
    s.lan = node.lan;
    goOnline(node.user, now);
}

void SimServer::logout(const std::string& user) {
    if (m_sessions.count(user)) goOffline(user);
}

void SimServer::goOnline(const std::string& user, TimePoint now) {
    const Session& s = m_sessions.at(user);
    // Collected first and introduced afterwards, so that introduce() does not change sessions
    // while the loop goes over them. The watcher becomes the initiator, since it is the side that
    // asked.
    std::vector<std::string> watchers;
    for (const auto& [other, o] : m_sessions)
        if (other != user && o.watches.count(user) && !recentlyIntroduced(o, s, now))
            watchers.push_back(other);
    for (const auto& w : watchers) introduce(w, user, now);
}

void SimServer::goOffline(const std::string& user) {
    Session& s = m_sessions.at(user);
    // Those to tell are the users it was introduced to and those who watch it; the set makes sure
    // that someone who is both gets one PeerOffline.
    std::set<std::string> told = s.introducedWith;
    for (auto& [other, o] : m_sessions) {
        if (other == user) continue;
        if (o.watches.count(user)) told.insert(other);
        o.introducedWith.erase(user);
    }
    told.erase(user);
    m_world.note("server: %s's session ends; PeerOffline to %s", user.c_str(),
                 std::to_string(told.size()).c_str());
    for (const auto& t : told) send(t, proto::encode(proto::PeerOffline{user}));
    // Intros to others that name this session stay pending and are resent, as presence.cpp
    // does: a node may be introduced to a peer that has gone.
    std::erase_if(m_pending, [&](const PendingIntro& p) { return p.to == user; });
    m_sessions.erase(user);
}

// All three must hold: the same two runs, within the limit, from unchanged addresses. If alice
// moves from port 40000 to 40003, the address text differs and the pair may be introduced again at
// once.
bool SimServer::recentlyIntroduced(const Session& a, const Session& b, TimePoint now) const {
    auto it = m_introduced.find(pairOf(a, b));
    return it != m_introduced.end() && now - it->second.at < proto::timing::kIntroRateLimit &&
           it->second.addresses == addressesOf(a, b);
}

// Both users must be online, as at() throws otherwise. Each side gets the same id and key but the
// other side's user and addresses, and its own role.
void SimServer::introduce(const std::string& initiator, const std::string& responder,
                          TimePoint now) {
    Session& a = m_sessions.at(initiator);
    Session& b = m_sessions.at(responder);
    // Setting the lowest bit keeps the id from being zero.
    const std::uint64_t id = m_world.rng().bits() | 1;
    proto::Digest key{};
    for (auto& byte : key) byte = static_cast<std::uint8_t>(m_world.rng().bits());
    m_introduced[pairOf(a, b)] = Introduced{now, addressesOf(a, b)};
    a.introducedWith.insert(responder);
    b.introducedWith.insert(initiator);
    m_world.note("server: introduces %s (initiator, at %s) to %s (at %s), id %016llx",
                 initiator.c_str(), endpointText(a.addr).c_str(), responder.c_str(),
                 endpointText(b.addr).c_str(), static_cast<unsigned long long>(id));
    for (auto [to, of, role] : {std::tuple{&initiator, &b, proto::IntroRole::Initiator},
                                std::tuple{&responder, &a, proto::IntroRole::Responder}}) {
        proto::Intro intro;
        intro.introId = id;
        // Compares pointers, not names: to points at one of the two parameters, so this picks the
        // other one.
        intro.user = to == &initiator ? responder : initiator;
        intro.pairKey = key;
        intro.role = role;
        // The address that the server sees comes first, then the LAN one. No node is found at a
        // LAN address, so attempts on it come to nothing.
        intro.endpoints = {endpointText(of->addr), of->lan};
        proto::Bytes payload = proto::encode(intro);
        send(*to, payload);
        // Kept for resending even though it has just been sent, because the first copy may be
        // lost. Each recipient has its own entry and acknowledges only that one.
        m_pending.push_back(PendingIntro{*to, m_sessions.at(*to).epoch, id, payload,
                                         now + proto::timing::kIntroFirstResend,
                                         proto::timing::kIntroFirstResend, 0});
    }
}

void SimServer::onMessage(const InFlight& m, TimePoint now) {
    auto it = m_sessions.find(m.node);
    if (it == m_sessions.end() || it->second.epoch != m.epoch) return; // a run that is gone
    Session& s = it->second;
    // Updated before the message is looked at, so a Connect sent from a new NAT mapping is already
    // judged, and introduced, with the new address.
    s.addr = m.from;
    auto type = proto::messageType(m.bytes);
    if (!type) return;
    switch (*type) {
    case proto::MessageType::Connect: {
        proto::Connect c;
        if (!proto::decode(m.bytes, c)) return;
        // Acknowledged before anything else is decided, so the asker gets its answer also when the
        // peer is offline or the introduction is held back.
        send(m.node, proto::encode(proto::ConnectAck{c.user}));
        if (c.user == m.node) return;
        // Recorded even if no introduction follows now; goOnline uses it to introduce the two when
        // the peer logs in later.
        s.watches.insert(c.user);
        auto peer = m_sessions.find(c.user);
        if (c.introduce && peer != m_sessions.end() && !recentlyIntroduced(s, peer->second, now))
            introduce(m.node, c.user, now);
        return;
    }
    case proto::MessageType::Disconnect: {
        proto::Disconnect d;
        if (!proto::decode(m.bytes, d)) return;
        s.watches.erase(d.user);
        // A peer dropped and asked for again is introduced at once.
        if (auto peer = m_sessions.find(d.user); peer != m_sessions.end())
            m_introduced.erase(pairOf(s, peer->second));
        return;
    }
    case proto::MessageType::IntroAck: {
        proto::IntroAck ack;
        if (!proto::decode(m.bytes, ack)) return;
        // The epoch and id must match as well, so a late acknowledgement of an earlier Intro does
        // not stop the resending of a newer one. A duplicate finds nothing and does no harm.
        std::erase_if(m_pending, [&](const PendingIntro& p) {
            return p.to == m.node && p.epoch == m.epoch && p.introId == ack.introId;
        });
        return;
    }
    default: return; // Keepalive moves the address only; there is no relay to offer
    }
}

void SimServer::tick(TimePoint now) {
    // send() only queues a datagram, so nothing adds to or removes from m_pending during this
    // loop.
    for (auto& p : m_pending) {
        if (now < p.next) continue;
        auto s = m_sessions.find(p.to);
        if (s == m_sessions.end() || s->second.epoch != p.epoch ||
            p.resends >= proto::timing::kIntroResends) {
            // An empty recipient marks the entry as finished; it is removed after the loop, since
            // erasing here would upset the iteration.
            p.to.clear();
            continue;
        }
        send(p.to, p.payload);
        ++p.resends;
        // The gap doubles each time. With a first gap g, the resends go out g, 3g and 7g after the
        // introduction, and so on until the limit; one more gap passes before the entry is
        // dropped.
        p.gap *= 2;
        p.next = now + p.gap;
    }
    std::erase_if(m_pending, [](const PendingIntro& p) { return p.to.empty(); });
}

// Empty when no Intro is waiting. tick() has moved on or dropped whatever was due, so runUntil is
// not given the same deadline twice.
std::optional<TimePoint> SimServer::nextDeadline() const {
    std::optional<TimePoint> t;
    for (const auto& p : m_pending)
        if (!t || p.next < *t) t = p.next;
    return t;
}

// ---- the world ------------------------------------------------------------------------------

World* g_logged = nullptr; // the verbose run whose event log takes the path layer's lines

// The hook's signature has no room for a context, hence the global pointer. The text goes in as an
// argument and not as the format, so percent signs in a log line are not interpreted.
void captureLog(unsigned, const char* text) {
    if (g_logged) g_logged->note("%s", text);
}

// The multiplier is odd, so different seeds stay different modulo 2^64, while neighbouring seeds
// end up far apart. Seed 0 works too and gives the generator 1.
World::World(std::uint64_t seed, bool verbose)
    : m_seed(seed), m_verbose(verbose), m_rng(seed * 0x9E3779B97F4A7C15ull + 1),
      m_cond(draw(m_rng)) {
    m_alice.user = "alice";
    m_alice.peer = "bob";
    m_alice.addr = Endpoint(asio::ip::make_address("203.0.113.1"), m_nextPort++);
    m_alice.lan = "10.1.0.1:4000";
    m_alice.watches = true;
    m_bob.user = "bob";
    m_bob.peer = "alice";
    m_bob.addr = Endpoint(asio::ip::make_address("203.0.113.2"), m_nextPort++);
    m_bob.lan = "10.2.0.2:4000";
    m_bob.watches = m_cond.bobWatches;
    if (m_verbose) {
        m_previousHook = logHook();
        // There is one such pointer and one hook for the process, so only one verbose world may
        // exist at a time.
        g_logged = this;
        setLogHook(captureLog);
    }
}

World::~World() {
    // The nodes go while the hook is still in place and the world's members are still alive, so
    // lines logged during their destruction reach the event log. Peers goes before the context
    // that it refers to.
    for (SimNode* n : {&m_alice, &m_bob}) {
        n->peers.reset();
        n->ctx.reset();
    }
    if (m_verbose) {
        setLogHook(m_previousHook);
        g_logged = nullptr;
    }
}

// Seconds since the start of the run, to the microsecond: m_t0 + 1500ms gives "1.500000".
std::string World::at(TimePoint t) const {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", std::chrono::duration<double>(t - m_t0).count());
    return text;
}

void World::vnote(const char* format, va_list args, std::vector<std::string>& into) {
    char text[1200];
    // Longer text is cut off at the buffer's size, still terminated. The call uses up args, so a
    // caller that needs them again has to copy them first.
    std::vsnprintf(text, sizeof text, format, args);
    into.push_back("[" + at(m_now) + "] " + text);
}

void World::note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vnote(format, args, m_lines);
    va_end(args);
}

void World::violation(const char* format, ...) {
    if (m_violations.size() >= kMaxViolations) return;
    va_list args;
    va_start(args, format);
    // vnote is called twice with the same arguments, and a va_list must not be read again after
    // vsnprintf has gone through it.
    va_list copy;
    va_copy(copy, args);
    vnote(format, args, m_violations);
    vnote(format, copy, m_lines); // so the log shows where it happened
    // Put in front of the time stamp, so that these lines stand out in a long log.
    m_lines.back().insert(0, "VIOLATION ");
    va_end(copy);
    va_end(args);
}

std::string World::eventLog() const {
    std::string text;
    for (const auto& line : m_lines) text += "  " + line + "\n";
    return text;
}

const char* packetName(proto::ByteView bytes) {
    auto type = proto::packetType(bytes);
    if (!type) return "junk";
    switch (*type) {
    case proto::PacketType::PeerInit: return "PeerInit";
    case proto::PacketType::PeerResponse: return "PeerResponse";
    case proto::PacketType::Data: return "Data";
    default: return "other";
    }
}

const char* messageName(proto::ByteView bytes) {
    auto type = proto::messageType(bytes);
    if (!type) return "junk";
    switch (*type) {
    case proto::MessageType::Keepalive: return "Keepalive";
    case proto::MessageType::Connect: return "Connect";
    case proto::MessageType::Disconnect: return "Disconnect";
    case proto::MessageType::Intro: return "Intro";
    case proto::MessageType::PeerOffline: return "PeerOffline";
    case proto::MessageType::ConnectAck: return "ConnectAck";
    case proto::MessageType::IntroAck: return "IntroAck";
    default: return "other message";
    }
}

const char* hopName(Hop hop) {
    switch (hop) {
    case Hop::Peer: return "to its peer";
    case Hop::ToServer: return "to the server";
    case Hop::FromServer: return "from the server";
    }
    return "";
}

// Taken by value, because the sender's data are filled in here and each arrival then gets its own
// copy.
void World::transmit(InFlight m) {
    if (m.hop == Hop::Peer) {
        SimNode& from = node(m.node);
        m.epoch = from.epoch;
        m.from = from.addr;
    }
    // Loss is decided at the moment of sending: datagrams already under way when an outage begins
    // still arrive. During an outage the right side is not evaluated, so no random number is drawn
    // for it.
    const bool lost = m_now < m_outageUntil || m_rng.chance(m_cond.loss);
    std::vector<TimePoint> arrivals;
    if (!lost) {
        arrivals.push_back(m_now + m_rng.duration(0ms, m_cond.maxDelay));
        // The second copy has a delay of its own and may arrive before the first. As every
        // datagram's delay is drawn separately, datagrams also overtake each other.
        if (m_rng.chance(m_cond.duplicate))
            arrivals.push_back(m_now + m_rng.duration(0ms, m_cond.maxDelay));
    }
    // Draws nothing from the generator, so a seed runs the same with and without the verbose log.
    if (m_verbose) {
        std::string fate = lost ? "lost" : "arrives " + at(arrivals[0]);
        if (arrivals.size() > 1) fate += " and again " + at(arrivals[1]);
        note("%s %s: %s -> %s, %s bytes, %s", m.node.c_str(), hopName(m.hop),
             m.hop == Hop::Peer ? packetName(m.bytes) : messageName(m.bytes),
             endpointText(m.to).c_str(), std::to_string(m.bytes.size()).c_str(), fate.c_str());
    }
    for (TimePoint when : arrivals) m_net.emplace(std::pair{when, m_order++}, m);
}

// False means that the node is down. True means only that the message was sent; it can still be
// lost on the way.
bool World::toServer(SimNode& n, const proto::Bytes& payload) {
    if (n.epoch == 0) return false;
    InFlight m;
    m.hop = Hop::ToServer;
    m.node = n.user;
    m.epoch = n.epoch;
    m.from = n.addr;
    m.to = SimServer::address();
    m.bytes = payload;
    transmit(std::move(m));
    return true;
}

SimNode* World::nodeAt(const Endpoint& addr) {
    for (SimNode* n : {&m_alice, &m_bob})
        if (n->epoch != 0 && n->peers && n->addr == addr) return n;
    return nullptr;
}

void World::start(SimNode& n) {
    // Set before the login and addObject: the server copies it into the session, and toServer
    // refuses to send while it is 0.
    n.epoch = ++m_epochs;
    n.ctx = std::make_unique<SimContext>(*this, n.user);
    if (m_verbose) {
        n.ctx->logger().setName(n.user);
        n.ctx->logger().setMask(0xF);
    }
    // Capturing n by reference holds because the nodes are members of the world and do not move.
    n.peers = std::make_unique<Peers>(*n.ctx, [this, &n](const proto::Bytes& p, TimePoint) {
        return toServer(n, p);
    });
    n.due.reset();
    note("%s starts at %s", n.user.c_str(), endpointText(n.addr).c_str());
    // A direct call, not a message over the lossy network, so the session is certain to exist when
    // the node's first messages arrive.
    m_server.login(n, m_now);
    if (n.watches) n.peers->addObject(n.peer, m_now);
}

// After a clean stop the server ends the session at once. After a crash it knows nothing and keeps
// the session, with its watches and address, until the node's next login.
void World::crashOrStop(SimNode& n, bool clean) {
    note("%s %s", n.user.c_str(), clean ? "stops (Bye, Logout)" : "crashes");
    if (clean) {
        // Comes before the epoch is cleared, so that whatever the path layer sends while stopping
        // still leaves with a valid sender.
        n.peers->stop();
        m_server.logout(n.user);
    }
    n.peers.reset();
    n.ctx.reset();
    n.epoch = 0;
    n.due.reset();
}

// The caller has checked that n.peers exists. Bytes whose type cannot be read, and types with no
// case here, are dropped silently.
void World::deliverToNode(SimNode& n, const InFlight& m) {
    Peers& peers = *n.peers;
    if (m.hop == Hop::Peer) {
        // As Node::onDatagram routes them.
        auto type = proto::packetType(m.bytes);
        if (!type) return;
        auto index = proto::receiverIndex(m.bytes);
        switch (*type) {
        case proto::PacketType::PeerInit: peers.onPeerInit(m.bytes, m.from, m_now); return;
        case proto::PacketType::PeerResponse:
            if (index) peers.onPeerResponse(*index, m.bytes, m.from, m_now);
            return;
        case proto::PacketType::Data:
            if (index && peers.ownsIndex(*index)) peers.onData(*index, m.bytes, m.from, m_now);
            return;
        default: return;
        }
    }
    // From the server, as ServerLink passes it on.
    auto type = proto::messageType(m.bytes);
    if (!type) return;
    switch (*type) {
    case proto::MessageType::Intro: {
        proto::Intro intro;
        if (proto::decode(m.bytes, intro)) peers.onIntro(intro, m_now);
        return;
    }
    case proto::MessageType::PeerOffline: {
        proto::PeerOffline off;
        if (proto::decode(m.bytes, off)) {
            note("%s: the server says %s is offline", n.user.c_str(), off.user.c_str());
            peers.onPeerOffline(off.user, m_now);
        }
        return;
    }
    case proto::MessageType::ConnectAck:
    case proto::MessageType::PeerCandidates:
    case proto::MessageType::CandidateAck: peers.onServerSignal(*type, m.bytes, m_now); return;
    default: return;
    }
}

// The three hops are checked differently: the server compares the sender's epoch, a message from
// the server needs the same run of its recipient, and a peer datagram needs a node at its target
// address. A server message reaches alice even if her NAT mapping moved after it was sent, as its
// address is not compared.
void World::deliver(const InFlight& m) {
    if (m.hop == Hop::ToServer) {
        m_server.onMessage(m, m_now);
        return;
    }
    if (m.hop == Hop::FromServer) {
        SimNode& n = node(m.node);
        if (n.epoch == m.epoch && n.peers) deliverToNode(n, m);
        return;
    }
    // Nobody at an address that a NAT no longer maps, or while the node is down.
    if (SimNode* n = nodeAt(m.to)) deliverToNode(*n, m);
}

// The heart of the test: each reply is checked on arrival, against the request recorded under its
// Param. Replies that never come can only be found at the end, by run().
void World::onReply(const std::string& node, const std::string& object, unsigned code,
                    const std::string& data, const std::string& param) {
    note("%s: reply %s code %u %s", node.c_str(), param.c_str(), code, data.c_str());
    if (node != m_alice.user || object != m_alice.peer) {
        violation("%s replied for object %s; only alice pings bob", node.c_str(), object.c_str());
        return;
    }
    auto it = m_requests.find(param);
    if (it == m_requests.end()) {
        violation("a reply for %s, which was never asked for", param.c_str());
        return;
    }
    Request& r = it->second;
    // Counted before anything else is stored, so the first reply's code and time survive for the
    // message.
    if (++r.replies > 1) {
        violation("a second reply for %s, code %u; the first was code %u at %s", param.c_str(),
                  code, r.code, at(r.answeredAt).c_str());
        return;
    }
    r.code = code;
    r.answeredAt = m_now;
    // Applies to every code, not only to timeouts. A reply exactly at the deadline is accepted.
    if (m_now > r.deadline + kTimerSlack)
        violation("%s answered (code %u) after its deadline %s", param.c_str(), code,
                  at(r.deadline).c_str());
    switch (code) {
    case kSuccess: {
        ++m_stats.success;
        auto rtt = markup::readValue(data, "RTT");
        if (!rtt) {
            violation("the success reply for %s carries no (RTT): %s", param.c_str(), data.c_str());
            return;
        }
        const double measured = std::chrono::duration<double, std::milli>(m_now - r.at).count();
        // A figure rounded to three decimals is off by at most 0.0005 ms and passes. One that is a
        // whole microsecond wrong does not: 12.346 against a measured 12.345 differs by 0.001.
        if (std::fabs(std::strtod(rtt->c_str(), nullptr) - measured) > 0.0006)
            violation("%s: (RTT){%s}, but the Pong came %.3f ms after the ping", param.c_str(),
                      rtt->c_str(), measured);
        return;
    }
    case kTimeout:
        ++m_stats.timeout;
        // Together with the check above, and with no slack, this pins a timeout to the exact
        // moment of the deadline.
        if (m_now < r.deadline)
            violation("%s timed out before its deadline %s", param.c_str(), at(r.deadline).c_str());
        return;
    case kNetwork: ++m_stats.network; return;
    case kBadObject: ++m_stats.badObject; return;
    default: violation("%s: unexpected code %u", param.c_str(), code); return;
    }
}

void World::onNotify(const std::string& node, const std::string& object, const std::string& data) {
    note("%s: %s %s", node.c_str(), object.c_str(), data.c_str());
    if (node != m_alice.user) return;
    // True only if the data begins with this text; any other notification to alice counts as the
    // path being down. Bob's notifications are logged but do not touch this state.
    m_pathUp = data.rfind("(Action){1}", 0) == 0;
    if (m_pathUp) ++m_stats.pathsUp;
}

// Each block stands alone, so several events can happen at one moment, in this fixed order. A
// block that fires sets its next time, or clears its optional, or the clock would stop here.
void World::doEvents() {
    if (m_events.bobUp && m_now >= *m_events.bobUp) {
        m_events.bobUp.reset();
        if (!m_bobKeepsPort) m_bob.addr.port(m_nextPort++);
        start(m_bob);
    }
    if (m_events.readdBack && m_now >= *m_events.readdBack) {
        m_events.readdBack.reset();
        note("alice adds bob again");
        m_alice.peers->addObject("bob", m_now);
    }
    if (m_now >= m_events.ping) {
        const std::string param = "p" + std::to_string(++m_stats.pings);
        const auto timeout = static_cast<std::uint32_t>(m_rng.number(200, 3000));
        // Recorded before ping() is called, since onReply looks the Param up and the reply may
        // come from within that call.
        m_requests[param] = Request{m_now, m_now + std::chrono::milliseconds(timeout)};
        note("alice pings bob: %s, timeout %u ms", param.c_str(), timeout);
        m_alice.peers->ping("bob", PingRequest{kPingSize, timeout}, param, m_now);
        m_events.ping = m_now + m_rng.duration(1ms, m_cond.pingGap);
    }
    if (m_now >= m_events.restart) {
        // While bob is down the restart is skipped, not queued, and only the next time is drawn.
        if (m_bob.epoch != 0) {
            ++m_stats.restarts;
            crashOrStop(m_bob, m_rng.chance(0.5));
            m_bobKeepsPort = m_rng.chance(0.5);
            m_events.bobUp = m_now + m_rng.duration(0ms, 3s);
        }
        m_events.restart = m_now + m_rng.duration(1s, m_cond.restartGap);
    }
    if (m_now >= m_events.move) {
        ++m_stats.moves;
        // Alice's path layer is not told. What is sent to the old port now finds nobody, and the
        // others learn the new one from where her datagrams come from.
        m_alice.addr.port(m_nextPort++);
        note("alice's NAT maps her to %s now", endpointText(m_alice.addr).c_str());
        m_events.move = m_now + m_rng.duration(1s, m_cond.moveGap);
    }
    if (m_now >= m_events.outage) {
        ++m_stats.outages;
        m_outageUntil = m_now + m_rng.duration(50ms, 12s);
        note("outage: nothing gets through until %s", at(m_outageUntil).c_str());
        // From the end of this outage, so that there is at least 1s of working network in between.
        m_events.outage = m_outageUntil + m_rng.duration(1s, m_cond.outageGap);
    }
    // Pings go on while the object is deleted. If the previous deletion is still waiting to be
    // undone, this one is skipped, so addObject and deleteObject alternate.
    if (m_now >= m_events.readd) {
        if (!m_events.readdBack) {
            ++m_stats.readds;
            note("alice deletes bob");
            m_alice.peers->deleteObject("bob", m_now);
            m_events.readdBack = m_now + m_rng.duration(0ms, 1s);
        }
        m_events.readd = m_now + m_rng.duration(1s, m_cond.readdGap);
    }
}

void World::step(bool events) {
    // Includes datagrams sent during this very loop with no delay. Those sent further down with no
    // delay wait for the next step, which then runs at the same time.
    while (!m_net.empty() && m_net.begin()->first.first <= m_now) {
        // Taken out of the queue before delivery, as the receiver may put new datagrams into it.
        auto entry = m_net.extract(m_net.begin());
        deliver(entry.mapped());
    }
    if (events) doEvents();
    m_server.tick(m_now);
    for (SimNode* n : {&m_alice, &m_bob}) {
        if (!n->peers) continue;
        // Goes by the deadline from the previous step. A datagram delivered just now may have
        // moved it, and onTimer is then called although the path layer no longer needs it.
        const bool due = n->due && *n->due <= m_now;
        if (due) fire(*n->peers, m_now);
        n->due = timerOf(*n->peers, m_now);
        // A timer that stays due after it was served would keep the clock at this instant for
        // good, so it is reported.
        if (due && n->due && *n->due <= m_now) {
            violation("%s's timer, served at %s, is due again at once (%s)", n->user.c_str(),
                      at(m_now).c_str(), at(*n->due).c_str());
            // Only the simulation's copy of the deadline is moved; the path layer keeps its own.
            n->due = m_now + 1ms; // so that the run goes on
        }
    }
    watchStall();
}

// Looks at the state once per step, which is enough because nothing changes between steps. A stall
// ends when the path comes up, or when it is no longer fair to expect one: bob is down, the
// network is cut or the object is deleted.
void World::watchStall() {
    const bool wanted = m_bob.epoch != 0 && m_now >= m_outageUntil && !m_events.readdBack;
    if (wanted && !m_pathUp) {
        if (!m_stallSince) m_stallSince = m_now;
        return;
    }
    if (m_stallSince && m_now - *m_stallSince > m_longestStall) {
        m_longestStall = m_now - *m_stallSince;
        m_longestStallAt = *m_stallSince;
    }
    m_stallSince.reset();
}

// Each round jumps to the nearest of the end, the next datagram, the next event, the server's
// resend and the nodes' timers. With a datagram at 5.012, a timer at 5.1 and a ping at 5.3, the
// clock goes to 5.012. The moment end itself is still stepped through.
void World::runUntil(TimePoint end, bool events) {
    while (m_now < end) {
        TimePoint next = end;
        if (!m_net.empty()) next = std::min(next, m_net.begin()->first.first);
        if (events) next = std::min(next, m_events.next());
        if (auto t = m_server.nextDeadline()) next = std::min(next, *t);
        for (SimNode* n : {&m_alice, &m_bob})
            if (n->peers && n->due) next = std::min(next, *n->due);
        // A deadline that has already passed is served now; the clock never goes back.
        m_now = std::max(m_now, next);
        step(events);
        // Counts over the whole run and not per call. It turns an endless loop at one instant into
        // a reported failure.
        if (++m_steps > 100'000'000) {
            violation("the simulation does not advance (stuck at %s)", at(m_now).c_str());
            return;
        }
    }
}

void World::run() {
    note(
        "seed %llu: loss %.1f %%, delay up to %.3f ms, duplicates %.1f %%, pings up to %.3f s "
        "apart; bob %s",
        static_cast<unsigned long long>(m_seed), m_cond.loss * 100,
        std::chrono::duration<double, std::milli>(m_cond.maxDelay).count(), m_cond.duplicate * 100,
        std::chrono::duration<double>(m_cond.pingGap).count(),
        m_cond.bobWatches ? "asks for alice too" : "only answers");
    start(m_alice);
    // Alice is up first and may ping before bob has ever been there, so the start without a peer
    // is covered too.
    m_events.bobUp = m_now + m_rng.duration(0ms, 2s);
    m_events.ping = m_now + m_rng.duration(0ms, m_cond.pingGap);
    m_events.restart = m_now + m_rng.duration(1s, m_cond.restartGap);
    m_events.move = m_now + m_rng.duration(1s, m_cond.moveGap);
    m_events.outage = m_now + m_rng.duration(1s, m_cond.outageGap);
    m_events.readd = m_now + m_rng.duration(1s, m_cond.readdGap);
    runUntil(m_t0 + kRunTime, true);
    // No new events; every ping still waiting runs into its deadline.
    TimePoint last = m_now;
    for (const auto& [param, r] : m_requests) last = std::max(last, r.deadline);
    // Network, resends and timers go on, but doEvents does not run, so a bob who is down stays
    // down. The extra millisecond makes the loop run even if the last deadline is the present
    // moment.
    runUntil(last + kTimerSlack + 1ms, false);
    for (const auto& [param, r] : m_requests)
        if (r.replies == 0)
            violation("%s (asked at %s, deadline %s) was never answered", param.c_str(),
                      at(r.at).c_str(), at(r.deadline).c_str());
}

// An empty variable counts as unset. Text that does not begin with a number gives 0.
std::optional<std::uint64_t> numberFromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    return std::strtoull(text, nullptr, 10);
}

bool verboseFromEnvironment() {
    const char* text = std::getenv("KW_SIM_VERBOSE");
    return text && *text && std::string(text) != "0";
}

TEST(PeersSim, EveryPingIsAnsweredExactlyOnce) {
    const auto only = numberFromEnvironment("KW_SIM_SEED");
    const std::uint64_t seeds = numberFromEnvironment("KW_SIM_SEEDS").value_or(kSeeds);
    const bool verbose = verboseFromEnvironment();
    Stats total;
    int failed = 0;
    std::uint64_t stalledSeed = 0;
    Duration stalled{};
    std::string stalledAt;
    // With a single seed both bounds are that seed, so the loop runs once and the number of seeds
    // does not matter.
    for (std::uint64_t seed = only.value_or(1); seed <= only.value_or(seeds); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Lives for one round only, so its log hook is gone again before the next world is built.
        World world(seed, verbose || only.has_value());
        world.run();
        total.add(world.stats());
        if (world.longestStall() > stalled) {
            stalled = world.longestStall();
            stalledSeed = seed;
            stalledAt = world.longestStallStart();
        }
        if (world.violations().empty()) {
            if (only) std::printf("%s", world.eventLog().c_str());
            continue;
        }
        std::string list;
        for (const auto& v : world.violations()) list += "  " + v + "\n";
        // Does not end the test, so that further seeds can show whether the failure is a rare one.
        ADD_FAILURE() << "seed " << seed << " (replay: KW_SIM_SEED=" << seed
                      << ", add KW_SIM_VERBOSE=1 for every datagram):\n"
                      << list << "event log:\n"
                      << world.eventLog();
        if (++failed >= 3) break; // enough to go on; the rest would only repeat it
    }
    std::printf(
        "The longest time without a path while one was wanted and possible: %.3f s, "
        "seed %llu, from %s.\n",
        std::chrono::duration<double>(stalled).count(),
        static_cast<unsigned long long>(stalledSeed), stalledAt.c_str());
    // The checks below are about the sum of many runs; one seed alone may well lack a timeout or a
    // restart.
    if (only) return;
    // The runs went where the contract is at stake: paths up and down, every kind of answer.
    EXPECT_GT(total.pathsUp, seeds);
    // Guards against runs in which nearly everything fails and the checks on success replies see
    // little use.
    EXPECT_GT(total.success, total.pings / 4);
    EXPECT_GT(total.timeout, 0u);
    EXPECT_GT(total.network, 0u);
    EXPECT_GT(total.badObject, 0u);
    // More than one restart per seed on average.
    EXPECT_GT(total.restarts, seeds);
    std::printf(
        "%llu seeds: %u pings, %u answered, %u timed out, %u without a path, %u without "
        "an object; %u restarts, %u moves, %u outages, %u objects deleted and added again, "
        "%u paths up\n",
        static_cast<unsigned long long>(seeds), total.pings, total.success, total.timeout,
        total.network, total.badObject, total.restarts, total.moves, total.outages, total.readds,
        total.pathsUp);
}

} // namespace
