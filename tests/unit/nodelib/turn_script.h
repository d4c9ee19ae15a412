// A scripted relay for the TURN client's unit tests: a FakeContext records what the client
// sends, and the fixture answers it as a relay would (or would not), on an injected clock.
#pragma once

#include "nodelib/turn_client.h"

#include "fake_context.h"
#include "proto/stun.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace kw::node::test {

using namespace std::chrono_literals;
namespace stun = proto::stun;

inline const Endpoint kServer(asio::ip::make_address("127.0.0.1"), 3478);
inline const Endpoint kPeer(asio::ip::make_address("127.0.0.2"), 40000);
inline const Endpoint kRelayed(asio::ip::make_address("127.0.0.1"), 50123);
inline const Endpoint kMapped(asio::ip::make_address("127.0.0.1"), 61000);
inline const std::string kUser = "1767225600:alice";
inline const std::string kPassword = "c2VjcmV0LXBhc3N3b3Jk";
inline const std::string kRealm = "kw.test";

inline std::mutex g_logMutex;
inline std::string g_log;
inline void captureLog(unsigned, const char* text) {
    std::lock_guard lock(g_logMutex);
    g_log.append(text).append("\n");
}

inline stun::Address addressOf(const Endpoint& ep) {
    stun::Address a;
    if (ep.address().is_v6()) {
        a.v6 = true;
        const auto b = ep.address().to_v6().to_bytes();
        std::copy(b.begin(), b.end(), a.ip.begin());
    } else {
        const auto b = ep.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), a.ip.begin());
    }
    a.port = ep.port();
    return a;
}

// The relay's side of the conversation: reads what the client sent, answers as told.
class TurnScript : public ::testing::Test {
protected:
    void SetUp() override {
        setLogHook(&captureLog);
        std::lock_guard lock(g_logMutex);
        g_log.clear();
    }
    void TearDown() override {
        setLogHook(nullptr);
        std::lock_guard lock(g_logMutex);
        EXPECT_EQ(g_log.find(kPassword), std::string::npos) << "the password was logged";
    }

    TurnClient::Callbacks callbacks() {
        return {[this](const Endpoint& r, const Endpoint& m) {
                    relayed = r, mapped = m, ++allocations;
                },
                [this](const std::string& reason) {
                    failures.push_back(reason);
                    if (onFailed) onFailed();
                },
                [this](const Endpoint& from, proto::ByteView data, TimePoint) {
                    received.emplace_back(from, std::string(data.begin(), data.end()));
                }};
    }

    // Everything the client sent since the last call.
    std::vector<proto::Bytes> sent() {
        std::vector<proto::Bytes> out;
        for (; read < ctx.sent.size(); ++read) {
            EXPECT_EQ(ctx.sent[read].to, kServer);
            out.push_back(ctx.sent[read].datagram);
        }
        return out;
    }

