#include "nodelib/turn_client.h"

#include "proto/stun.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <vector>

namespace kw::node {
namespace stun = proto::stun;
using namespace std::chrono_literals;

namespace {

// RFC 8489 section 6.2.1: RTO 500 ms, doubled for each of the Rc = 7 requests, and after the
// last one a wait of Rm = 16 RTOs: 0, 0.5, 1.5, 3.5, 7.5, 15.5, 31.5 s, given up at 39.5 s.
constexpr Duration kRto = 500ms;
constexpr int kRc = 7;
constexpr int kRm = 16;
// RFC 8656 sections 9 and 12: permissions last 300 s and channels 600 s; refreshed a minute early.
constexpr Duration kPermissionRefresh = 4min;
constexpr Duration kChannelRefresh = 9min;
constexpr std::uint32_t kDefaultLifetime = 600;   // RFC 8656 section 3.2
constexpr std::uint32_t kTransportUdp = 17u << 24; // REQUESTED-TRANSPORT: protocol, RFFU
constexpr std::size_t kMaxQueued = 8;
constexpr int kMaxStaleNonces = 3;                 // 438s in a row before we give up
// coturn keeps a deleted allocation for about a second and answers a new Allocate on the same
// 5-tuple with 437 meanwhile; an allocation that is really still there outlives these retries.
constexpr int kMaxMismatches = 3;
constexpr Duration kMismatchRetry = 1s;
constexpr std::size_t kMaxReasonPhrase = 64;

enum class Kind { Allocate, Refresh, CreatePermission, ChannelBind };

// What a request that answers an earlier one carries over from it.
struct Retry {
    int staleNonces = 0;
    int mismatches = 0;
    Duration delay{};   // sent at once when zero
};

const char* methodName(Kind kind) {
    switch (kind) {
    case Kind::Allocate: return "Allocate";
    case Kind::Refresh: return "Refresh";
    case Kind::CreatePermission: return "CreatePermission";
    case Kind::ChannelBind: return "ChannelBind";
    }
    return "?";
}

stun::Method stunMethod(Kind kind) {
    switch (kind) {
    case Kind::Allocate: return stun::Method::Allocate;
    case Kind::Refresh: return stun::Method::Refresh;
    case Kind::CreatePermission: return stun::Method::CreatePermission;
    case Kind::ChannelBind: return stun::Method::ChannelBind;
    }
    return stun::Method::Binding;
}

stun::Address toStun(const Endpoint& endpoint) {
    const Endpoint ep = canonical(endpoint);
    stun::Address out;
    out.port = ep.port();
    if (ep.address().is_v4()) {
        const auto b = ep.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.ip.begin());
    } else {
        out.v6 = true;
        const auto b = ep.address().to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out.ip.begin());
    }
    return out;
}

Endpoint fromStun(const stun::Address& a) {
    if (!a.v6) {
        asio::ip::address_v4::bytes_type b{};
        std::copy(a.ip.begin(), a.ip.begin() + 4, b.begin());
        return Endpoint(asio::ip::address_v4(b), a.port);
    }
    asio::ip::address_v6::bytes_type b{};
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    return canonical(Endpoint(asio::ip::address_v6(b), a.port));
}

// What the server said, fit for a log line: printable ASCII only, and short.
std::string errorText(const std::optional<stun::ErrorCode>& error) {
    if (!error)
        return "an error without a code";
    std::string phrase;
    for (char c : error->reason)
        if (c >= 0x20 && c < 0x7F && phrase.size() < kMaxReasonPhrase)
            phrase.push_back(c);
    return std::to_string(error->code) + (phrase.empty() ? "" : " " + phrase);
}

// The attributes we understand in a response (RFC 8489 section 6.3.3: any other
// comprehension-required one fails the transaction).
constexpr std::uint16_t kKnownAttributes[] = {
    stun::attr::MappedAddress, stun::attr::Username,     stun::attr::ErrorCode,
    stun::attr::UnknownAttributes, stun::attr::ChannelNumber, stun::attr::Lifetime,
    stun::attr::XorPeerAddress, stun::attr::Data,        stun::attr::Realm,
    stun::attr::Nonce,         stun::attr::XorRelayedAddress, stun::attr::RequestedTransport,
    stun::attr::XorMappedAddress,
    0x001C, // MESSAGE-INTEGRITY-SHA256: coturn does not send it, and SHA-1's MI is checked
    0x001D, // PASSWORD-ALGORITHM
    0x001E, // USERHASH
};

} // namespace

