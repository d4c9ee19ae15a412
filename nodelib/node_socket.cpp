// The node's UDP socket on the I/O thread: opening it, sending (stamped when a ping asks),
// receiving, the ICMP errors that the system reports, and the receiver indices by which each
// datagram goes to the server link or to the peers.
#include "nodelib/node.h"

#include "nodelib/nat_probe.h"

#include "nodelib/peers.h"
#include "nodelib/server_link.h"
#include "nodelib/socket_errors.h"
#include "nodelib/udp_stamps.h"
#include "proto/crypto.h"
#include "proto/packet.h"

#include <asio/ip/v6_only.hpp>

#include <algorithm>

namespace kw::node {
namespace {

constexpr int kReceiveBuffer = 1 << 20;

} // namespace

bool Node::openSocket(std::uint16_t port) {
    asio::error_code ec;
    // One dual-stack socket reaches IPv4 and IPv6 servers and peers alike; where the system has
    // no IPv6 (or refuses v6only off) an IPv4 socket does the job.
    m_socket.open(asio::ip::udp::v6(), ec);
    if (!ec) m_socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) m_socket.bind(Endpoint(asio::ip::address_v6::any(), port), ec);
    if (!ec) {
        m_ipv6 = true;
    } else {
        asio::error_code ignored;
        m_socket.close(ignored);
        ec.clear();
        m_socket.open(asio::ip::udp::v4(), ec);
        if (!ec) m_socket.bind(Endpoint(asio::ip::address_v4::any(), port), ec);
        if (ec) {
            m_log.print(LogLevel::Error,
                        "Cannot open UDP port %u: %s. Choose another LocalCfg "
                        "port or 0 for any free port.",
                        static_cast<unsigned>(port), ec.message().c_str());
            m_socket.close(ignored);
            return false;
        }
    }
    m_socket.non_blocking(true, ec);
    // One socket takes the server's messages, the relay's and every peer's; the default buffer
    // holds under a hundred datagrams (each costs a full buffer on loopback), which a burst of
    // answers to the application's own calls can overflow while the thread is busy. The system
    // caps the size (net.core.rmem_max); a smaller grant is no error.
    m_socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ec);
    ec.clear();
    enableErrorReports(m_socket);
    enableReceiveTimestamps(m_socket);
    Endpoint local = m_socket.local_endpoint(ec);
    m_port.store(local.port());
    return true;
}

void Node::sendTo(const Endpoint& to, proto::ByteView datagram) {
    Endpoint dest = canonical(to);
    if (Spare* spare = spareFor(dest)) {
        // The address was heard last on a spare socket: its NAT mapping is the one that the
        // peer reaches, the main socket's toward it is another (birthday.h).
        const auto index = static_cast<unsigned>(
            std::find_if(m_spares.begin(), m_spares.end(),
                         [&](const auto& s) { return s.get() == spare; }) -
            m_spares.begin());
        sendFromSpare(index, dest, datagram);
        return;
    }
    if (m_ipv6 && dest.address().is_v4()) {
        dest = Endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, dest.address().to_v4()),
                        dest.port());
    } else if (!m_ipv6 && dest.address().is_v6()) {
        return;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        asio::error_code ec;
        m_socket.send_to(asio::buffer(datagram.data(), datagram.size()), dest, 0, ec);
        if (!ec) return;
        if (isUnreachableError(ec)) {
            // An ICMP error for an earlier datagram surfaced on this send; it says nothing
            // about this one, so collect it and send again.
            onSocketError(ec);
            continue;
        }
        m_log.print(LogLevel::Debug, "A datagram to %s was not sent: %s.",
                    endpointText(dest).c_str(), ec.message().c_str());
        return;
    }
}

TimePoint Node::sendStamped(const Endpoint& to, proto::ByteView datagram) {
    if (spareFor(to)) {
        // Spares take no transmit stamps: the clock right before the send is the stamp.
        const TimePoint left = clockNow();
        sendTo(to, datagram);
        return left;
    }
    std::vector<Endpoint> reports;
    const TimePoint left = kw::node::sendStamped(
        m_socket, [&] { sendTo(to, datagram); }, reports);
    // Reports for earlier datagrams that the stamp's read took off the error queue.
    for (const Endpoint& dest : reports) m_server->onUnreachable(dest, left);
    return left;
}

