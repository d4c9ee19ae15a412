// The server's login, presence and session table, driven by sequences of decoded messages
// without the packet and handshake layer: sessions appear from a few source addresses, send
// login, watch and logout messages, and the clock moves. After every step the bounds that
// docs/protocol.md states must hold: the table within its limits, every session's watches,
// names and introductions within theirs, and the anonymous count consistent.
//
// The login and replacement steps below follow Server::onLoginStep and Server::onLoggedIn.
#include "server/login.h"
#include "server/presence.h"
#include "server/sessions.h"

#include "proto/messages.h"

#include <cstddef>
#include <cstdint>
#include <map>

using namespace kw;
using namespace kw::server;

namespace {

// A cursor over the fuzzer's bytes, which it does not own. Reads past the end give zeros or short
// views, so the steps that draw from it need no length checks.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_at >= m_size; }
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // Gives at most what is left: with 10 bytes, 8 of them read, a request for 5 returns 2 and
    // leaves the cursor at 10. The result points into the input, not into a copy.
    proto::ByteView bytes(std::size_t n) {
        n = std::min(n, m_size - std::min(m_at, m_size));
        proto::ByteView out(m_data + m_at, n);
        m_at += n;
        return out;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// Names from a small alphabet, so that logins, watches and replacements meet.
std::string name(std::uint8_t b) {
    // With the high bit set, the low seven bits choose an odd length from 1 to 255: 0x85 gives
    // eleven times 'b', since 133 % 3 is 1. Long names like these press on the byte limits, while
    // the other branch gives single letters from 'a' to 'e'.
    if (b & 0x80) return std::string(1 + (b & 0x7f) * 2, static_cast<char>('a' + b % 3));
    return std::string(1, static_cast<char>('a' + b % 5));
}

// Stands in for the server around the real table, presence and authenticator, implementing the
// interfaces through which the last two call back.
class Harness final : private Outbox, private LoginContext {
public:
    Harness() : m_presence(m_table, *this, nullptr), m_auth(m_config, nullptr, m_mock, *this) {}

    void step(Input& in) {
        switch (in.byte() % 8) {
        case 0: return open(in.byte(), in.byte());
        case 1: return message(in.byte(), in.bytes(in.byte()));
        case 2: return anonymousLogin(in.byte(), in.byte(), in.byte());
        case 3: return connect(in.byte(), in.byte(), in.byte() & 1);
        case 4: return advance(in.byte());
        case 5: return end(in.byte(), "logout");
        case 6: m_table.evictFinished(); return;
        default: return scramStart(in.byte(), in.byte());
        }
    }

    // Besides testing the limits, this prunes m_indices of sessions the table no longer has. The
    // anonymous count is taken afresh from the sessions found, so every session inserted must have
    // its index in m_indices.
    void check() {
        const SessionLimits& limits = m_table.limits();
        if (m_table.size() > limits.maxSessions) __builtin_trap();
        if (m_table.anonymousOnline() > limits.anonymousOnline()) __builtin_trap();
        std::size_t anonymous = 0;
        for (auto it = m_indices.begin(); it != m_indices.end();) {
            Session* s = m_table.find(*it);
            if (!s) {
                it = m_indices.erase(it);
                continue;
            }
            if (s->watches.size() > kMaxWatches || s->watchBytes > kMaxWatchBytes ||
                s->introducedWith.size() > kMaxIntroducedWith ||
                s->localEndpoints.size() > proto::kMaxEndpoints)
                __builtin_trap();
            // watchBytes is a running total. Summing the names again shows a missed adjustment
            // right after the step that caused it: watches "a" and "bbb" must give 4.
            std::size_t bytes = 0;
            for (const auto& w : s->watches) bytes += w.size();
            if (bytes != s->watchBytes) __builtin_trap();
            if (s->state == SessionState::Online && s->anonymous) ++anonymous;
            ++it;
        }
        if (anonymous != m_table.anonymousOnline()) __builtin_trap();
    }

private:
    // Nothing is delivered. What is tested is that each payload, once the data overhead is added,
    // still fits one datagram.
    void send(Session&, const proto::Bytes& payload) override {
        if (payload.size() + proto::kDataOverhead > proto::kMaxDatagram) __builtin_trap();
    }
    const Session* onlineSession(const std::string& user) override {
        return m_presence.online(user);
    }
    bool roomForAnonymous() override { return m_table.roomForAnonymous(); }
    Clock::time_point now() override { return m_now; }

    // The byte wraps around the list, so with 5 sessions 12 picks entry 2. The result is null when
    // the list is empty, and callers must test for it.
    Session* pick(std::uint8_t b) {
        if (m_indices.empty()) return nullptr;
        auto it = m_indices.begin();
        std::advance(it, b % m_indices.size());
        return m_table.find(*it);
    }

    void open(std::uint8_t host, std::uint8_t port) {
        // Only four source addresses exist, so sessions share them often: host byte 6 gives
        // 127.0.0.2.
        const udp::endpoint from(asio::ip::make_address_v4(0x7f000000u + host % 4),
                                 static_cast<std::uint16_t>(1000 + port));
        // Comes before admits(), so that the limits are judged without the sessions dropped here.
        // Only a SessionLimit refusal is worth a second try, and only if an eviction made room.
        m_table.dropExpiredHalfOpen(from, m_now);
        auto refusal = m_table.admits(from);
        if (refusal == SessionTable::Refusal::SessionLimit && m_table.evictFinished())
            refusal = m_table.admits(from);
        if (refusal != SessionTable::Refusal::None) return;
        proto::HandshakeResult handshake;
        handshake.remoteIndex = 1;
        const std::uint32_t index = m_table.freshIndex();
        m_table.insert(std::make_unique<Session>(index, handshake, from, m_now));
        // The index is kept rather than a pointer, because the table owns the session and may
        // erase it at any later step.
        m_indices.push_back(index);
    }

    void message(std::uint8_t which, proto::ByteView payload) {
        Session* s = pick(which);
        if (!s) return;
        const auto type = proto::messageType(payload);
        if (!type) return;
        switch (*type) {
        case proto::MessageType::LoginStart: return loginStep(*s, m_auth.onLoginStart(*s, payload));
        case proto::MessageType::LoginProof: return loginStep(*s, m_auth.onLoginProof(*s, payload));
        case proto::MessageType::Connect: {
            proto::Connect request;
            if (proto::decode(payload, request) && s->state == SessionState::Online)
                m_presence.connect(*s, request, m_now);
            return;
        }
        case proto::MessageType::Disconnect: {
            proto::Disconnect request;
            if (proto::decode(payload, request) && s->state == SessionState::Online)
                m_presence.disconnect(*s, request.user);
            return;
        }
        default: return;
        }
    }

    void anonymousLogin(std::uint8_t which, std::uint8_t user, std::uint8_t node) {
        Session* s = pick(which);
        if (!s) return;
        proto::LoginStart start;
        start.object = "kwConnectSvr";
        start.anonymous = true;
        start.user = name(user);
        // Few node ids, so that two logins under one name often share one. Zero never counts as a
        // match in loginStep.
        start.nodeId = node % 4;
        start.localEndpoints = {"10.0.0.1:1", "[::1]:2", "host.example:3"};
        loginStep(*s, m_auth.onLoginStart(*s, proto::encode(start)));
    }

    void scramStart(std::uint8_t which, std::uint8_t user) {
        Session* s = pick(which);
        if (!s) return;
        proto::LoginStart start;
        start.object = "kwConnectSvr";
        start.user = name(user);
        // User byte 0 gives "n,,n=a,r=fuzznonce". This only starts the exchange; a proof can come
        // only through message().
        start.scramClientFirst = "n,,n=" + start.user + ",r=fuzznonce";
        loginStep(*s, m_auth.onLoginStart(*s, proto::encode(start)));
    }

    void connect(std::uint8_t which, std::uint8_t user, bool introduce) {
        Session* s = pick(which);
        if (s && s->state == SessionState::Online)
            m_presence.connect(*s, proto::Connect{name(user), introduce}, m_now);
    }

    void advance(std::uint8_t seconds) {
        // One step moves the clock by 0 to 63.75 seconds.
        m_now += std::chrono::milliseconds(250) * seconds;
        for (std::uint32_t index : m_table.expired(m_now)) {
            // Looked up again by index, so that a session already gone is skipped.
            if (Session* s = m_table.find(index)) endSession(*s);
        }
        m_presence.sweep(m_now);
        m_auth.throttleReport(m_now);
    }

    void end(std::uint8_t which, const char*) {
        if (Session* s = pick(which)) endSession(*s);
    }

    void loginStep(Session& s, const LoginStep& step) {
        if (step.kind == LoginStep::Kind::Refused) m_table.markRefused(s, m_now);
        if (step.kind != LoginStep::Kind::Succeeded) return;
        m_table.markLoggedIn(s);
        // The lookup must come before goOnline(s), while the name can still lead to the session
        // being replaced.
        if (Session* old = m_presence.online(s.user); old && old != &s) {
            if (s.nodeId != 0 && old->nodeId == s.nodeId) {
                // The same nonzero node id means the same node has come back: resume() needs both
                // sessions alive, so the old one is erased only afterwards, and without
                // goOffline(). Any other old session ends in the ordinary way.
                m_presence.resume(*old, s);
                m_table.erase(old->index);
            } else {
                endSession(*old);
            }
        }
        m_presence.goOnline(s, m_now);
    }

    // goOffline() still needs the session, so it runs before the erase. The caller must not use s
    // afterwards.
    void endSession(Session& s) {
        if (s.state == SessionState::Online) m_presence.goOffline(s);
        m_table.erase(s.index);
    }

    // Declaration order matters: the config, digest and table exist before the presence and
    // authenticator that receive them, but m_now is set only after both, so their constructors
    // must not ask for the time.
    ServerConfig m_config;
    proto::Digest m_mock{};
    SessionTable m_table{SessionLimits{32, 12, 4}};
    Presence m_presence;
    Authenticator m_auth;
    Clock::time_point m_now = Clock::time_point{} + std::chrono::hours(1);
    std::vector<std::uint32_t> m_indices;
};

} // namespace

// Each input gets a new harness, so no state passes between runs, and the cap of 256 steps bounds
// the time a long input can take.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Harness harness;
    for (int steps = 0; !in.done() && steps < 256; ++steps) {
        harness.step(in);
        harness.check();
    }
    return 0;
}
