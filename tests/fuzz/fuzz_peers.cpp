// The node's peer state (Peers) driven by event sequences on an injected clock, without the
// network: the application's calls, the server's introductions and signals, datagrams from
// fuzzed endpoints over the direct route or through the relay, relay events and time passing.
// Two remote peers live inside the target and run the real handshake and transport, so that
// valid handshakes, sessions, pings and Byes happen as well as garbage.
//
// The input is one byte of setup (server on loopback, relay configured and available,
// PeersOnly, IPv6, P2PTryTime), then events: a byte for the event and its peer, and the bytes
// that event reads.
// Time passes as the node's timer sees it: Peers runs at each deadline it reports.
// Checks after every event and every firing of the timer:
//   - check datagrams (PeerInit, punches) in any one second stay within kProbesPerSecond;
//   - nothing goes to a loopback, link-local, unspecified or multicast address or to port 0,
//     over either route (loopback is allowed when the server is on loopback);
//   - every ping gets exactly one reply: success, kNetwork or kTimeout, kTimeout exactly at
//     its deadline and none left waiting after it; kBadObject only for a user that is not a
//     peer object;
//   - Peers never asks for the clock again at an instant it was just given;
//   - after deleteObject a peer gets at most its Bye and then nothing until it is back;
//   - an index is owned exactly while the context holds it, and none is freed twice;
//   - (Action){1} is only reported for a peer whose handshake completed.
// A broken check traps, so libFuzzer reports the input.
#include "nodelib/log.h"
#include "nodelib/path_limits.h"
#include "nodelib/peers.h"
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/packet.h"
#include "tests/fuzz/fuzz_peers_world.h"
#include "tests/unit/nodelib/fake_context.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace kw;
using namespace kw::node;
using namespace kw::node::fuzz_peers;
using namespace std::chrono_literals;

namespace {

struct PendingPing {
    std::size_t user;
    TimePoint deadline;
};

enum class Op : std::uint8_t {
    AddObject,
    DeleteObject,
    Ping,
    LoggedIn,
    Intro,
    PeerOffline,
    ConnectAck,
    PeerCandidates,
    CandidateAck,
    ServerGarbage,
    RemoteInit,
    RemoteFinish,
    RemoteRespond,
    RemoteSend,
    RemoteEcho,
    Garbage,
    Tick,
    RelayAllocated,
    RelayFailed,
    RelayUnreachable,
    Crowd,
    Count
};

// FUZZ_PEERS_TRACE=1 prints each event and each datagram, to read a crash input.
const bool g_trace = std::getenv("FUZZ_PEERS_TRACE") != nullptr;

class Run {
public:
    explicit Run(std::uint8_t setup) : m_loopback(setup & 1) {
        if (g_trace) {
            static_cast<Logger&>(const_cast<Logger&>(m_ctx.log())).setMask(0xF);
            setLogHook(
                [](unsigned, const char* text) { std::fprintf(stderr, "  log: %s\n", text); });
        }
        PathConfig config;
        config.candidates.serverOnLoopback = m_loopback;
        config.candidates.ipv6 = setup & 2;
        config.peersOnly = setup & 4;
        config.p2pTryTime = (setup & 8) ? 1s : 5s;
        if (setup & 16) {
            config.relay = HostPort{"198.51.100.1", 3478, false};
            const bool available = !(setup & 32);
            config.relayFactory =
                [this, available](NodeContext&, TurnServerConfig,
                                  TurnClient::Callbacks cb) -> std::unique_ptr<RelayPort> {
                if (!available) return nullptr;
                auto r = std::make_unique<FakeRelay>();
                r->callbacks = std::move(cb);
                m_relay = r.get();
                return r;
            };
        }
        m_peersOnly = config.peersOnly;
        m_peers = std::make_unique<Peers>(
            m_ctx, [](const proto::Bytes&, TimePoint) { return true; }, std::move(config));
    }

