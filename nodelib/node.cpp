// The node as the application sees it: Start, which reads the settings and builds the server
// link and the peers; the calls that post work to the I/O thread; RunEvents and the handler calls
// it delivers; Stop and Release. On the I/O thread: the one timer, armed for the earliest
// deadline of the server link and the peers, and the shutdown.
#include "nodelib/node.h"

#include "nodelib/candidates.h"
#include "nodelib/codes.h"
#include "nodelib/gateway.h"
#include "nodelib/interfaces.h"
#include "nodelib/markup.h"
#include "nodelib/nat_probe.h"
#include "nodelib/redirect_pins.h"
#include "nodelib/peers.h"
#include "nodelib/secret.h"
#include "nodelib/server_link.h"
#include "proto/messages.h"

#include <asio/post.hpp>

namespace kw::node {
namespace {

using namespace std::chrono_literals;

// ICMP reports that no send or receive has surfaced yet are collected at a timer's wake-up at
// most this often; they would otherwise sit on the error queue and eat into the socket's
// receive budget.
constexpr Duration kErrorDrainInterval = 1s;

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// A server on loopback means peers on this host (local tests): see CandidatePolicy.
bool isLoopbackHost(const HostPort& addr) {
    if (addr.host == "localhost") return true;
    asio::error_code ec;
    auto address = asio::ip::make_address(addr.host, ec);
    return !ec && address.is_loopback();
}

} // namespace

Node::Node() : m_socket(m_io), m_timer(m_io) {}

Node::~Node() {
    release();
    m_nat.reset();
    m_peers.reset();
    m_server.reset();
}

// ---- calls from the application's threads -------------------------------------------------

unsigned Node::start(const SettingsTexts& texts, IKWCPPNodeProc* handler, unsigned /*flags*/) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase != Phase::Created) {
            m_log.print(LogLevel::Error,
                        "Start was called on a node that was already started; "
                        "create a new node instead.");
            return 0;
        }
    }
    if (!handler) {
        m_log.print(LogLevel::Error,
                    "Start needs a Handler to deliver replies to; the node "
                    "was not started.");
        return 0;
    }
    auto settings = readSettings(texts, m_log);
    if (!settings) {
        m_log.print(LogLevel::Error, "The node was not started because of the settings above.");
        return 0;
    }
    const auto redirected = redirectFor(settings->server.name, settings->server.addr.text());
    if (!settings->server.keyPin && redirected) {
        settings->server.keyPin = redirected->key;
        m_log.print(LogLevel::Info,
                    "ServerCfg pins no key; this node pins %s, the key that a redirect "
                    "to %s at %s named.",
                    proto::toHex(redirected->key).c_str(), settings->server.name.c_str(),
                    settings->server.addr.text().c_str());
    }
    if (!openSocket(settings->local.port)) return 0;
    m_log.setName("port " + std::to_string(m_port.load()));

    PathConfig paths;
    paths.candidates.ipv6 = m_ipv6;
    paths.candidates.serverOnLoopback = isLoopbackHost(settings->server.addr);
    paths.p2pTryTime = std::chrono::seconds(settings->node.p2pTryTimeSeconds);
    paths.peersOnly = settings->node.peersOnly;
    paths.birthday = settings->node.birthday;
    // The first relay of a Type this node knows (settings.cpp logged the others).
    for (const RelayServer& relay : settings->relays) {
        if (relayTransports(relay.type).empty()) continue;
        paths.relay = relay.addr;
        paths.relayOptions = RelayOptions{relay.type, relay.caFile};
        break;
    }
    paths.relayFactory = turnRelayFactory();
    // The server adds the address it observes; the list leaves room for it.
    std::vector<std::string> candidates = hostCandidates(
        paths.candidates.serverOnLoopback ? std::vector<asio::ip::address>{} : interfaceAddresses(),
        settings->local.candidateIpv4, m_port.load(), paths.candidates, proto::kMaxEndpoints - 1);
    ServerLink::Callbacks callbacks;
    callbacks.loggedIn = [this] {
        m_everLoggedIn.store(true);
        const TimePoint now = Clock::now();
        m_peers->onLoggedIn(now);
        const auto& seen = m_server->observedEndpoint();
        if (seen && m_lastObserved && *seen != *m_lastObserved) m_peers->onOwnAddressChanged(now);
        if (seen) m_lastObserved = seen;
        // The NAT is measured against this login's view of it; a new session hears the result.
        m_nat->start(m_server->serverEndpoint(), m_server->observedEndpoint(),
                     m_serverOnLoopback ? std::vector<asio::ip::address>{} : interfaceAddresses(),
                     m_port.load(), now);
    };
    callbacks.intro = [this](const proto::Intro& intro) { m_peers->onIntro(intro, Clock::now()); };
    callbacks.peerOffline = [this](const std::string& user) {
        m_peers->onPeerOffline(user, Clock::now());
    };
    callbacks.replaced = [this] { m_peers->onReplaced(Clock::now()); };
    callbacks.pathSignal = [this](proto::MessageType type, proto::ByteView payload) {
        m_peers->onServerSignal(type, payload, Clock::now());
    };
    m_candidates = candidates;
    m_serverOnLoopback = paths.candidates.serverOnLoopback;
    NatProbe::Events natEvents;
    const bool netCheck = settings->node.netCheck;
    natEvents.measured = [this, netCheck](const proto::NatBehaviour& nat, TimePoint now) {
        m_server->send(proto::encode(proto::NatReport{nat}), now);
        m_peers->onOwnNat(nat, m_server->observedEndpoint(), now);
        // The port mapping line waits for the router's first answer (at most about 2 s).
        if (netCheck && !m_nat->running()) {
            if (m_portMapper && m_portMapper->unsettled())
                m_netCheckPending = true;
            else
                notifyNetCheck();
        }
    };
    m_nat = std::make_unique<NatProbe>(*this, paths.relay, std::move(natEvents));
    m_server = std::make_unique<ServerLink>(*this, settings->server, candidates, callbacks);
    // The front that redirected here, and its members, are where this node may log in again by
    // itself when its member goes silent.
    if (redirected && settings->server.keyPin == redirected->key)
        if (auto front = proto::parseHostPort(redirected->origin, proto::kConfiguredAddress))
            m_server->learnOrigin(*front, redirected->originKey, redirected->members);
    m_peers = std::make_unique<Peers>(
        *this,
        [this](const proto::Bytes& payload, TimePoint now) { return m_server->send(payload, now); },
        std::move(paths));
    m_handler.store(handler);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_serverName = settings->server.name;
        m_phase = Phase::Started;
    }
    receive();
    // Toward a server on loopback the peers are on this host: no router to ask.
    if (settings->node.portMapping.any() && !m_serverOnLoopback)
        asio::post(m_io, [this, config = settings->node.portMapping] {
            startPortMapping(config);
            armTimer();
        });
    // The I/O thread holds the node until its loop has returned. A log hook may release the
    // node on this very thread; the last reference then ends here, once run() is off the stack.
    std::shared_ptr<Node> self = weak_from_this().lock();
    m_thread = std::thread([this, self]() mutable {
        try {
            m_io.run();
        } catch (const std::exception& e) {
            m_log.print(LogLevel::Error, "The node's I/O thread stopped on an internal error: %s.",
                        e.what());
        } catch (...) {
            m_log.print(LogLevel::Error, "The node's I/O thread stopped on an internal error.");
        }
        self.reset(); // may destroy the node: nothing of it is touched after this line
    });
    m_log.print(LogLevel::Info, "Node started on UDP port %u (%s); server object %s at %s.",
                static_cast<unsigned>(m_port.load()),
                m_ipv6 ? "all IPv4 and IPv6 interfaces" : "all IPv4 interfaces",
                settings->server.name.c_str(), settings->server.addr.text().c_str());
    return 1;
}