struct TurnClient::Impl {
    enum class State { Idle, Allocating, Allocated };

    struct Transaction {
        Kind kind;
        stun::TransactionId id{};
        proto::Bytes wire;
        Endpoint peer;              // CreatePermission, ChannelBind
        bool authenticated = false;
        int staleNonces = 0;
        int mismatches = 0;
        int sent = 0;           // 0: waiting to be sent at nextAt
        TimePoint firstSent;
        TimePoint nextAt;
    };

    struct Permission {
        bool granted = false;
        bool inFlight = false;
        bool refused = false;
        TimePoint refreshAt;
    };

    struct Channel {
        std::uint16_t number = 0;   // 0: none (we ran out of numbers)
        bool bound = false;
        bool inFlight = false;
        TimePoint refreshAt;
        std::deque<proto::Bytes> queued;   // until the permission is granted
    };

    Impl(NodeContext& c, TurnServerConfig cfg, Callbacks cbs)
        : ctx(c), config(std::move(cfg)), callbacks(std::move(cbs)) {
        config.server = canonical(config.server);
    }
    ~Impl() {
        proto::secureWipe(config.password.data(), config.password.size());
        forgetAllocation();
    }

    NodeContext& ctx;
    TurnServerConfig config;
    Callbacks callbacks;
    State state = State::Idle;
    std::string realm;
    std::string nonce;
    std::optional<std::array<std::uint8_t, 16>> key;
    std::optional<Endpoint> relayed;
    TimePoint refreshAt;
    std::vector<Transaction> pending;
    std::map<asio::ip::address, Permission> permissions;
    std::map<Endpoint, Channel> channels;
    std::uint16_t nextChannel = stun::kMinChannel;

    std::string serverText() const { return endpointText(config.server); }

    void forgetAllocation() {
        if (key)
            proto::secureWipe(key->data(), key->size());
        key.reset();
        realm.clear();
        nonce.clear();
        relayed.reset();
        pending.clear();
        permissions.clear();
        channels.clear();
        nextChannel = stun::kMinChannel;
        state = State::Idle;
    }

    // The owner's failed() may call anything, even start() again: the client is idle first,
    // and nothing touches this object after the call.
    void fail(const std::string& reason) {
        ctx.log().print(LogLevel::Debug, "TURN: %s.", reason.c_str());
        forgetAllocation();
        auto failed = callbacks.failed;
        if (failed)
            failed(reason);
    }

    void deriveKey() {
        if (realm.empty())
            return;
        if (key)
            proto::secureWipe(key->data(), key->size());
        key = stun::longTermKey(config.username, realm, config.password);
    }

    // Builds and sends a request; false when it could not even be built (the RNG failed).
    bool request(Kind kind, const Endpoint& peer, TimePoint now, Retry retry = {},
                 std::optional<std::uint32_t> lifetime = std::nullopt, bool track = true) {
        auto m = stun::Message::make(stunMethod(kind), stun::Class::Request);
        if (!m)
            return false;
        switch (kind) {
        case Kind::Allocate: m->addU32(stun::attr::RequestedTransport, kTransportUdp); break;
        case Kind::Refresh:
            if (lifetime)
                m->addU32(stun::attr::Lifetime, *lifetime);
            break;
        case Kind::CreatePermission: m->addXorAddress(stun::attr::XorPeerAddress, toStun(peer)); break;
        case Kind::ChannelBind:
            m->addU32(stun::attr::ChannelNumber, std::uint32_t{channels[peer].number} << 16);
            m->addXorAddress(stun::attr::XorPeerAddress, toStun(peer));
            break;
        }
        const bool authenticated = key.has_value();
        if (authenticated) {
            m->addString(stun::attr::Username, config.username);
            m->addString(stun::attr::Realm, realm);
            m->addString(stun::attr::Nonce, nonce);
        }
        Transaction t{kind, m->id, {}, peer, authenticated, retry.staleNonces, retry.mismatches,
                      1, now, now + kRto};
        t.wire = authenticated ? stun::encode(*m, proto::ByteView(*key)) : stun::encode(*m);
        if (t.wire.empty())
            return false;
        if (retry.delay > Duration::zero()) {
            t.sent = 0;
            t.nextAt = now + retry.delay;
        } else {
            ctx.sendTo(config.server, t.wire);
        }
        if (track)
            pending.push_back(std::move(t));
        return true;
    }