    void event(Input& in) {
        // One byte names the event and the peer it concerns.
        const std::uint8_t code = in.byte();
        const auto op = static_cast<Op>(code % static_cast<std::uint8_t>(Op::Count));
        const std::size_t u = code / static_cast<std::uint8_t>(Op::Count) % kUsers;
        const std::string user = kUserNames[u];
        if (g_trace) std::fprintf(stderr, "event %d for %s\n", static_cast<int>(op), user.c_str());
        switch (op) {
        case Op::AddObject:
            m_peers->addObject(user, m_now);
            m_isObject[u] = true;
            m_deleted[u] = false;
            break;
        case Op::DeleteObject: deleteObject(u); return;
        case Op::Ping: ping(u, in); break;
        case Op::LoggedIn: m_peers->onLoggedIn(m_now); break;
        case Op::Intro: intro(u, in); break;
        case Op::PeerOffline:
            // Sessions whose handshake completed stay the peer's: PeerOffline makes a path prove
            // itself, and a pending session of a newer introduction may still come up.
            m_peers->onPeerOffline(user, m_now);
            break;
        case Op::ConnectAck:
            signal(proto::MessageType::ConnectAck, proto::encode(proto::ConnectAck{user}));
            break;
        case Op::PeerCandidates: {
            proto::PeerCandidates m{knownIntro(u, in.byte()), user, {}};
            for (std::uint8_t n = in.byte() % 4; n > 0; --n)
                m.endpoints.push_back(listed(u, in.byte()));
            signal(proto::MessageType::PeerCandidates, proto::encode(m));
            break;
        }
        case Op::CandidateAck:
            signal(proto::MessageType::CandidateAck,
                   proto::encode(proto::CandidateAck{knownIntro(u, in.byte()), user}));
            break;
        case Op::ServerGarbage: {
            const auto type = static_cast<proto::MessageType>(in.byte());
            signal(type, in.bytes());
            break;
        }
        case Op::RemoteInit: remoteInit(u, in); break;
        case Op::RemoteFinish: remoteFinish(u); break;
        case Op::RemoteRespond: remoteRespond(u, in); break;
        case Op::RemoteSend: remoteSend(u, in); break;
        case Op::RemoteEcho: remoteEcho(u, in.byte()); break;
        case Op::Garbage: garbage(u, in); break;
        case Op::Tick: {
            static constexpr Duration kSteps[] = {1ms, 20ms, 100ms, 250ms, 500ms, 1s, 3s, 10s};
            const std::uint8_t b = in.byte();
            advance(m_now + kSteps[b % 8] * (1 + b / 8 % 4));
            break;
        }
        case Op::RelayAllocated:
            if (m_relay && m_relay->callbacks.allocated) {
                const Endpoint relayed(asio::ip::make_address("198.51.100.1"),
                                       static_cast<std::uint16_t>(50000 + in.byte() % 4));
                m_relay->relayed = relayed;
                m_relay->callbacks.allocated(relayed, userEndpoint(0, 0));
            }
            break;
        case Op::RelayFailed:
            if (m_relay && m_relay->callbacks.failed) {
                m_relay->relayed.reset();
                m_relay->callbacks.failed("the relay 198.51.100.1:3478 refused the allocation");
            }
            break;
        case Op::RelayUnreachable: m_peers->onRelayUnreachable(); break;
        case Op::Crowd: crowd(u, in.byte()); break;
        case Op::Count: break;
        }
        check();
    }

private:
    // Each user's introductions have ids of their own, as the server's are unique.
    std::uint64_t introId(std::size_t u, std::uint8_t b) const { return 1 + 64 * u + b % 48; }
    // Mostly one of the user's recent introductions, so that answers to them are likely.
    std::uint64_t knownIntro(std::size_t u, std::uint8_t b) const {
        const auto& ids = m_introIds[u];
        if (b >= 0xC0 || ids.empty()) return introId(u, b);
        return ids[ids.size() - 1 - b % ids.size()];
    }
    // An endpoint as the server lists it, remembered so that datagrams come from it later.
    std::string listed(std::size_t u, std::uint8_t b) {
        std::string text = endpointTextFor(u, b);
        if (auto ep = parseEndpoint(text)) {
            m_known[u].push_back(*ep);
            if (m_known[u].size() > 8) m_known[u].pop_front();
        }
        return text;
    }

    // Time passes up to to as the node's one timer sees it: onTimer at each deadline that Peers
    // reports, in order, then at to, where another engine's deadline may fire the timer. Each
    // firing is checked at its own instant.
    void advance(TimePoint to) {
        for (;;) {
            const std::optional<TimePoint> due = m_peers->nextDeadline();
            if (!due || *due > to) break;
            fire(std::max(*due, m_now));
            check();
        }
        if (m_now != to) fire(to);
    }
    void fire(TimePoint at) {
        m_now = at;
        m_peers->onTimer(at);
        // Asking again for the instant just given would spin the node's thread.
        if (const auto again = m_peers->nextDeadline(); again && *again <= at) __builtin_trap();
        m_justTicked = true;
    }