unsigned Node::addObject(const char* name, const char* className, const char* /*group*/,
                         unsigned /*flags*/) {
    std::string user = text(name), cls = text(className);
    if (user.empty() || user.size() > proto::kMaxName) {
        m_log.print(LogLevel::Warning, "AddObject needs a name of 1 to 255 bytes.");
        return 0;
    }
    if (cls != "KW_CLASS_Peer") {
        m_log.print(LogLevel::Warning, "AddObject %s: class %s is not served (only KW_CLASS_Peer).",
                    user.c_str(), cls.c_str());
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase != Phase::Started) {
            m_log.print(LogLevel::Warning, "AddObject %s: the node is not running.", user.c_str());
            return 0;
        }
        if (user == m_serverName || !m_objects.insert(user).second) {
            m_log.print(LogLevel::Warning, "AddObject %s: an object of that name exists already.",
                        user.c_str());
            return 0;
        }
    }
    asio::post(m_io, [this, user] {
        m_peers->addObject(user, Clock::now());
        armTimer();
    });
    return 1;
}

void Node::deleteObject(const char* name) {
    std::string user = text(name);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase != Phase::Started || m_objects.erase(user) == 0) return;
    }
    asio::post(m_io, [this, user] {
        m_peers->deleteObject(user, Clock::now());
        armTimer();
    });
}