    // ---- responses -------------------------------------------------------------------------

    void onResponse(proto::ByteView datagram, const stun::Message& m, TimePoint now) {
        auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const Transaction& t) { return t.id == m.id; });
        if (it == pending.end() || stunMethod(it->kind) != m.method)
            return;   // a late answer to a retransmission, or not ours
        // A success to an authenticated request must prove that the server knows our key
        // (RFC 8489 section 9.2.5); anything else may be forged by whoever sees our packets, and
        // the retransmissions go on as if it had not arrived.
        const bool integrityOk = key && stun::verifyIntegrity(datagram, m, *key);
        if (it->authenticated && !integrityOk &&
            (m.cls == stun::Class::Success || m.integrityOffset)) {
            ctx.log().print(LogLevel::Debug, "TURN: dropped a %s response from %s whose "
                            "MESSAGE-INTEGRITY does not match our credentials.",
                            methodName(it->kind), serverText().c_str());
            return;
        }
        Transaction t = std::move(*it);
        pending.erase(it);
        const auto unknown = m.unknownRequired(kKnownAttributes);
        if (!unknown.empty()) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%04X", unknown.front());
            fail("the relay " + serverText() + " answered our " + methodName(t.kind) +
                 " with an attribute we do not know (" + hex + ")");
            return;
        }
        if (m.cls == stun::Class::Success)
            onSuccess(t, m, now);
        else
            onError(t, m, now);
    }

    void onError(const Transaction& t, const stun::Message& m, TimePoint now) {
        const auto error = m.errorCode();
        const unsigned code = error ? error->code : 0;
        if (code == 401 && !t.authenticated && m.string(stun::attr::Realm) &&
            m.string(stun::attr::Nonce)) {
            // RFC 8489 section 9.2.3: the first request learns the realm and nonce.
            realm = *m.string(stun::attr::Realm);
            nonce = *m.string(stun::attr::Nonce);
            deriveKey();
            resend(t, now, Retry{0, t.mismatches, {}});
            return;
        }
        if (code == 438 && m.string(stun::attr::Nonce) && t.staleNonces < kMaxStaleNonces) {
            // Section 9.2.5: a stale nonce; the new one is in the response.
            nonce = *m.string(stun::attr::Nonce);
            if (auto r = m.string(stun::attr::Realm); r && *r != realm) {
                realm = *r;
                deriveKey();
            }
            resend(t, now, Retry{t.staleNonces + 1, t.mismatches, {}});
            return;
        }
        if (code == 437 && t.kind == Kind::Allocate && t.mismatches < kMaxMismatches) {
            resend(t, now, Retry{t.staleNonces, t.mismatches + 1, kMismatchRetry});
            return;
        }
        const std::string said = errorText(error);
        switch (t.kind) {
        case Kind::Allocate: fail("the relay " + serverText() + " refused the allocation: " + said); return;
        case Kind::Refresh:
            fail("the relay " + serverText() + " refused to refresh the allocation: " + said);
            return;
        case Kind::CreatePermission: {
            const auto ip = t.peer.address();
            ctx.log().print(LogLevel::Warning, "The relay %s refused a permission for %s (%s); "
                            "traffic to that address cannot go through it.",
                            serverText().c_str(), ip.to_string().c_str(), said.c_str());
            permissions[ip] = Permission{false, false, true, {}};
            for (auto& [peer, channel] : channels)
                if (peer.address() == ip)
                    channel.queued.clear();
            return;
        }
        case Kind::ChannelBind:
            if (auto c = channels.find(t.peer); c != channels.end()) {
                c->second.inFlight = false;
                c->second.bound = false;
                c->second.number = 0;   // Send indications from now on
            }
            ctx.log().print(LogLevel::Info, "The relay %s refused a channel to %s (%s); "
                            "using Send indications instead.",
                            serverText().c_str(), endpointText(t.peer).c_str(), said.c_str());
            return;
        }
    }

    void resend(const Transaction& t, TimePoint now, Retry retry) {
        if (!request(t.kind, t.peer, now, retry))
            fail("the relay " + serverText() + " could not be asked: no random transaction id");
    }

    void onSuccess(const Transaction& t, const stun::Message& m, TimePoint now) {
        switch (t.kind) {
        case Kind::Allocate: onAllocated(m, now); return;
        case Kind::Refresh: {
            const std::uint32_t lifetime = m.u32(stun::attr::Lifetime).value_or(kDefaultLifetime);
            scheduleRefresh(lifetime, now);
            return;
        }
        case Kind::CreatePermission: {
            auto& p = permissions[t.peer.address()];
            p.granted = true;
            p.inFlight = false;
            p.refreshAt = now + kPermissionRefresh;
            for (auto& [peer, channel] : channels)
                if (peer.address() == t.peer.address())
                    onPermitted(peer, channel, now);
            return;
        }
        case Kind::ChannelBind:
            if (auto c = channels.find(t.peer); c != channels.end()) {
                c->second.bound = true;
                c->second.inFlight = false;
                c->second.refreshAt = now + kChannelRefresh;
            }
            return;
        }
    }

    void onAllocated(const stun::Message& m, TimePoint now) {
        const auto relayedAddress = m.xorAddress(stun::attr::XorRelayedAddress);
        if (!relayedAddress) {
            fail("the relay " + serverText() + " allocated without a relayed address");
            return;
        }
        relayed = fromStun(*relayedAddress);
        const auto mappedAddress = m.xorAddress(stun::attr::XorMappedAddress);
        const Endpoint mapped = mappedAddress ? fromStun(*mappedAddress) : Endpoint();
        const std::uint32_t lifetime = m.u32(stun::attr::Lifetime).value_or(kDefaultLifetime);
        state = State::Allocated;
        scheduleRefresh(lifetime, now);
        ctx.log().print(LogLevel::Info, "The relay %s gave this node the relayed address %s for "
                        "%u s (it sees this node at %s).", serverText().c_str(),
                        endpointText(*relayed).c_str(), lifetime, endpointText(mapped).c_str());
        // Peers permitted while the allocation was being made.
        for (auto& [ip, p] : permissions)
            if (!p.inFlight && !p.granted && !p.refused)
                askPermission(ip, now);
        const Endpoint relayedCopy = *relayed;
        auto allocated = callbacks.allocated;
        if (allocated)
            allocated(relayedCopy, mapped);
    }

    // RFC 8656 section 7.1: refresh before the lifetime ends; here a minute early, or at half
    // the lifetime when that is sooner.
    void scheduleRefresh(std::uint32_t lifetime, TimePoint now) {
        const Duration life = std::chrono::seconds(lifetime);
        refreshAt = now + std::min<Duration>(life - 60s, life / 2);
    }

    // ---- permissions, channels, data -------------------------------------------------------

    void askPermission(const asio::ip::address& ip, TimePoint now) {
        auto c = std::find_if(channels.begin(), channels.end(),
                              [&](const auto& entry) { return entry.first.address() == ip; });
        if (c == channels.end())
            return;
        permissions[ip].inFlight = true;
        if (!request(Kind::CreatePermission, c->first, now))
            permissions[ip].inFlight = false;
    }

    void onPermitted(const Endpoint& peer, Channel& channel, TimePoint now) {
        // Queued datagrams go out as Send indications; a channel is bound after the
        // permission, so the first datagrams never wait for it.
        while (!channel.queued.empty()) {
            sendIndication(peer, channel.queued.front());
            channel.queued.pop_front();
        }
        if (channel.number != 0 && !channel.bound && !channel.inFlight) {
            channel.inFlight = true;
            if (!request(Kind::ChannelBind, peer, now))
                channel.inFlight = false;
        }
    }

    void sendIndication(const Endpoint& peer, proto::ByteView data) {
        auto m = stun::Message::make(stun::Method::Send, stun::Class::Indication);
        if (!m)
            return;
        m->addXorAddress(stun::attr::XorPeerAddress, toStun(peer));
        m->addBytes(stun::attr::Data, data);
        const proto::Bytes wire = stun::encode(*m);
        if (!wire.empty())
            ctx.sendTo(config.server, wire);
    }

    void onIndication(const stun::Message& m, TimePoint now) {
        if (m.method != stun::Method::Data)
            return;
        const auto peer = m.xorAddress(stun::attr::XorPeerAddress);
        const auto* data = m.find(stun::attr::Data);
        if (!peer || data == nullptr)
            return;
        deliver(fromStun(*peer), data->value, now);
    }

    void onChannelData(const stun::ChannelData& frame, TimePoint now) {
        for (const auto& [peer, channel] : channels)
            if (channel.number == frame.channel && channel.bound) {
                const Endpoint from = peer;
                deliver(from, frame.data, now);
                return;
            }
    }

    void deliver(const Endpoint& peer, proto::ByteView data, TimePoint now) {
        auto received = callbacks.received;
        if (received)
            received(peer, data, now);
    }

    // ---- time --------------------------------------------------------------------------------

    // One due retransmission or timeout; false when the client failed (and must not be touched).
    bool retransmit(TimePoint now) {
        for (auto& t : pending) {
            if (now < t.nextAt)
                continue;
            if (t.sent >= kRc) {
                char over[32];
                std::snprintf(over, sizeof over, "%.1f",
                              std::chrono::duration<double>(now - t.firstSent).count());
                fail("the relay " + serverText() + " did not answer (" + std::to_string(kRc) +
                     " " + methodName(t.kind) + " requests over " + over + " s)");
                return false;
            }
            ctx.sendTo(config.server, t.wire);
            if (t.sent == 0)
                t.firstSent = t.nextAt;
            ++t.sent;
            // The schedule runs from when each request was due, so a late tick shifts nothing.
            t.nextAt += t.sent < kRc ? kRto * (1 << (t.sent - 1)) : kRto * kRm;
        }
        return true;
    }

    void refreshDue(TimePoint now) {
        const auto inFlight = [&](Kind kind, const Endpoint* peer) {
            return std::any_of(pending.begin(), pending.end(), [&](const Transaction& t) {
                return t.kind == kind && (peer == nullptr || t.peer == *peer);
            });
        };
        if (now >= refreshAt && !inFlight(Kind::Refresh, nullptr))
            request(Kind::Refresh, Endpoint(), now);
        for (auto& [ip, p] : permissions)
            if (p.granted && !p.inFlight && now >= p.refreshAt) {
                askPermission(ip, now);
                p.refreshAt = now + kPermissionRefresh;   // next try if this one goes unanswered
            }
        for (auto& [peer, channel] : channels)
            if (channel.bound && !channel.inFlight && now >= channel.refreshAt) {
                channel.inFlight = request(Kind::ChannelBind, peer, now);
                channel.refreshAt = now + kChannelRefresh;
            }
    }
};