    void signal(proto::MessageType type, const proto::Bytes& payload) {
        m_peers->onServerSignal(type, payload, m_now);
    }

    void deleteObject(std::size_t u) {
        collect();
        const bool wasObject = m_isObject[u];
        m_peers->deleteObject(kUserNames[u], m_now);
        m_isObject[u] = false;
        // At most the Bye, sealed on the session the node had.
        std::size_t toPeer = 0;
        auto bye = [&](const test::Sent& s) {
            if (userOfPort(s.to.port()) != u) return;
            ++toPeer;
            auto index = proto::receiverIndex(s.datagram);
            if (proto::packetType(s.datagram) != proto::PacketType::Data || !index)
                __builtin_trap();
            for (auto& rs : m_remote[u].sessions) {
                proto::Bytes payload;
                if (rs.ours == *index && rs.transport->open(s.datagram, payload) &&
                    !proto::decodeEmpty(payload, proto::MessageType::Bye))
                    __builtin_trap();
            }
        };
        for (const auto& s : m_ctx.sent) bye(s);
        if (m_relay)
            for (const auto& s : m_relay->sent) bye(s);
        if (toPeer > 1) __builtin_trap();
        collect();
        if (!wasObject) return check(); // nothing to delete: the call does nothing
        m_deleted[u] = true;
        m_handshakeDone[u] = false;
        m_remote[u] = Remote{};
        check();
    }

    void ping(std::size_t u, Input& in) {
        const std::string param = "p" + std::to_string(++m_pingCount);
        PingRequest request{static_cast<std::uint32_t>(in.byte()) * 4,
                            static_cast<std::uint32_t>(in.byte()) * 40};
        const std::size_t before = m_ctx.reports.size();
        m_peers->ping(kUserNames[u], request, param, m_now);
        if (!m_isObject[u]) {
            // Answered at once for a user that is no peer object.
            if (m_ctx.reports.size() != before + 1 || m_ctx.reports.back().code != 5)
                __builtin_trap();
            m_ctx.reports.pop_back();
            return;
        }
        m_pings[param] = PendingPing{u, m_now + std::chrono::milliseconds(request.timeoutMs)};
    }

    void intro(std::size_t u, Input& in) {
        proto::Intro i;
        const std::uint8_t flags = in.byte();
        i.introId = introId(u, in.byte());
        i.user = kUserNames[u];
        i.pairKey = pairKey(in.byte());
        i.role = (flags & 1) ? proto::IntroRole::Responder : proto::IntroRole::Initiator;
        for (std::uint8_t n = 1 + in.byte() % 8; n > 0; --n)
            i.endpoints.push_back(listed(u, in.byte()));
        if (flags & 2) {
            i.turnUser = "1700000000:alice";
            i.turnPass = "relay-pass";
        }
        m_introKeys[i.introId] = {u, i.pairKey};
        std::erase(m_introIds[u], i.introId);
        m_introIds[u].push_back(i.introId);
        if (m_introIds[u].size() > 8) m_introIds[u].pop_front();
        if (i.role == proto::IntroRole::Responder && !m_peersOnly) m_deleted[u] = false;
        m_peers->onIntro(i, m_now);
    }

    // Four introductions at once, each with eight endpoints that may be probed: enough
    // checks together to meet the budget per second.
    void crowd(std::size_t u, std::uint8_t b) {
        for (std::uint8_t k = 0; k < 4; ++k) {
            proto::Intro i;
            i.introId = introId(u, static_cast<std::uint8_t>(b + k));
            i.user = kUserNames[u];
            i.pairKey = pairKey(b);
            i.role = proto::IntroRole::Responder;
            for (std::uint8_t j = 0; j < 8; ++j)
                i.endpoints.push_back(endpointText(
                    userEndpoint(u, static_cast<std::uint8_t>(j % 4 + kAddressCount * (j / 4)))));
            m_introKeys[i.introId] = {u, i.pairKey};
            if (!m_peersOnly) m_deleted[u] = false;
            m_peers->onIntro(i, m_now);
        }
    }