int Node::objectRequest(const char* object, unsigned method, const char* data, const char* param) {
    std::string obj = text(object), p = text(param);
    std::string_view body = data ? std::string_view(data) : std::string_view();
    bool isServer = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase != Phase::Started) return kBadStatus;
        isServer = obj == m_serverName;
        if (!isServer && m_objects.count(obj) == 0) return kBadObject;
    }
    if (isServer) {
        if (method != kMethodLogin) return kBadMethod;
        if (!markup::parse(body)) return kBadParam;
        auto user = markup::readValue(body, "User");
        if (!user || user->empty() || user->size() > proto::kMaxName) return kBadParam;
        m_log.setName(*user);
        auto password = std::make_unique<SecretString>();
        if (auto pass = markup::readValue(body, "Pass")) {
            password->assign(*pass);
            proto::secureWipe(pass->data(), pass->size());
        }
        asio::post(m_io, [this, u = *user, pw = std::move(password), p]() mutable {
            // The first login waits a moment for the router's answer, so that the mapping is
            // among the candidates of every introduction (see kMappingLoginWait).
            const TimePoint now = Clock::now();
            if (!m_everLoggedIn.load() && m_portMapper && m_portMapper->asking() &&
                now < m_portMapper->startedAt() + portmap::kMappingLoginWait) {
                m_deferredLogin = DeferredLogin{u, std::move(pw), p};
            } else {
                m_server->login(u, std::move(pw), p, now);
            }
            armTimer();
        });
        return 0;
    }
    if (method != kMethodPing) return kBadMethod;
    auto request = parsePingBody(body);
    if (!request) return kBadParam;
    if (!m_everLoggedIn.load()) return kNoLogin;
    asio::post(m_io, [this, obj, req = *request, p] {
        // The thread that asked may have lost its CPU to this one at the post. Where the two
        // share a CPU with the peer, the rest of its call (its return, its handler, its wait
        // for the next event) would run between the ping's send and the echo, inside the RTT;
        // given the CPU back first, it is done by the time the ping leaves.
        std::this_thread::yield();
        m_peers->ping(obj, req, p, Clock::now());
        armTimer();
    });
    return 0;
}

void Node::stop() {
    bool wasStarted = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase == Phase::Stopped) return;
        wasStarted = m_phase == Phase::Started;
        m_phase = Phase::Stopped;
        m_objects.clear();
    }
    m_stopped.store(true);
    m_events.close();
    if (wasStarted) asio::post(m_io, [this] { shutdownOnIoThread(); });
}