TurnClient::TurnClient(NodeContext& ctx, TurnServerConfig config, Callbacks callbacks)
    : m_impl(std::make_unique<Impl>(ctx, std::move(config), std::move(callbacks))) {}

TurnClient::~TurnClient() = default;

const Endpoint& TurnClient::server() const { return m_impl->config.server; }

void TurnClient::start(TimePoint now) {
    if (m_impl->state != Impl::State::Idle)
        return;
    m_impl->state = Impl::State::Allocating;
    // RFC 8489 section 9.2.3: the first request carries no credentials; the 401 names the
    // realm and a nonce.
    if (!m_impl->request(Kind::Allocate, Endpoint(), now))
        m_impl->fail("the relay " + m_impl->serverText() +
                     " could not be asked: no random transaction id");
}

void TurnClient::stop() {
    if (m_impl->state != Impl::State::Idle && m_impl->key) {
        // RFC 8656 section 7: LIFETIME 0 deletes the allocation; sent once, as it is only a
        // courtesy (the allocation times out on the server anyway). Also while a signed
        // Allocate is in flight, which the relay may have granted already.
        m_impl->request(Kind::Refresh, Endpoint(), Clock::now(), {}, 0u, false);
    }
    m_impl->forgetAllocation();
}

void TurnClient::setCredentials(const std::string& username, const std::string& password) {
    proto::secureWipe(m_impl->config.password.data(), m_impl->config.password.size());
    m_impl->config.username = username;
    m_impl->config.password = password;
    m_impl->deriveKey();
}

