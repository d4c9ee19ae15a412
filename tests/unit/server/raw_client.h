// A minimal node written straight on proto, for driving a real kwserver byte by byte: a UDP
// socket on 127.0.0.1, the NX handshake with its cookie round, sealed messages, and the login
// exchange. Every wait has a deadline.
#pragma once

#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/packet.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kw::test {

using namespace std::chrono_literals;
using proto::Bytes;
using proto::ByteView;

class UdpSocket {
public:
    // Bound to this loopback address (127.0.0.1 unless a test plays another host, such as
    // 127.0.0.2) on a system-chosen port.
    explicit UdpSocket(const char* address = "127.0.0.1");
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    void sendTo(int port, ByteView datagram);
    std::optional<Bytes> receive(std::chrono::milliseconds deadline);
    std::string localText() const; // "127.0.0.1:port"

private:
    int m_fd = -1;
};

// The raw form of a ServerInit, for tests that forge one.
Bytes serverInit(std::uint32_t sender, const proto::EcPublic& ephemeral,
                 const proto::Cookie& cookie);

class RawSession {
public:
    RawSession(UdpSocket& socket, int serverPort) : m_socket(socket), m_port(serverPort) {}

    // Both rounds of the handshake; false when any answer is missing or wrong.
    bool handshake();
    std::uint32_t localIndex() const { return m_localIndex; }
    std::uint32_t serverIndex() const { return m_transport ? m_transport->remoteIndex() : 0; }
    const proto::EcPublic& serverStatic() const { return m_serverStatic; }
    const proto::Digest& handshakeHash() const { return m_hash; }
    proto::Transport& transport() { return *m_transport; }

    // Seals and sends; keeps the datagram so a test can replay it.
    void send(const Bytes& payload);
    const Bytes& lastDatagram() const { return m_lastDatagram; }
    // The next Data packet for this session, opened; nullopt at the deadline.
    std::optional<Bytes> receive(std::chrono::milliseconds deadline = 3s);
    // The next message of this type; messages of other types before it are skipped.
    std::optional<Bytes> receiveType(proto::MessageType type,
                                     std::chrono::milliseconds deadline = 3s);

    // Login exchanges. password empty: anonymous. nodeId 0: a login that never resumes.
    // The result is nullopt without an answer.
    struct Login {
        std::optional<proto::LoginResult> result;
        std::optional<proto::LoginRefused> refused; // the reason that came before a refusal
        std::optional<proto::LoginChallenge> challenge;
        bool serverVerified = false; // the server signature checked out
    };
    Login login(const std::string& user, const std::string& password,
                const std::string& object = "kwConnectSvr",
                std::vector<std::string> localEndpoints = {}, std::uint64_t nodeId = 0);
    // The last LoginStart and LoginProof payloads sent, for repeat tests.
    const Bytes& lastLoginStart() const { return m_loginStart; }
    const Bytes& lastLoginProof() const { return m_loginProof; }

private:
    UdpSocket& m_socket;
    int m_port;
    std::uint32_t m_localIndex = 0;
    proto::EcPublic m_serverStatic{};
    proto::Digest m_hash{};
    std::unique_ptr<proto::Transport> m_transport;
    Bytes m_lastDatagram, m_loginStart, m_loginProof;
};

// A session that did the handshake and an anonymous login with code 0, or a failed test.
std::unique_ptr<RawSession> loggedIn(UdpSocket& socket, int port, const std::string& user,
                                     std::vector<std::string> localEndpoints = {},
                                     std::uint64_t nodeId = 0);
// The same through SCRAM with a password, for a user that has an account.
std::unique_ptr<RawSession> loggedInWithPassword(UdpSocket& socket, int port,
                                                 const std::string& user,
                                                 const std::string& password,
                                                 std::uint64_t nodeId = 0);

} // namespace kw::test
