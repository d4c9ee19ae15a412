/*
 * Plays a client against a server over real UDP on loopback, with each wait bounded by a deadline.
 * A session only borrows the caller's socket, which must outlive it, and picks its own packets out
 * by a random index. The handshake has to succeed first: it yields the transport that seals and
 * opens later payloads, and the hash that login passes to SCRAM. Login then runs on the session's
 * own send and receive. The last two functions chain both steps and report failures to gtest.
 */
#include "raw_client.h"

#include "proto/scram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kw::test {

UdpSocket::UdpSocket(const char* address) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &local.sin_addr) != 1 ||
        (ntohl(local.sin_addr.s_addr) >> 24) != 127)
        throw std::runtime_error(std::string("not a loopback address: ") + address);
    // sin_port is still zero here, which asks the kernel for a free port; localText reads it back
    // with getsockname.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error(std::string("cannot bind a UDP socket on ") + address);
}

UdpSocket::~UdpSocket() { ::close(m_fd); }

void UdpSocket::sendTo(int port, ByteView datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    // An empty datagram is a valid UDP datagram, and a hostile case of its own.
    ::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
}

std::optional<Bytes> UdpSocket::receive(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // With zero left, poll still looks once, so a deadline of 0 ms can take a datagram that is
        // already queued. A negative rest, which RawSession::receive may pass in, ends at once.
        if (left.count() < 0) return std::nullopt;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        // Larger than any UDP payload over IPv4 (65507 bytes), so recv cannot cut a datagram
        // short. An empty datagram comes back as empty Bytes, not as nullopt.
        Bytes buf(65536);
        const ssize_t n = ::recv(m_fd, buf.data(), buf.size(), 0);
        if (n < 0) continue; // an ICMP error from an earlier send
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
}

std::string UdpSocket::localText() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

Bytes serverInit(std::uint32_t sender, const proto::EcPublic& ephemeral,
                 const proto::Cookie& cookie) {
    // The header takes eight bytes: the type, three zeros and the sender index with its high byte
    // first, so 0x6d61726b goes out as 6d 61 72 6b.
    Bytes out = {static_cast<std::uint8_t>(proto::PacketType::ServerInit),
                 0,
                 0,
                 0,
                 static_cast<std::uint8_t>(sender >> 24),
                 static_cast<std::uint8_t>(sender >> 16),
                 static_cast<std::uint8_t>(sender >> 8),
                 static_cast<std::uint8_t>(sender)};
    out.insert(out.end(), ephemeral.begin(), ephemeral.end());
    out.insert(out.end(), cookie.begin(), cookie.end());
    return out;
}

bool RawSession::handshake() {
    // The index must be drawn before start, which takes it; the cookie reply and later Data
    // packets are matched against the same value.
    proto::randomBytes({reinterpret_cast<std::uint8_t*>(&m_localIndex), sizeof m_localIndex});
    proto::ServerHandshakeInitiator hs;
    Bytes init;
    if (!hs.start(m_localIndex, init)) return false;
    m_socket.sendTo(m_port, init);
    auto response = m_socket.receive(3s);
    if (!response) return false;
    // A server under load asks for the cookie first (docs/protocol.md 8.2).
    if (auto cookie = proto::ServerHandshakeInitiator::parseCookieReply(*response, m_localIndex)) {
        // Only one cookie round is made: whatever answers this second init goes straight to
        // finish.
        if (!hs.withCookie(*cookie, init)) return false;
        m_socket.sendTo(m_port, init);
        response = m_socket.receive(3s);
        if (!response) return false;
    }
    auto result = hs.finish(*response, m_serverStatic);
    // serverIndex() returns 0 while there is no transport, so a peer index of 0 must not pass
    // here.
    if (!result || result->remoteIndex == 0) return false;
    m_hash = result->hash;
    m_transport = std::make_unique<proto::Transport>(result->sendKey, result->recvKey,
                                                     result->remoteIndex);
    return true;
}

// Needs a completed handshake, since m_transport is null until then. ASSERT_TRUE leaves this
// function when sealing fails, so nothing is sent, but the caller runs on.
void RawSession::send(const Bytes& payload) {
    m_lastDatagram.clear();
    ASSERT_TRUE(m_transport->seal(payload, m_lastDatagram));
    m_socket.sendTo(m_port, m_lastDatagram);
}