void Node::release() {
    if (m_released.exchange(true)) return;
    stop();
    if (m_thread.joinable()) {
        // A log hook could release the node from the I/O thread itself; it cannot join itself,
        // and the thread's own reference keeps the node until its loop has returned.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
}

int Node::runEvents(unsigned mode) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase == Phase::Created) return -1;
    }
    // Mode 2 and up is a limit in milliseconds from this call; 1 waits without one.
    std::optional<std::chrono::steady_clock::time_point> until;
    if (mode >= 2) until = std::chrono::steady_clock::now() + std::chrono::milliseconds(mode);
    int delivered = 0;
    for (;;) {
        if (m_stopped.load() || m_released.load()) break;
        // Checked before each event too: a steady stream of them must not outlast the limit.
        if (until && std::chrono::steady_clock::now() >= *until) break;
        auto event = until ? m_events.popUntil(*until) : m_events.pop(mode != 0);
        if (!event) break;
        deliver(*event);
        ++delivered;
        // The handler may have stopped or released this node; only members are touched from
        // here on, and the caller's reference keeps them alive.
    }
    return delivered;
}

void Node::deliver(const Event& event) {
    IKWCPPNodeProc* handler = m_handler.load();
    if (!handler) return;
    try {
        if (event.kind == Event::Kind::Reply) {
            handler->OnReply(event.object.c_str(), event.code, event.data.c_str(),
                             event.extra.c_str());
        } else {
            handler->OnExtRequest(event.object.c_str(), event.code, event.data.c_str(), 0,
                                  event.extra.c_str());
        }
    } catch (const std::exception& e) {
        m_log.print(LogLevel::Error, "A handler threw an exception (%s); the node goes on.",
                    e.what());
    } catch (...) {
        m_log.print(LogLevel::Error, "A handler threw an exception; the node goes on.");
    }
}

// ---- the I/O thread -----------------------------------------------------------------------

void Node::armTimer() {
    if (m_stopping) return;
    Earliest next;
    next.consider(m_server->nextDeadline());
    next.consider(m_peers->nextDeadline());
    if (m_portMapper) next.consider(m_portMapper->nextDeadline());
    if (m_deferredLogin) next.consider(m_portMapper->startedAt() + portmap::kMappingLoginWait);
    next.consider(m_nat->nextDeadline());
    if (!next.at()) {
        if (m_armed) m_timer.cancel();
        m_armed.reset();
        return;
    }
    // A wake-up at or before the next deadline is armed already: it arms the timer again when it
    // fires, so events that only move deadlines later cost no system call.
    if (m_armed && *m_armed <= *next.at()) return;
    m_armed = *next.at();
    m_timer.expires_at(*m_armed);
    m_timer.async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        m_armed.reset();
        onTimer();
    });
}

void Node::onTimer() {
    TimePoint now = Clock::now();
    if (now - m_lastErrorDrain >= kErrorDrainInterval) {
        m_lastErrorDrain = now;
        drainErrorReports();
    }
    m_server->onTimer(now);
    m_nat->onTimer(now);
    m_peers->onTimer(now);
    if (m_portMapper) m_portMapper->onTimer(now);
    runDeferredLogin(now);
    armTimer();
}

void Node::deadlinesChanged() { armTimer(); }

void Node::shutdownOnIoThread() {
    m_stopping = true;
    if (m_portMapper) m_portMapper->stop(); // its deletes leave before the socket closes
    m_server->stop();
    m_nat->stop();
    m_peers->stop();
    asio::error_code ignored;
    m_timer.cancel();
    closeSpares(std::nullopt);
    m_socket.close(ignored);
    m_io.stop();
    m_log.print(LogLevel::Info, "Node stopped: logged out and every peer path closed.");
}

