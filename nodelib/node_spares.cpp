// The spare sockets of the birthday case (birthday.h): opened for one attempt, each bound to a
// port of its own so that an endpoint-dependent NAT gives each a mapping of its own toward the
// peer. What arrives on one is handled as the main socket's datagrams are; the node answers an
// address from the socket that heard it last, so a session that met on a spare stays on it.
#include "nodelib/node.h"

#include "nodelib/socket_errors.h"

namespace kw::node {

struct Node::Spare {
    explicit Spare(asio::io_context& io) : socket(io) {}
    asio::ip::udp::socket socket;
    std::array<std::uint8_t, 2048> buffer{};
    Endpoint from;
};

unsigned Node::openSpares(unsigned n) {
    if (!m_spares.empty()) return 0;
    for (unsigned i = 0; i < n; ++i) {
        auto spare = std::make_shared<Spare>(m_io);
        asio::error_code ec;
        // IPv4 only: the NATs that map per destination and the peers behind one cone NAT that
        // this is for are IPv4 (IPv6 has no NAT to play against).
        spare->socket.open(asio::ip::udp::v4(), ec);
        if (!ec) spare->socket.bind(Endpoint(asio::ip::address_v4::any(), 0), ec);
        if (!ec) spare->socket.non_blocking(true, ec);
        if (ec) {
            m_log.print(LogLevel::Info,
                        "Only %u of %u spare sockets for the birthday case could be opened: %s.", i,
                        n, ec.message().c_str());
            break;
        }
        enableErrorReports(spare->socket);
        m_spares.push_back(spare);
        receiveSpare(spare);
    }
    return static_cast<unsigned>(m_spares.size());
}

void Node::sendFromSpare(unsigned spare, const Endpoint& to, proto::ByteView datagram) {
    if (spare >= m_spares.size() || !m_spares[spare]->socket.is_open()) return;
    const Endpoint dest = canonical(to);
    if (!dest.address().is_v4()) return;
    asio::error_code ec;
    m_spares[spare]->socket.send_to(asio::buffer(datagram.data(), datagram.size()), dest, 0, ec);
    // An ICMP error on a spare says only that this port met nothing: nothing to act on.
}

Node::Spare* Node::spareFor(const Endpoint& dest) {
    if (m_spareHeard.empty()) return nullptr;
    auto it = m_spareHeard.find(canonical(dest));
    return it == m_spareHeard.end() ? nullptr : it->second;
}

void Node::receiveSpare(const std::shared_ptr<Spare>& spare) {
    spare->socket.async_receive_from(
        asio::buffer(spare->buffer), spare->from,
        [this, spare](const asio::error_code& ec, std::size_t size) {
            if (ec == asio::error::operation_aborted || !spare->socket.is_open()) return;
            if (!ec) {
                const Endpoint from = canonical(spare->from);
                m_spareHeard[from] = spare.get();
                onDatagram(proto::ByteView(spare->buffer.data(), size), from, Clock::now());
            } else if (isUnreachableError(ec)) {
                takeErrorReports(spare->socket); // a probe that met nothing; see sendFromSpare
            }
            armTimer();
            receiveSpare(spare);
        });
}

void Node::closeSpare(Spare& spare) {
    asio::error_code ignored;
    spare.socket.close(ignored);
    std::erase_if(m_spareHeard, [&](const auto& entry) { return entry.second == &spare; });
}

void Node::closeSpares(const std::optional<Endpoint>& keepFor) {
    Spare* keep = keepFor ? spareFor(*keepFor) : nullptr;
    for (auto& spare : m_spares)
        if (spare.get() != keep) closeSpare(*spare);
    std::erase_if(m_spares, [&](const auto& spare) { return spare.get() != keep; });
    // The kept spare answers its peer only.
    if (keep)
        std::erase_if(m_spareHeard, [&](const auto& entry) { return entry.first != *keepFor; });
}

} // namespace kw::node