    // The one request the client just sent, of that method.
    struct Request {
        proto::Bytes wire;
        stun::Message message;
    };
    Request expectRequest(stun::Method method) {
        auto out = sent();
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) return {};
        auto m = stun::decode(out.back());
        EXPECT_TRUE(m);
        if (!m) return {};
        EXPECT_EQ(m->method, method);
        EXPECT_EQ(m->cls, stun::Class::Request);
        return {out.back(), *m};
    }

    void expectSigned(const Request& r) {
        EXPECT_EQ(r.message.string(stun::attr::Username), kUser);
        EXPECT_EQ(r.message.string(stun::attr::Realm), kRealm);
        EXPECT_EQ(r.message.string(stun::attr::Nonce), nonce);
        const auto key = stun::longTermKey(kUser, kRealm, kPassword);
        EXPECT_TRUE(stun::verifyIntegrity(r.wire, r.message, key));
    }

    void reply(const Request& r, stun::Class cls, const std::function<void(stun::Message&)>& fill,
               bool sign = true) {
        stun::Message m;
        m.method = r.message.method;
        m.cls = cls;
        m.id = r.message.id;
        fill(m);
        const auto key = stun::longTermKey(kUser, kRealm, kPassword);
        const proto::Bytes wire = sign ? stun::encode(m, proto::ByteView(key)) : stun::encode(m);
        turn.onDatagram(wire, now);
    }
    void replyError(const Request& r, unsigned code, const std::string& phrase,
                    const std::function<void(stun::Message&)>& extra = {}) {
        reply(
            r, stun::Class::Error,
            [&](stun::Message& m) {
                m.addErrorCode(code, phrase);
                if (extra) extra(m);
            },
            false);
    }
    void replySuccess(const Request& r, const std::function<void(stun::Message&)>& fill = {}) {
        reply(r, stun::Class::Success, [&](stun::Message& m) {
            if (fill) fill(m);
        });
    }

    void challenge(const Request& r) {
        replyError(r, 401, "Unauthorized", [&](stun::Message& m) {
            m.addString(stun::attr::Realm, kRealm);
            m.addString(stun::attr::Nonce, nonce);
        });
    }

    void allocate(std::uint32_t lifetime = 600) {
        turn.start(now);
        challenge(expectRequest(stun::Method::Allocate));
        const auto r = expectRequest(stun::Method::Allocate);
        expectSigned(r);
        replySuccess(r, [&](stun::Message& m) {
            m.addXorAddress(stun::attr::XorRelayedAddress, addressOf(kRelayed));
            m.addXorAddress(stun::attr::XorMappedAddress, addressOf(kMapped));
            m.addU32(stun::attr::Lifetime, lifetime);
        });
        ASSERT_TRUE(turn.allocated());
        allocatedAt = now;
    }

    // permit(), the permission granted, the channel bound: data then goes as ChannelData.
    void bindChannel() {
        turn.permit(kPeer, now);
        replySuccess(expectRequest(stun::Method::CreatePermission));
        const auto bind = expectRequest(stun::Method::ChannelBind);
        replySuccess(bind);
        channel = static_cast<std::uint16_t>(*bind.message.u32(stun::attr::ChannelNumber) >> 16);
    }

    // The node's timer on the client, from now (the last event) up to until: fires at each
    // deadline the client reports, as the node does, and leaves now at until. Each datagram
    // sent at a firing goes to answer, when given, at that instant. Returns the instants since
    // origin at which the client sent something, once for each datagram; the datagrams stay
    // for sent() to read.
    std::vector<Duration> runUntil(TimePoint until, TimePoint origin,
                                   const std::function<void(const proto::Bytes&)>& answer = {}) {
        struct Probe {
            TurnScript& s;
            TimePoint origin;
            const std::function<void(const proto::Bytes&)>& answer;
            std::vector<Duration> times;
            std::optional<TimePoint> nextDeadline() const { return s.turn.nextDeadline(); }
            void onTimer(TimePoint t) {
                s.now = t;
                std::size_t next = s.ctx.sent.size();
                s.turn.onTimer(t);
                for (; next < s.ctx.sent.size(); ++next) {
                    EXPECT_EQ(s.ctx.sent[next].to, kServer);
                    times.push_back(t - origin);
                    const proto::Bytes datagram = s.ctx.sent[next].datagram; // answer may send
                    if (answer) answer(datagram);
                }
            }
        } probe{*this, origin, answer, {}};
        clock.at(now);
        clock.runUntil(probe, until);
        now = until;
        return probe.times;
    }

    FakeContext ctx;
    DeadlineClock clock;
    std::optional<Endpoint> relayed, mapped;
    int allocations = 0;
    std::vector<std::string> failures;
    std::function<void()> onFailed;
    std::vector<std::pair<Endpoint, std::string>> received;
    TurnClient turn{ctx, TurnServerConfig{kServer, kUser, kPassword}, callbacks()};
    TimePoint now = TimePoint{} + 1000h;
    TimePoint allocatedAt;
    std::string nonce = "nonce-1";
    std::uint16_t channel = 0;
    std::size_t read = 0;
};

} // namespace kw::node::test