void Node::receive() {
    asyncReceiveStamped(
        m_socket, m_buffer, m_from,
        [this](std::size_t size, TimePoint arrived) {
            const Endpoint from = canonical(m_from);
            if (!m_spareHeard.empty()) m_spareHeard.erase(from); // heard here last: answered here
            onDatagram(proto::ByteView(m_buffer.data(), size), from, arrived);
        },
        [this](const asio::error_code& ec) {
            if (ec == asio::error::operation_aborted || !m_socket.is_open()) return;
            if (ec) onSocketError(ec);
            // Whatever the datagrams of this wake-up did to a deadline, the timer follows it.
            armTimer();
            receive();
        });
}

void Node::onSocketError(const std::error_code& ec) {
    if (!isUnreachableError(ec)) {
        m_log.print(LogLevel::Debug, "Socket error: %s.", ec.message().c_str());
        return;
    }
    auto reports = takeErrorReports(m_socket);
    if (reports.empty()) {
        m_server->onUnreachable(std::nullopt, Clock::now());
        return;
    }
    TimePoint now = Clock::now();
    for (const Endpoint& dest : reports) {
        m_log.print(LogLevel::Debug, "The network reports %s unreachable.",
                    endpointText(dest).c_str());
        routeUnreachable(dest, now);
    }
}

void Node::drainErrorReports() {
    TimePoint now = Clock::now();
    for (const Endpoint& dest : takeErrorReports(m_socket)) routeUnreachable(dest, now);
}

void Node::routeUnreachable(const Endpoint& dest, TimePoint now) {
    if (m_portMapper && m_portMapper->isGateway(dest)) {
        m_portMapper->onUnreachable(now);
        runDeferredLogin(now);
        return;
    }
    if (m_peers->isRelayServer(dest)) {
        m_peers->onRelayUnreachable();
    } else {
        m_server->onUnreachable(dest, now);
    }
}

void Node::onDatagram(proto::ByteView datagram, const Endpoint& from, TimePoint now) {
    if (m_portMapper && m_portMapper->isGateway(from)) {
        m_portMapper->onDatagram(datagram, now);
        return;
    }
    // The NAT probe's answers by transaction id first: some come from the relay's other port
    // or address, which nothing else here knows.
    if (m_nat->claims(datagram)) {
        m_nat->onDatagram(datagram, from, now);
        return;
    }
    if (m_peers->isRelayServer(from)) {
        m_peers->onRelayDatagram(datagram, now);
        return;
    }
    auto type = proto::packetType(datagram);
    if (!type) return;
    auto index = proto::receiverIndex(datagram);
    switch (*type) {
    case proto::PacketType::CookieReply: m_server->onCookieReply(datagram, from, now); return;
    case proto::PacketType::ServerResponse:
        if (index && m_server->ownsIndex(*index)) m_server->onServerResponse(datagram, from, now);
        return;
    case proto::PacketType::Data:
        if (!index) return;
        if (m_server->ownsIndex(*index)) {
            m_server->onData(datagram, from, now);
        } else if (m_peers->ownsIndex(*index)) {
            m_peers->onData(*index, datagram, from, now);
        }
        return;
    case proto::PacketType::PeerInit: m_peers->onPeerInit(datagram, from, now); return;
    case proto::PacketType::PeerResponse:
        if (index) m_peers->onPeerResponse(*index, datagram, from, now);
        return;
    case proto::PacketType::SessionUnknown:
        if (index) m_server->onSessionUnknown(*index, from, now);
        return;
    case proto::PacketType::ServerInit: return; // nodes do not answer handshakes meant for a server
    }
}

std::uint32_t Node::claimIndex() {
    for (;;) {
        std::uint32_t index = 0;
        proto::randomBytes({reinterpret_cast<std::uint8_t*>(&index), sizeof index});
        if (index != 0 && m_indices.insert(index).second) return index;
    }
}

void Node::releaseIndex(std::uint32_t index) { m_indices.erase(index); }

} // namespace kw::node
