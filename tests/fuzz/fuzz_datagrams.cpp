// The server's whole receive path, from datagrams on a real loopback socket: a kwserver runs in
// this process on 127.0.0.1 (one thread, an injected clock), and each input is a script of
// steps: raw datagrams from a port that never completes a handshake, handshakes made properly
// from a few other ports (cookie round included), sealed messages with payloads from the input
// on their sessions, and the clock moving on. What the server must keep: it never crashes, and
// a source that has not proved its address never gets more bytes than it sent.
#include "fuzz_input.h"

#include "server/log.h"
#include "server/server.h"

#include "proto/handshake.h"
#include "proto/packet.h"

#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>

using namespace kw;
using asio::ip::udp;

namespace {

std::atomic<long long> g_offsetMs{0};
const server::Clock::time_point g_start = server::Clock::now();

class World {
public:
    World() {
        server::setLogLevel(server::LogLevel::Error);
        server::ServerConfig config;
        config.listen = {"127.0.0.1", 0};
        config.threads = 1;
        config.maxSessions = 64; // the limits are reached within one input
        config.maxSessionsPerSource = 32;
        auto secrets = std::make_unique<server::ServerSecrets>();
        if (!proto::ecGenerate(secrets->staticKey) || !proto::randomBytes(secrets->mockSecret))
            std::abort();
        m_server = std::make_unique<server::Server>(m_io, std::move(config), nullptr,
                                                    std::move(secrets), std::nullopt, [] {
                                                        return g_start + std::chrono::milliseconds(
                                                                             g_offsetMs.load());
                                                    });
        std::string error;
        if (!m_server->start(error)) std::abort();
        m_to = udp::endpoint(asio::ip::make_address("127.0.0.1"), m_server->localPort());
        for (auto& port : m_ports) {
            port.socket = std::make_unique<udp::socket>(m_io, udp::endpoint(m_to.address(), 0));
            port.socket->non_blocking(true);
        }
    }

    void run(fuzz::Input& in) {
        for (auto& port : m_ports) port.transport.reset(); // each input starts its sessions anew
        while (!in.empty()) {
            const std::uint8_t op = in.byte();
            Port& port = m_ports[1 + op % (m_ports.size() - 1)];
            switch ((op >> 4) % 4) {
            case 0: {
                // Up to 2047 bytes: past the largest datagram the server takes.
                std::size_t n = in.byte();
                n |= static_cast<std::size_t>(in.byte() & 0x07) << 8;
                proto::Bytes datagram;
                while (datagram.size() < n && !in.empty()) datagram.push_back(in.byte());
                raw(datagram);
                break;
            }
            case 1: handshake(port); break;
            case 2: sealed(port, in.bytes()); break;
            default: g_offsetMs += 50 * (1 + in.byte()); break;
            }
        }
    }

private:
    struct Port {
        std::unique_ptr<udp::socket> socket;
        std::unique_ptr<proto::Transport> transport;
    };

    // Lets the server take whatever arrived (a loopback send is queued at once), then reads
    // what it answered.
    std::vector<proto::Bytes> exchange(Port& port, proto::ByteView datagram) {
        asio::error_code ec;
        port.socket->send_to(asio::buffer(datagram.data(), datagram.size()), m_to, 0, ec);
        m_io.poll();
        m_io.restart();
        std::vector<proto::Bytes> answers;
        for (;;) {
            std::array<std::uint8_t, 2048> buffer{};
            udp::endpoint from;
            const std::size_t n = port.socket->receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec) break;
            answers.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(n));
        }
        return answers;
    }

    void raw(const proto::Bytes& datagram) {
        std::size_t answered = 0;
        for (const auto& a : exchange(m_ports[0], datagram)) answered += a.size();
        if (answered > datagram.size()) std::abort(); // amplification to an unproven source
    }

    void handshake(Port& port) {
        port.transport.reset();
        proto::ServerHandshakeInitiator hs;
        proto::Bytes init;
        std::uint32_t index = 0;
        proto::randomBytes({reinterpret_cast<std::uint8_t*>(&index), sizeof index});
        if (!hs.start(index, init)) return;
        std::optional<proto::Cookie> cookie;
        for (const auto& a : exchange(port, init))
            if (!cookie) cookie = proto::ServerHandshakeInitiator::parseCookieReply(a, index);
        if (!cookie || !hs.withCookie(*cookie, init)) return;
        for (const auto& a : exchange(port, init)) {
            proto::EcPublic serverStatic{};
            if (proto::packetType(a) != proto::PacketType::ServerResponse) continue;
            if (auto result = hs.finish(a, serverStatic)) {
                port.transport = std::make_unique<proto::Transport>(result->sendKey,
                                                                    result->recvKey,
                                                                    result->remoteIndex);
                return;
            }
        }
    }

    void sealed(Port& port, const proto::Bytes& payload) {
        proto::Bytes datagram;
        if (!port.transport || !port.transport->seal(payload, datagram)) return;
        exchange(port, datagram);
    }

    asio::io_context m_io;
    std::unique_ptr<server::Server> m_server;
    udp::endpoint m_to;
    std::array<Port, 4> m_ports; // [0] only ever sends raw datagrams
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* const world = new World; // one server for the process, as in production
    fuzz::Input in{data, size};
    world->run(in);
    return 0;
}