    // The datagram reaches the node as its socket or its relay would hand it over.
    void deliver(const proto::Bytes& datagram, const Endpoint& from, Route route) {
        if (route == Route::Relay) {
            if (m_relay && m_relay->callbacks.received)
                m_relay->callbacks.received(from, datagram, m_now);
            return;
        }
        auto type = proto::packetType(datagram);
        auto index = proto::receiverIndex(datagram);
        if (!type) return;
        if (*type == proto::PacketType::Data && index && m_peers->ownsIndex(*index))
            m_peers->onData(*index, datagram, from, m_now);
        else if (*type == proto::PacketType::PeerInit)
            m_peers->onPeerInit(datagram, from, m_now);
        else if (*type == proto::PacketType::PeerResponse && index)
            m_peers->onPeerResponse(*index, datagram, from, m_now);
    }

    // A source: a stranger, one of the user's listed endpoints, or any of its pool.
    Endpoint from(std::size_t u, std::uint8_t b) const {
        const auto& known = m_known[u];
        if (b % 8 == 0) return Endpoint(asio::ip::make_address("203.0.113.99"), kStrangerPort);
        if (b % 8 < 4 && !known.empty()) return known[known.size() - 1 - b / 8 % known.size()];
        return userEndpoint(u, b);
    }

    // The remote starts a handshake to the node (the node answers as responder).
    void remoteInit(std::size_t u, Input& in) {
        const std::uint64_t id = knownIntro(u, in.byte());
        const std::uint8_t b = in.byte(), flags = in.byte();
        auto init = std::make_unique<RemoteInit>();
        init->ours = ++m_remoteIndex;
        init->from = from(u, b);
        init->route = (flags & 1) ? Route::Relay : Route::Direct;
        proto::Digest key = wrongKey(b);
        if (auto it = m_introKeys.find(id);
            it != m_introKeys.end() && it->second.first == u && !(flags & 2))
            key = it->second.second;
        m_initOwner[init->ours] = u;
        proto::Bytes hello;
        if (!init->handshake.start(key, id, init->ours, hello)) __builtin_trap();
        deliver(hello, init->from, init->route);
        m_remote[u].inits.push_back(std::move(init));
        if (m_remote[u].inits.size() > 4) m_remote[u].inits.erase(m_remote[u].inits.begin());
        if (!(flags & 4)) remoteFinish(u); // the answer is mostly taken at once
    }

    // The remote initiator takes the node's PeerResponse and starts its session.
    void remoteFinish(std::size_t u) {
        collect();
        Remote& r = m_remote[u];
        // The newest handshake first.
        for (auto it = r.inits.end(); it != r.inits.begin();) {
            --it;
            auto found = r.responses.find((*it)->ours);
            if (found == r.responses.end()) continue;
            auto keys = (*it)->handshake.finish(found->second);
            if (!keys) continue;
            addSession(u, (*it)->ours, *keys, (*it)->from, (*it)->route);
            // The responder takes the session as up on its first authenticated packet.
            RemoteSession& s = r.sessions.back();
            sendOn(s, proto::encodeEmpty(proto::MessageType::PeerKeepalive));
            r.inits.erase(it);
            return;
        }
    }

    // The remote answers the node's latest PeerInit (the node is the initiator).
    void remoteRespond(std::size_t u, Input& in) {
        collect();
        Remote& r = m_remote[u];
        const std::uint8_t b = in.byte(), flags = in.byte();
        if (!r.lastPeerInit) return;
        auto info = proto::parsePeerInit(*r.lastPeerInit);
        if (!info) __builtin_trap(); // the node sent a PeerInit that does not parse
        proto::Digest key = wrongKey(b);
        if (auto it = m_introKeys.find(info->introId);
            it != m_introKeys.end() && it->second.first == u && !(flags & 2))
            key = it->second.second;
        const std::uint32_t ours = ++m_remoteIndex;
        proto::Bytes response;
        auto keys = proto::respondPeerInit(key, *r.lastPeerInit, ours, response);
        if (!keys) return;
        const Endpoint source = from(u, b);
        const Route route = (flags & 1) ? Route::Relay : Route::Direct;
        addSession(u, ours, *keys, source, route);
        deliver(response, source, route);
    }