std::optional<Bytes> RawSession::receive(std::chrono::milliseconds deadline) {
    // The end is fixed once, so unrelated datagrams cannot stretch the wait: if one arrives 1 s
    // into a 3 s deadline, the next wait is 2 s.
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        auto datagram = m_socket.receive(left);
        if (!datagram) return std::nullopt;
        Bytes payload;
        // The header checks come before open, so only Data packets with this session's index reach
        // the transport. Anything else is dropped for good, even if it belongs to another session
        // on the same socket.
        if (proto::packetType(*datagram) == proto::PacketType::Data &&
            proto::receiverIndex(*datagram) == m_localIndex &&
            m_transport->open(*datagram, payload))
            return payload;
    }
}

std::optional<Bytes> RawSession::receiveType(proto::MessageType type,
                                             std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        auto payload = receive(left);
        if (!payload) return std::nullopt;
        // Messages of other types are used up here and cannot be read later, so ask for types in
        // the order they arrive.
        if (proto::messageType(*payload) == type) return payload;
    }
}

// Walks through LoginStart, an optional challenge and proof, an optional refusal, then
// LoginResult. An early return hands back what was gathered so far: a challenge without a result
// means the exchange broke off after the challenge. Each of the up to three waits has its own 3 s,
// so a login may take about 9 s.
RawSession::Login RawSession::login(const std::string& user, const std::string& password,
                                    const std::string& object,
                                    std::vector<std::string> localEndpoints, std::uint64_t nodeId) {
    Login out;
    proto::LoginStart start;
    start.nodeId = nodeId;
    start.object = object;
    start.user = user;
    start.anonymous = password.empty();
    start.localEndpoints = std::move(localEndpoints);
    proto::ScramClient scram(user, proto::scramMakeNonce(), std::string(proto::kScramGs2Header),
                             Bytes(m_hash.begin(), m_hash.end()));
    if (!start.anonymous) start.scramClientFirst = scram.clientFirst();
    m_loginStart = proto::encode(start);
    send(m_loginStart);
    auto answer = receive();
    if (!answer) return out;
    if (proto::messageType(*answer) == proto::MessageType::LoginChallenge) {
        proto::LoginChallenge challenge;
        if (!proto::decode(*answer, challenge)) return out;
        out.challenge = challenge;
        std::string clientFinal;
        // When serverFirst fails, no proof is sent and m_loginProof stays as it was.
        if (!scram.serverFirst(challenge.scramServerFirst, password, clientFinal)) return out;
        m_loginProof = proto::encode(proto::LoginProof{clientFinal});
        send(m_loginProof);
        answer = receive();
        if (!answer) return out;
    }
    // A refusal takes two messages, the reason and then a LoginResult, hence one more receive.
    if (proto::LoginRefused refused; proto::decode(*answer, refused)) {
        out.refused = refused;
        answer = receive();
        if (!answer) return out;
    }
    proto::LoginResult result;
    if (!proto::decode(*answer, result)) return out;
    // An empty server signature leaves the flag false without asking scram at all.
    out.serverVerified = !result.scramServerFinal.empty() &&
                         scram.serverFinal(result.scramServerFinal);
    out.result = result;
    return out;
}

std::unique_ptr<RawSession> loggedIn(UdpSocket& socket, int port, const std::string& user,
                                     std::vector<std::string> localEndpoints,
                                     std::uint64_t nodeId) {
    auto session = std::make_unique<RawSession>(socket, port);
    EXPECT_TRUE(session->handshake());
    auto login = session->login(user, "", "kwConnectSvr", std::move(localEndpoints), nodeId);
    // EXPECT is used because ASSERT works only in functions that return void; the check below
    // keeps an empty result from being dereferenced.
    EXPECT_TRUE(login.result);
    if (login.result) {
        EXPECT_EQ(login.result->code, 0);
    }
    return session;
}

std::unique_ptr<RawSession> loggedInWithPassword(UdpSocket& socket, int port,
                                                 const std::string& user,
                                                 const std::string& password,
                                                 std::uint64_t nodeId) {
    auto session = std::make_unique<RawSession>(socket, port);
    EXPECT_TRUE(session->handshake());
    auto login = session->login(user, password, "kwConnectSvr", {}, nodeId);
    EXPECT_TRUE(login.result);
    if (login.result) {
        EXPECT_EQ(login.result->code, 0);
        // With a password, code 0 alone is not enough: the server's own signature must check out
        // too.
        EXPECT_TRUE(login.serverVerified);
    }
    return session;
}

} // namespace kw::test