void Node::startPortMapping(PortMappingConfig config) {
    const auto gateway = defaultGatewayV4();
    // PCP names the client's own address (RFC 6887 section 8.1): the one that the system
    // sends from toward the gateway. A connected UDP socket shows it without sending anything.
    asio::ip::address client = asio::ip::address_v4::any();
    if (gateway) {
        asio::error_code ec;
        asio::ip::udp::socket probe(m_io);
        probe.open(asio::ip::udp::v4(), ec);
        if (!ec) probe.connect(Endpoint(*gateway, portmap::kServerPort), ec);
        if (!ec) client = probe.local_endpoint(ec).address();
    }
    PortMapper::Hooks hooks;
    hooks.send = [this](const Endpoint& to, proto::ByteView datagram) { sendTo(to, datagram); };
    hooks.mapped = [this](const std::optional<Endpoint>& external, TimePoint now) {
        onMapped(external, now);
    };
    hooks.settled = [this](TimePoint) {
        if (!m_netCheckPending) return;
        m_netCheckPending = false;
        notifyNetCheck();
    };
    m_portMapper = std::make_unique<PortMapper>(*this, config, std::move(hooks));
    m_portMapper->start(m_port.load(), gateway, client, Clock::now());
}

void Node::runDeferredLogin(TimePoint now) {
    if (!m_deferredLogin) return;
    if (m_portMapper->asking() && now < m_portMapper->startedAt() + portmap::kMappingLoginWait)
        return;
    DeferredLogin login = std::move(*m_deferredLogin);
    m_deferredLogin.reset();
    m_server->login(login.user, std::move(login.password), login.param, now);
}

void Node::onMapped(const std::optional<Endpoint>& external, TimePoint now) {
    m_mappingProtocol.store(external ? m_portMapper->protocol() : MappingProtocol::None);
    // The next login lists it; introductions meanwhile get it through CandidateOffer.
    m_server->setCandidates(external ? withMapped(m_candidates, *external, proto::kMaxEndpoints - 1)
                                     : m_candidates);
    m_peers->onMapped(external, now);
    runDeferredLogin(now);
}

void Node::notifyNetCheck() {
    const NatObservations& seen = m_nat->observations();
    const auto text = [](const std::optional<Endpoint>& e) {
        return e ? endpointText(*e) : std::string();
    };
    markup::Writer check;
    check.add("Server", text(seen.server))
        .add("ServerSees", text(seen.serverSees))
        .add("Relay", text(seen.relay))
        .add("RelaySees", text(seen.relaySees))
        .add("Other", text(seen.other))
        .add("OtherSees", text(seen.otherSees))
        .add("Mapping", proto::natMappingName(m_nat->behaviour().mapping))
        .add("Filtering", proto::natFilteringName(m_nat->behaviour().filtering));
    if (auto rtt = m_nat->relayRtt()) {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.3f",
                      std::chrono::duration<double, std::milli>(*rtt).count());
        check.add("RelayRTT", ms);
    }
    check.add("IPv6", m_ipv6 ? "1" : "0");
    std::string mapping = "off (NodeCfg PortMapping=0, or the server is on loopback)";
    if (m_portMapper) {
        const MappingProtocol answered = m_mappingProtocol.load();
        if (answered != MappingProtocol::None)
            mapping = mappingProtocolName(answered);
        else
            mapping = m_portMapper->asking() ? "asking the router" : "no router answered";
    }
    check.add("PortMapping", mapping);
    std::string name;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        name = m_serverName;
    }
    notify(name, 0, markup::Writer().addMarkup("NetCheck", check.take()).take(), name);
}

void Node::reply(const std::string& object, unsigned code, const std::string& data,
                 const std::string& param) {
    m_events.push(Event{Event::Kind::Reply, object, code, data, param});
}

void Node::notify(const std::string& object, unsigned method, const std::string& data,
                  const std::string& peer) {
    m_events.push(Event{Event::Kind::ExtRequest, object, method, data, peer});
}

} // namespace kw::node