    void addSession(std::size_t u, std::uint32_t ours, const proto::HandshakeResult& keys,
                    const Endpoint& source, Route route) {
        RemoteSession s;
        s.ours = ours;
        s.theirs = keys.remoteIndex;
        s.transport = std::make_unique<proto::Transport>(keys.sendKey, keys.recvKey,
                                                         keys.remoteIndex);
        s.from = source;
        s.route = route;
        m_remote[u].sessions.push_back(std::move(s));
        if (m_remote[u].sessions.size() > 6)
            m_remote[u].sessions.erase(m_remote[u].sessions.begin());
        m_handshakeDone[u] = true;
    }

    void sendOn(RemoteSession& s, const proto::Bytes& payload) {
        proto::Bytes datagram;
        if (!s.transport->seal(payload, datagram)) return;
        deliver(datagram, s.from, s.route);
    }

    // The remote sends on one of its sessions, maybe from a new source (a moved mapping).
    void remoteSend(std::size_t u, Input& in) {
        Remote& r = m_remote[u];
        const std::uint8_t pick = in.byte(), kind = in.byte(), b = in.byte();
        if (r.sessions.empty()) return;
        RemoteSession& s = r.sessions[pick % r.sessions.size()];
        if (b & 1) {
            s.from = from(u, b >> 1);
            s.route = (b & 2) ? Route::Relay : Route::Direct;
        }
        switch (kind % 6) {
        case 0: sendOn(s, proto::encode(proto::Ping{kind, 0})); break;
        case 1: sendOn(s, proto::encode(proto::Pong{kind / 6u, 0})); break;
        case 2: sendOn(s, proto::encodeEmpty(proto::MessageType::PeerKeepalive)); break;
        case 3: sendOn(s, proto::encodeEmpty(proto::MessageType::Bye)); break;
        case 4: sendOn(s, in.bytes(64)); break;
        default: {
            // A replayed or reordered datagram: the same bytes twice.
            proto::Bytes datagram;
            if (!s.transport->seal(proto::encodeEmpty(proto::MessageType::PeerKeepalive), datagram))
                return;
            deliver(datagram, s.from, s.route);
            deliver(datagram, s.from, s.route);
        }
        }
    }

    // The remote reads what the node sent it and answers Pings (or loses them all).
    void remoteEcho(std::size_t u, std::uint8_t b) {
        collect();
        Remote& r = m_remote[u];
        std::deque<proto::Bytes> inbox;
        inbox.swap(r.inbox);
        if (b & 1) return;
        for (const auto& d : inbox) {
            auto index = proto::receiverIndex(d);
            for (auto& s : r.sessions) {
                proto::Bytes payload;
                if (!index || s.ours != *index || !s.transport->open(d, payload)) continue;
                proto::Ping p;
                if (proto::decode(payload, p)) sendOn(s, proto::encode(proto::Pong{p.seq, 0}));
                break;
            }
        }
    }

    void garbage(std::size_t u, Input& in) {
        const std::uint8_t b = in.byte(), kind = in.byte();
        proto::Bytes d = in.bytes(200);
        if (d.empty()) d.push_back(0);
        static constexpr proto::PacketType kTypes[] = {proto::PacketType::PeerInit,
                                                       proto::PacketType::PeerResponse,
                                                       proto::PacketType::Data,
                                                       proto::PacketType::ServerResponse};
        d[0] = static_cast<std::uint8_t>(kTypes[kind % 4]);
        // Aim at an index the node holds, now and then.
        if ((kind & 4) && d.size() >= 12 && !m_ctx.held.empty()) {
            const std::uint32_t index = *m_ctx.held.begin();
            const std::size_t at = d[0] == static_cast<std::uint8_t>(proto::PacketType::Data) ? 4
                                                                                              : 8;
            for (std::size_t i = 0; i < 4; ++i)
                d[at + i] = static_cast<std::uint8_t>(index >> (8 * (3 - i)));
        }
        deliver(d, from(u, b), (b & 0x40) ? Route::Relay : Route::Direct);
    }

    // Moves what the node sent into the remotes' inboxes, checking every datagram.
    void collect() {
        auto take = [&](std::vector<test::Sent>& sent) {
            for (const auto& s : sent) inspect(s);
            sent.clear();
        };
        take(m_ctx.sent);
        if (m_relay) take(m_relay->sent);
    }

