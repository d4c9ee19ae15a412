// The node's side of its server session (ServerLink) driven by event sequences: messages on the
// session, clear datagrams, SessionUnknown hints, cookie replies, ICMP errors, time passing,
// logins again and servers that answer with the right or another key. A small server built
// from proto's own pieces seals what the input says, so the messages reach the link's message
// handling as they are; the crypto only wraps them.
//
// The input is one byte of setup (account or anonymous login, key pin, whether the login is
// left to the events), then events: an opcode byte, and for events that carry bytes a length
// byte and that many bytes. Time passes as the node's timer sees it: the link runs at each
// deadline it reports. Checks: the application gets at most one reply per login it asked for,
// nothing is sent after stop(), the password appears in no datagram and no log line, and the
// link never asks for the clock again at an instant it was just given.
//
// Keys and nonces are fresh in every run, so a crash input replays the same events but not the
// same ciphertexts; the link's logic does not depend on their values.
#include "nodelib/log.h"
#include "nodelib/server_link.h"
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/packet.h"
#include "proto/scram.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/unit/nodelib/fake_context.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

using namespace kw;
using namespace kw::node;
using namespace std::chrono_literals;

namespace {

constexpr char kPassword[] = "fuzz-Secret-7781";
const Endpoint kServer(asio::ip::make_address("127.0.0.1"), 7781);
const Endpoint kElsewhere(asio::ip::make_address("127.0.0.2"), 7781);

bool holdsPassword(proto::ByteView bytes) {
    const std::size_t n = std::strlen(kPassword);
    return std::search(bytes.begin(), bytes.end(), kPassword, kPassword + n) != bytes.end();
}

bool g_leakInLog = false;
void logHook(unsigned, const char* text) {
    if (text && std::strstr(text, kPassword)) g_leakInLog = true;
}

// Two static keys, made once: the server's own and another server's.
struct Keys {
    proto::EcKeyPair server, other;
    std::optional<proto::ScramVerifier> verifier;
    Keys() {
        if (!proto::ecGenerate(server) || !proto::ecGenerate(other)) __builtin_trap();
        verifier = proto::scramMakeVerifier(kPassword, proto::Bytes(16, 0x5A), 4096);
        if (!verifier) __builtin_trap();
    }
};
const Keys& keys() {
    static const Keys k;
    return k;
}

// The server's side of the latest session, and the steps of a login it can answer.
class Server {
public:
    bool answerInit(proto::ByteView init, bool otherKey, proto::Bytes& response) {
        auto info = proto::parseServerInit(init);
        if (!info) return false;
        auto result = proto::respondServerInit(otherKey ? keys().other : keys().server, *info,
                                               ++m_index, response);
        if (!result) return false;
        m_transport = std::make_unique<proto::Transport>(result->sendKey, result->recvKey,
                                                         result->remoteIndex);
        m_binding.assign(result->hash.begin(), result->hash.end());
        m_scram.reset();
        return true;
    }
    std::optional<proto::Bytes> open(proto::ByteView datagram) {
        proto::Bytes payload;
        if (!m_transport || !m_transport->open(datagram, payload)) return std::nullopt;
        return payload;
    }
    std::optional<proto::Bytes> seal(proto::ByteView payload) {
        proto::Bytes datagram;
        if (!m_transport || !m_transport->seal(payload, datagram)) return std::nullopt;
        return datagram;
    }
    // The server's answer to a login message of the node, if it is one.
    std::optional<proto::Bytes> answer(const proto::Bytes& payload) {
        auto type = proto::messageType(payload);
        if (!type) return std::nullopt;
        proto::LoginResult result;
        result.observedEndpoint = "127.0.0.1:5000";
        if (*type == proto::MessageType::LoginStart) {
            proto::LoginStart start;
            if (!proto::decode(payload, start)) return std::nullopt;
            if (start.anonymous) return proto::encode(result);
            auto first = proto::scramParseClientFirst(start.scramClientFirst);
            if (!first) return std::nullopt;
            m_scram.emplace(*first, *keys().verifier, proto::scramMakeNonce(), m_binding);
            return proto::encode(proto::LoginChallenge{m_scram->serverFirst()});
        }
        if (*type == proto::MessageType::LoginProof && m_scram) {
            proto::LoginProof proof;
            if (!proto::decode(payload, proof) ||
                !m_scram->clientFinal(proof.scramClientFinal, result.scramServerFinal))
                result.code = 9;
            return proto::encode(result);
        }
        if (*type == proto::MessageType::Keepalive)
            return proto::encodeEmpty(proto::MessageType::KeepaliveAck);
        return std::nullopt;
    }
    std::uint32_t index() const { return m_index; }

private:
    std::unique_ptr<proto::Transport> m_transport;
    proto::Bytes m_binding;
    std::optional<proto::ScramServer> m_scram;
    std::uint32_t m_index = 7000;
};

enum class Op : std::uint8_t {
    Sealed,          // bytes as a message on the session
    SealedElsewhere, // the same, from another source address
    Clear,           // bytes as a datagram that is not sealed
    ServerStep,      // the server answers the node's last datagram, as a server would
    ServerStepOtherKey,
    SessionUnknown, // one byte: which index it names
    Tick,           // one byte: how far time moves, in 20 ms steps
    Cookie,         // bytes: the cookie
    ResponseClear,  // bytes to the handshake response handler
    Login,
    Unreachable, // one byte: whether the error names the server
    Stop,
    Count
};

using kw::fuzz::Input;

class Run {
public:
    explicit Run(std::uint8_t setup) : m_account(setup & 1) {
        m_ctx.logger().setMask(0xF);
        ServerConfig config;
        config.name = "kwConnectSvr";
        config.addr.host = "127.0.0.1";
        config.addr.port = 7781;
        if (setup & 6) {
            const proto::EcKeyPair& pinned = (setup & 4) ? keys().other : keys().server;
            config.keyPin = proto::sha256(pinned.pub);
        }
        m_link = std::make_unique<ServerLink>(m_ctx, config,
                                              std::vector<std::string>{"127.0.0.1:5000"},
                                              ServerLink::Callbacks{});
        login();
        // Most runs start logged in, where most of the message handling is; bit 3 leaves
        // the login to the events.
        for (int step = 0; step < 3 && !(setup & 8) && !m_link->loggedIn(); ++step)
            serverStep(false);
    }
    ~Run() { m_link.reset(); }