bool TurnClient::allocated() const { return m_impl->state == Impl::State::Allocated; }

std::optional<Endpoint> TurnClient::relayedAddress() const { return m_impl->relayed; }

void TurnClient::permit(const Endpoint& endpoint, TimePoint now) {
    const Endpoint peer = canonical(endpoint);
    auto [channel, added] = m_impl->channels.try_emplace(peer);
    if (added && m_impl->nextChannel <= stun::kMaxChannel)
        channel->second.number = m_impl->nextChannel++;   // never reused within one allocation
    auto& p = m_impl->permissions[peer.address()];
    if (m_impl->state != Impl::State::Allocated || p.refused)
        return;
    if (p.granted)
        m_impl->onPermitted(peer, channel->second, now);
    else if (!p.inFlight)
        m_impl->askPermission(peer.address(), now);
}

void TurnClient::forget(const Endpoint& endpoint) {
    const Endpoint peer = canonical(endpoint);
    m_impl->channels.erase(peer);
    auto& pending = m_impl->pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const auto& t) {
                                     return t.kind == Kind::ChannelBind && t.peer == peer;
                                 }),
                  pending.end());
    const bool ipInUse = std::any_of(m_impl->channels.begin(), m_impl->channels.end(),
                                     [&](const auto& c) { return c.first.address() == peer.address(); });
    if (!ipInUse) {
        m_impl->permissions.erase(peer.address());
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [&](const auto& t) {
                                         return t.kind == Kind::CreatePermission &&
                                                t.peer.address() == peer.address();
                                     }),
                      pending.end());
    }
}