    void inspect(const test::Sent& s) {
        if (g_trace)
            std::fprintf(stderr, "  sent type %d to %s\n", s.datagram.empty() ? -1 : s.datagram[0],
                         endpointText(s.to).c_str());
        if (mustNotReach(s.to, m_loopback)) __builtin_trap();
        auto type = proto::packetType(s.datagram);
        if (!type) __builtin_trap();
        auto index = proto::receiverIndex(s.datagram);
        // A PeerResponse belongs to the initiator it answers, wherever that sent from; the
        // rest to the peer whose port it goes to.
        std::optional<std::size_t> u = userOfPort(s.to.port());
        if (*type == proto::PacketType::PeerResponse) {
            auto owner = index ? m_initOwner.find(*index) : m_initOwner.end();
            u = owner == m_initOwner.end() ? std::nullopt : std::optional(owner->second);
        }
        if (u && m_deleted[*u]) __builtin_trap(); // a deleted peer hears nothing more
        const bool isCheck = *type == proto::PacketType::PeerInit ||
                             (*type == proto::PacketType::Data && index == 0u);
        if (isCheck) {
            if (m_checks.empty() || m_checks.back().first != m_now)
                m_checks.emplace_back(m_now, 0u);
            ++m_checks.back().second;
        }
        if (!u) return;
        Remote& r = m_remote[*u];
        if (*type == proto::PacketType::PeerInit) r.lastPeerInit = s.datagram;
        if (*type == proto::PacketType::PeerResponse && index) r.responses[*index] = s.datagram;
        if (*type == proto::PacketType::Data && index != 0u) {
            r.inbox.push_back(s.datagram);
            if (r.inbox.size() > 64) r.inbox.pop_front();
        }
    }

    void check() {
        collect();
        // Consent: check datagrams in any one second.
        while (!m_checks.empty() && m_now - m_checks.front().first >= 1s) m_checks.pop_front();
        unsigned inSecond = 0;
        for (const auto& [at, n] : m_checks) inSecond += n;
        if (inSecond > path::kProbesPerSecond) __builtin_trap();

        // An index is owned exactly while the context holds it for the node.
        for (std::uint32_t i = 100; i < m_ctx.next; ++i)
            if (m_peers->ownsIndex(i) != (m_ctx.held.count(i) != 0)) __builtin_trap();

        for (const auto& r : m_ctx.reports) {
            if (!r.isReply) {
                std::size_t u = r.object == kUserNames[0] ? 0 : r.object == kUserNames[1] ? 1 : 2;
                if (u == kUsers) __builtin_trap();
                if (r.data.rfind("(Action){1}", 0) == 0 && !m_handshakeDone[u]) __builtin_trap();
                continue;
            }
            auto it = m_pings.find(r.extra);
            if (it == m_pings.end()) __builtin_trap(); // a second reply, or one never asked for
            if (r.object != kUserNames[it->second.user]) __builtin_trap();
            if (r.code != 0 && r.code != 11 && r.code != 12) __builtin_trap();
            // The timer fires at each deadline that Peers reports, so a timeout comes exactly
            // at the ping's: later, Peers left the ping's deadline out of nextDeadline.
            if (r.code == 12 && m_now != it->second.deadline) __builtin_trap();
            m_pings.erase(it);
        }
        m_ctx.reports.clear();
        // Every ping is answered by its deadline; the timer's firings are where deadlines are
        // seen.
        if (!m_justTicked) return;
        m_justTicked = false;
        for (const auto& [param, p] : m_pings)
            if (p.deadline <= m_now) __builtin_trap();
    }

    Context m_ctx;
    FakeRelay* m_relay = nullptr;
    std::unique_ptr<Peers> m_peers;
    TimePoint m_now = TimePoint{} + 1000s;
    bool m_justTicked = false;
    bool m_loopback;
    bool m_peersOnly = false;
    std::array<bool, kUsers> m_isObject{};
    std::array<bool, kUsers> m_deleted{};
    std::array<bool, kUsers> m_handshakeDone{};
    std::array<Remote, kUsers> m_remote;
    std::map<std::uint64_t, std::pair<std::size_t, proto::Digest>> m_introKeys;
    std::map<std::string, PendingPing> m_pings;
    std::map<std::uint32_t, std::size_t> m_initOwner;
    std::array<std::deque<std::uint64_t>, kUsers> m_introIds;
    std::array<std::deque<Endpoint>, kUsers> m_known; // remote initiator index -> user
    std::deque<std::pair<TimePoint, unsigned>> m_checks;
    std::uint32_t m_remoteIndex = 60000;
    std::size_t m_pingCount = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    Run run(in.byte());
    for (int events = 0; !in.empty() && events < 256; ++events) run.event(in);
    return 0;
}
