// One node: its I/O thread with an asio::io_context, its UDP socket, the server link and the
// peers, and the queue that carries handler calls to RunEvents. The façade (api.cpp) holds it
// by shared_ptr and outlives a Release until the last RunEvents on it has returned, so a node
// released inside a handler, or by another thread while a handler runs, stays valid until that
// RunEvents has returned; and the I/O thread keeps one reference until its loop has
// returned, so a node released by a log hook on that thread ends there only afterwards.
// node.cpp holds the calls from the application's threads and the node's life; node_socket.cpp
// its socket and the routing of each datagram.
#pragma once

#include "nodelib/event_queue.h"
#include "nodelib/kwDllNode.h"
#include "nodelib/log.h"
#include "nodelib/net.h"
#include "nodelib/port_mapping.h"
#include "nodelib/secret.h"
#include "nodelib/settings.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <functional>
#include <map>
#include <vector>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>

namespace kw::node {

class ServerLink;
class Peers;
class NatProbe;

class Node final : public NodeContext, public std::enable_shared_from_this<Node> {
public:
    Node();
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // The IKWCPPNode operations; every one of them may be called from any thread except
    // start/runEvents/release, which the header restricts.
    unsigned addObject(const char* name, const char* className, const char* group, unsigned flags);
    void deleteObject(const char* name);
    int objectRequest(const char* object, unsigned method, const char* data, const char* param);
    unsigned start(const SettingsTexts& texts, IKWCPPNodeProc* handler, unsigned flags);
    void stop();
    int runEvents(unsigned mode);
    void release();

    // The local UDP port, once started (tests and log lines).
    unsigned short port() const { return m_port.load(); }
    // The protocol that mapped the node's port on its router, None while no mapping holds
    // (kwping --netcheck, tests). Any thread.
    MappingProtocol portMappingProtocol() const { return m_mappingProtocol.load(); }

private:
    enum class Phase { Created, Started, Stopped };

    // NodeContext, on the I/O thread.
    asio::io_context& io() override { return m_io; }
    const Logger& log() const override { return m_log; }
    void sendTo(const Endpoint& to, proto::ByteView datagram) override;
    TimePoint sendStamped(const Endpoint& to, proto::ByteView datagram) override;
    std::uint32_t claimIndex() override;
    void releaseIndex(std::uint32_t index) override;
    void reply(const std::string& object, unsigned code, const std::string& data,
               const std::string& param) override;
    void notify(const std::string& object, unsigned method, const std::string& data,
                const std::string& peer) override;
    bool socketIsIpv6() const override { return m_ipv6; }
    unsigned openSpares(unsigned n) override;
    void sendFromSpare(unsigned spare, const Endpoint& to, proto::ByteView datagram) override;
    void closeSpares(const std::optional<Endpoint>& keepFor) override;

    void deliver(const Event& event);
    // Arms the one timer for the earliest deadline of the server link and the peers; called
    // after everything that may move one (a datagram, a call from the application, the timer).
    void armTimer();
    void onTimer();
    void deadlinesChanged() override;
    void shutdownOnIoThread();
    // The router's port mapping (port_mapping.h), on the I/O thread.
    void startPortMapping(PortMappingConfig config);
    void onMapped(const std::optional<Endpoint>& external, TimePoint now);
    void runDeferredLogin(TimePoint now); // once the mapping is there, or the wait is over

    // The socket (node_socket.cpp), on the I/O thread.
    bool openSocket(std::uint16_t port);
    void receive();
    void onDatagram(proto::ByteView datagram, const Endpoint& from, TimePoint now);
    void onSocketError(const std::error_code& ec);
    void drainErrorReports();
    // An ICMP report for dest goes to the relay when dest is the relay, else to the server link.
    void routeUnreachable(const Endpoint& dest, TimePoint now);
    // The spare sockets of the birthday case (node_spares.cpp), on the I/O thread.
    struct Spare;
    void receiveSpare(const std::shared_ptr<Spare>& spare);
    Spare* spareFor(const Endpoint& dest);
    void closeSpare(Spare& spare);

    Logger m_log;
    EventQueue m_events;

    // Guarded by m_mutex: what the calling threads need to answer at once.
    mutable std::mutex m_mutex;
    Phase m_phase = Phase::Created;
    std::string m_serverName;
    std::set<std::string> m_objects;
    std::atomic<bool> m_everLoggedIn{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_released{false};
    std::atomic<IKWCPPNodeProc*> m_handler{nullptr};
    std::atomic<unsigned short> m_port{0};
    std::atomic<MappingProtocol> m_mappingProtocol{MappingProtocol::None};

    // The I/O thread's world.
    asio::io_context m_io;
    asio::ip::udp::socket m_socket;
    asio::steady_timer m_timer;
    std::optional<TimePoint> m_armed; // when the timer fires next, while it is armed
    TimePoint m_lastErrorDrain{};
    bool m_stopping = false;
    bool m_ipv6 = false;
    bool m_serverOnLoopback = false;
    std::optional<Endpoint> m_lastObserved;
    void
    notifyNetCheck(); // NodeCfg NetCheck=1: the NAT probe's result to the handler // where the server saw this node at the last login
    std::array<std::uint8_t, 2048> m_buffer{};
    Endpoint m_from;
    std::unordered_set<std::uint32_t> m_indices;
    std::vector<std::shared_ptr<Spare>> m_spares;
    std::map<Endpoint, Spare*> m_spareHeard; // the spare that last heard each address
    std::unique_ptr<ServerLink> m_server;
    std::unique_ptr<Peers> m_peers;
    std::unique_ptr<PortMapper> m_portMapper; // null when NodeCfg PortMapping=0
    std::vector<std::string> m_candidates;    // what the login lists, without the mapping
    struct DeferredLogin {
        std::string user;
        std::unique_ptr<SecretString> password;
        std::string param;
    };
    std::optional<DeferredLogin> m_deferredLogin; // the first login, while the router may answer
    std::unique_ptr<NatProbe> m_nat;
    bool m_netCheckPending = false; // NetCheck=1: the NAT is known, the port mapping not yet
    std::thread m_thread;
};

} // namespace kw::node