bool TurnClient::sendTo(const Endpoint& endpoint, proto::ByteView data, TimePoint) {
    const Endpoint peer = canonical(endpoint);
    auto c = m_impl->channels.find(peer);
    if (m_impl->state != Impl::State::Allocated || c == m_impl->channels.end())
        return false;
    const auto& p = m_impl->permissions[peer.address()];
    if (p.refused)
        return false;
    Impl::Channel& channel = c->second;
    if (!p.granted) {
        if (channel.queued.size() < kMaxQueued)
            channel.queued.emplace_back(data.begin(), data.end());
        return true;
    }
    if (channel.bound) {
        const proto::Bytes frame = stun::encodeChannelData(channel.number, data);
        if (!frame.empty())
            m_impl->ctx.sendTo(m_impl->config.server, frame);
        return !frame.empty();
    }
    m_impl->sendIndication(peer, data);
    return true;
}

void TurnClient::onDatagram(proto::ByteView datagram, TimePoint now) {
    if (m_impl->state == Impl::State::Idle)
        return;
    if (auto frame = stun::decodeChannelData(datagram)) {
        m_impl->onChannelData(*frame, now);
        return;
    }
    const auto m = stun::decode(datagram);
    if (!m)
        return;
    if (m->cls == stun::Class::Indication)
        m_impl->onIndication(*m, now);
    else if (m->cls == stun::Class::Success || m->cls == stun::Class::Error)
        m_impl->onResponse(datagram, *m, now);
}

void TurnClient::tick(TimePoint now) {
    if (m_impl->state == Impl::State::Idle || !m_impl->retransmit(now))
        return;
    if (m_impl->state == Impl::State::Allocated)
        m_impl->refreshDue(now);
}

std::optional<TimePoint> TurnClient::nextDeadline() const {
    if (m_impl->state == Impl::State::Idle)
        return std::nullopt;
    std::optional<TimePoint> next;
    const auto consider = [&](TimePoint t) {
        if (!next || t < *next)
            next = t;
    };
    for (const auto& t : m_impl->pending)
        consider(t.nextAt);
    if (m_impl->state == Impl::State::Allocated) {
        consider(m_impl->refreshAt);
        for (const auto& [ip, p] : m_impl->permissions)
            if (p.granted)
                consider(p.refreshAt);
        for (const auto& [peer, channel] : m_impl->channels)
            if (channel.bound)
                consider(channel.refreshAt);
    }
    return next;
}

} // namespace kw::node