    void event(Input& in) {
        const auto op = static_cast<Op>(in.byte() % static_cast<std::uint8_t>(Op::Count));
        const std::size_t sentBefore = m_ctx.sent.size();
        switch (op) {
        case Op::Sealed:
        case Op::SealedElsewhere:
            if (auto d = m_server.seal(in.bytes()))
                m_link->onData(*d, op == Op::Sealed ? kServer : kElsewhere, m_now);
            break;
        case Op::Clear: m_link->onData(in.bytes(), kServer, m_now); break;
        case Op::ServerStep: serverStep(false); break;
        case Op::ServerStepOtherKey: serverStep(true); break;
        case Op::SessionUnknown: {
            const std::uint8_t which = in.byte();
            const std::uint32_t index = which % 3 == 0   ? m_server.index()
                                        : which % 3 == 1 ? 100
                                                         : which;
            m_link->onSessionUnknown(index, kServer, m_now);
            break;
        }
        case Op::Tick: advance(m_now + 20ms * (in.byte() + 1)); break;
        case Op::Cookie: {
            proto::Bytes raw = in.bytes();
            proto::Cookie cookie{};
            std::copy_n(raw.begin(), std::min(raw.size(), cookie.size()), cookie.begin());
            // The node sends the cookie back as it came: one that spells the password would be
            // the fuzzer's own bytes returning, not a leak, and no server could know it.
            if (holdsPassword(cookie)) cookie[0] ^= 0xff;
            if (auto init = lastInit())
                m_link->onCookieReply(proto::buildCookieReply(init->senderIndex, cookie), kServer,
                                      m_now);
            break;
        }
        case Op::ResponseClear: m_link->onServerResponse(in.bytes(), kServer, m_now); break;
        case Op::Login: login(); break;
        case Op::Unreachable:
            if (in.byte() & 1)
                m_link->onUnreachable(kServer, m_now);
            else
                m_link->onUnreachable(std::nullopt, m_now);
            break;
        case Op::Stop:
            m_link->stop();
            m_stopped = true;
            break;
        case Op::Count: break;
        }
        if (m_stopped && op != Op::Stop && m_ctx.sent.size() != sentBefore) __builtin_trap();
        check();
    }

private:
    struct Context : test::FakeContext {
        Logger& logger() { return const_cast<Logger&>(log()); }
    };

    // Time passes up to to as the node's one timer sees it: the link's onTimer at each deadline
    // it reports, in order, then at to, where another engine's deadline may fire the timer.
    // An engine that still asks for an instant it was just given would spin the node's thread.
    void advance(TimePoint to) {
        for (;;) {
            const std::optional<TimePoint> due = m_link->nextDeadline();
            if (!due || *due > to) break;
            fire(std::max(*due, m_now));
        }
        if (m_now != to) fire(to);
    }
    void fire(TimePoint at) {
        m_now = at;
        m_link->onTimer(at);
        if (const auto again = m_link->nextDeadline(); again && *again <= at) __builtin_trap();
        check();
    }

    void login() {
        ++m_requests;
        auto password = std::make_unique<SecretString>(m_account ? kPassword : "");
        m_link->login("ann", std::move(password), "p", m_now);
    }

    std::optional<proto::ServerInitInfo> lastInit() const {
        for (auto it = m_ctx.sent.rbegin(); it != m_ctx.sent.rend(); ++it)
            if (proto::packetType(it->datagram) == proto::PacketType::ServerInit)
                return proto::parseServerInit(it->datagram);
        return std::nullopt;
    }

    void serverStep(bool otherKey) {
        if (m_ctx.sent.empty()) return;
        const proto::Bytes last = m_ctx.sent.back().datagram;
        if (proto::packetType(last) == proto::PacketType::ServerInit) {
            proto::Bytes response;
            if (m_server.answerInit(last, otherKey, response))
                m_link->onServerResponse(response, kServer, m_now);
            return;
        }
        auto payload = m_server.open(last);
        if (!payload) return;
        if (auto answer = m_server.answer(*payload))
            if (auto sealed = m_server.seal(*answer)) m_link->onData(*sealed, kServer, m_now);
    }

    void check() {
        std::size_t replies = 0;
        for (const auto& r : m_ctx.reports) replies += r.isReply;
        if (replies > m_requests) __builtin_trap();
        for (; m_checked < m_ctx.sent.size(); ++m_checked)
            if (holdsPassword(m_ctx.sent[m_checked].datagram)) __builtin_trap();
        if (g_leakInLog) __builtin_trap();
    }

    Context m_ctx;
    Server m_server;
    std::unique_ptr<ServerLink> m_link;
    TimePoint m_now = TimePoint{} + 1000s;
    bool m_account;
    bool m_stopped = false;
    std::size_t m_requests = 0;
    std::size_t m_checked = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool hooked = (setLogHook(logHook), true);
    (void)hooked;
    Input in{data, size};
    Run run(in.byte());
    for (int events = 0; !in.empty() && events < 64; ++events) run.event(in);
    return 0;
}
