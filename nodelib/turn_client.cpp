#include "nodelib/turn_client_impl.h"

#include <algorithm>
#include <cstdio>

namespace kw::node {
namespace stun = proto::stun;
using namespace turn;

namespace {

constexpr std::uint32_t kDefaultLifetime = 600;    // RFC 8656 section 3.2
constexpr std::uint32_t kTransportUdp = 17u << 24; // REQUESTED-TRANSPORT: protocol, RFFU
constexpr std::uint32_t kFamilyIpv6 = 0x02u << 24; // REQUESTED-ADDRESS-FAMILY: family, RFFU
constexpr int kMaxStaleNonces = 3;                 // 438s in a row before we give up
// coturn keeps a deleted allocation for about a second and answers a new Allocate on the same
// 5-tuple with 437 meanwhile; an allocation that is really still there outlives these retries.
constexpr int kMaxMismatches = 3;
constexpr Duration kMismatchRetry = 1s;
constexpr std::size_t kMaxReasonPhrase = 64;
constexpr Duration kMinLifetime = 10s;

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

// What the server said, fit for a log line: printable ASCII only, and short.
std::string errorText(const std::optional<stun::ErrorCode>& error) {
    if (!error) return "an error without a code";
    std::string phrase;
    for (char c : error->reason)
        if (c >= 0x20 && c < 0x7F && phrase.size() < kMaxReasonPhrase) phrase.push_back(c);
    return std::to_string(error->code) + (phrase.empty() ? "" : " " + phrase);
}

// The attributes we understand in a response (RFC 8489 section 6.3.3: any other
// comprehension-required one fails the transaction).
constexpr std::uint16_t kKnownAttributes[] = {
    stun::attr::MappedAddress,
    stun::attr::Username,
    stun::attr::ErrorCode,
    stun::attr::UnknownAttributes,
    stun::attr::ChannelNumber,
    stun::attr::Lifetime,
    stun::attr::XorPeerAddress,
    stun::attr::Data,
    stun::attr::Realm,
    stun::attr::Nonce,
    stun::attr::XorRelayedAddress,
    stun::attr::RequestedTransport,
    stun::attr::XorMappedAddress,
    0x001C, // MESSAGE-INTEGRITY-SHA256: coturn does not send it, and SHA-1's MI is checked
    0x001D, // PASSWORD-ALGORITHM
    0x001E, // USERHASH
};

} // namespace

const char* relayTransportName(RelayTransport transport) {
    switch (transport) {
    case RelayTransport::Udp: return "UDP";
    case RelayTransport::Tcp: return "TCP";
    case RelayTransport::Tls: return "TLS";
    }
    return "?";
}

void TurnClient::Impl::forgetAllocation() {
    if (key) proto::secureWipe(key->data(), key->size());
    key.reset();
    realm.clear();
    nonce.clear();
    relayed.reset();
    relayedOther.reset();
    familyProblem.clear();
    pending.clear();
    permissions.clear();
    channels.clear();
    nextChannel = stun::kMinChannel;
    state = State::Idle;
    closeStream();
    if (nextCredentials) {
        useCredentials(nextCredentials->first, nextCredentials->second);
        dropNextCredentials();
    }
}

void TurnClient::Impl::useCredentials(const std::string& username, const std::string& password) {
    proto::secureWipe(config.password.data(), config.password.size());
    config.username = username;
    config.password = password;
}

void TurnClient::Impl::dropNextCredentials() {
    if (nextCredentials)
        proto::secureWipe(nextCredentials->second.data(), nextCredentials->second.size());
    nextCredentials.reset();
}

// The owner's failed() may call anything, even start() again: the client is idle first,
// and nothing touches this object after the call.
void TurnClient::Impl::fail(const std::string& reason) {
    ctx.log().print(LogLevel::Debug, "TURN: %s.", reason.c_str());
    forgetAllocation();
    auto failed = callbacks.failed;
    if (failed) failed(reason);
}

void TurnClient::Impl::deriveKey() {
    if (realm.empty()) return;
    if (key) proto::secureWipe(key->data(), key->size());
    key = stun::longTermKey(config.username, realm, config.password);
}

// Builds and sends a request; false when it could not even be built (the RNG failed).
bool TurnClient::Impl::request(Kind kind, const Endpoint& peer, TimePoint now, Retry retry,
                               std::optional<std::uint32_t> lifetime, bool track) {
    auto m = stun::Message::make(stunMethod(kind), stun::Class::Request);
    if (!m) return false;
    switch (kind) {
    case Kind::Allocate:
        m->addU32(stun::attr::RequestedTransport, kTransportUdp);
        if (askDual) {
            // RFC 8656 section 7.2: IPv4 and, in addition, IPv6, so that an IPv4-only peer and
            // an IPv6-only one both reach this node through the relay (and it them).
            m->addU32(stun::attr::AdditionalAddressFamily, kFamilyIpv6);
        } else if (config.server.address().is_v6()) {
            // Section 7.1: the relayed address is IPv4 unless asked otherwise; a relay that we
            // reach over IPv6 gives an IPv6 one, the family its peers then use.
            m->addU32(stun::attr::RequestedAddressFamily, kFamilyIpv6);
        }
        break;
    case Kind::Refresh:
        if (lifetime) m->addU32(stun::attr::Lifetime, *lifetime);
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
    Transaction t{kind,
                  m->id,
                  {},
                  peer,
                  authenticated,
                  retry.staleNonces,
                  retry.mismatches,
                  urgent && (kind == Kind::Allocate || kind == Kind::Refresh),
                  1,
                  now,
                  now + kRto};
    t.wire = authenticated ? stun::encode(*m, proto::ByteView(*key)) : stun::encode(*m);
    if (t.wire.empty()) return false;
    if (retry.delay > Duration::zero()) {
        t.sent = 0;
        t.nextAt = now + retry.delay;
    } else {
        transmit(t.wire);
    }
    if (track) pending.push_back(std::move(t));
    return true;
}

void TurnClient::Impl::onResponse(proto::ByteView datagram, const stun::Message& m, TimePoint now) {
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const Transaction& t) { return t.id == m.id; });
    if (it == pending.end() || stunMethod(it->kind) != m.method)
        return; // a late answer to a retransmission, or not ours
    // A success to an authenticated request must prove that the server knows our key
    // (RFC 8489 section 9.2.5); anything else may be forged by whoever sees our packets, and
    // the retransmissions go on as if it had not arrived.
    const bool integrityOk = key && stun::verifyIntegrity(datagram, m, *key);
    if (it->authenticated && !integrityOk && (m.cls == stun::Class::Success || m.integrityOffset)) {
        ctx.log().print(LogLevel::Debug,
                        "TURN: dropped a %s response from %s whose "
                        "MESSAGE-INTEGRITY does not match our credentials.",
                        methodName(it->kind), serverText().c_str());
        return;
    }
    Transaction t = std::move(*it);
    pending.erase(it);
    answered = true;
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

void TurnClient::Impl::onError(const Transaction& t, const stun::Message& m, TimePoint now) {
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
        ctx.log().print(LogLevel::Debug,
                        "TURN: the relay %s took our nonce as stale (438); "
                        "asking again with its new one.",
                        serverText().c_str());
        nonce = *m.string(stun::attr::Nonce);
        if (auto r = m.string(stun::attr::Realm); r && *r != realm) {
            realm = *r;
            deriveKey();
        }
        resend(t, now, Retry{t.staleNonces + 1, t.mismatches, {}});
        return;
    }
    if ((code == 440 || code == 400) && t.kind == Kind::Allocate && askDual) {
        // Section 7.2: a relay that cannot give both families refuses the pair (440), and one
        // that does not know the attribute's use may call it a bad request: one family then.
        askDual = false;
        familyProblem = "it answered " + errorText(error) + " to a request for both families";
        ctx.log().print(LogLevel::Info,
                        "The relay %s gives no relayed address of each family (%s); asking for "
                        "one of its own family.",
                        serverText().c_str(), errorText(error).c_str());
        resend(t, now, Retry{t.staleNonces, t.mismatches, {}});
        return;
    }
    if (code == 437 && t.kind == Kind::Allocate && t.mismatches < kMaxMismatches) {
        resend(t, now, Retry{t.staleNonces, t.mismatches + 1, kMismatchRetry});
        return;
    }
    const std::string said = errorText(error);
    if (code == 437 && t.kind != Kind::Allocate) {
        // RFC 8656 section 7.2: the relay has no allocation for this 5-tuple any more (it
        // restarted, or our NAT moved the mapping that it was made on).
        fail("the relay " + serverText() + " lost this node's allocation (" + said + " to " +
             methodName(t.kind) + ")");
        return;
    }
    switch (t.kind) {
    case Kind::Allocate:
        if (code == 440) {
            // Section 7.1: no relayed address of the one family asked for (the relay's own).
            fail("the relay " + serverText() + " refused the allocation: " + said + " (it has no " +
                 (config.server.address().is_v6() ? "IPv6" : "IPv4") +
                 " relayed address for this node)");
            return;
        }
        fail("the relay " + serverText() + " refused the allocation: " + said);
        return;
    case Kind::Refresh:
        fail("the relay " + serverText() + " refused to refresh the allocation: " + said);
        return;
    case Kind::CreatePermission:
    case Kind::ChannelBind:
        if (t.kind == Kind::CreatePermission)
            onPermissionAnswer(t, &said, now);
        else
            onChannelAnswer(t, &said, now);
        // coturn answers a request on an allocation that it no longer holds with 400 too: a
        // Refresh tells a lost allocation (437, made again) from a refusal of this address.
        if (code == 400) probeAllocation(now);
        return;
    }
}

void TurnClient::Impl::resend(const Transaction& t, TimePoint now, Retry retry) {
    if (!request(t.kind, t.peer, now, retry))
        fail("the relay " + serverText() + " could not be asked: no random transaction id");
}

void TurnClient::Impl::onSuccess(const Transaction& t, const stun::Message& m, TimePoint now) {
    switch (t.kind) {
    case Kind::Allocate: onAllocated(m, now); return;
    case Kind::Refresh: {
        urgent = false;
        const std::uint32_t lifetime = m.u32(stun::attr::Lifetime).value_or(kDefaultLifetime);
        scheduleRefresh(lifetime, now);
        return;
    }
    case Kind::CreatePermission: onPermissionAnswer(t, nullptr, now); return;
    case Kind::ChannelBind: onChannelAnswer(t, nullptr, now); return;
    }
}

void TurnClient::Impl::onAllocated(const stun::Message& m, TimePoint now) {
    const auto relayedAddresses = m.xorAddresses(stun::attr::XorRelayedAddress);
    // The one of the relay's own family first, as before dual allocations; the other beside it.
    const bool ownV6 = config.server.address().is_v6();
    relayed.reset();
    for (const auto& a : relayedAddresses) {
        const Endpoint ep = fromStun(a);
        // coturn fills the place of a family that it did not allocate with 0.0.0.0:0.
        if (ep.port() == 0 || ep.address().is_unspecified()) continue;
        if (!relayed && ep.address().is_v6() == ownV6) {
            relayed = ep;
        } else if (!relayedOther &&
                   (!relayed || ep.address().is_v6() != relayed->address().is_v6())) {
            relayedOther = ep;
        }
    }
    if (!relayed) {
        relayed = relayedOther;
        relayedOther.reset();
    }
    if (!relayed) {
        fail("the relay " + serverText() + " allocated without a relayed address");
        return;
    }
    if (const stun::Attribute* a = m.find(stun::attr::AddressErrorCode);
        a && a->value.size() >= 4) {
        // Section 18.12: family, reserved, class and number, then the reason phrase.
        const unsigned failedCode = (a->value[2] & 0x07u) * 100 + a->value[3];
        std::string reason(a->value.begin() + 4, a->value.end());
        if (reason.size() > kMaxReasonPhrase) reason.resize(kMaxReasonPhrase);
        for (char& c : reason)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        familyProblem = std::string("it gave no ") + (a->value[0] == 0x02 ? "IPv6" : "IPv4") +
                        " relayed address (" + std::to_string(failedCode) +
                        (reason.empty() ? "" : " " + reason) + ")";
    }
    const auto mappedAddress = m.xorAddress(stun::attr::XorMappedAddress);
    const Endpoint mapped = mappedAddress ? fromStun(*mappedAddress) : Endpoint();
    const std::uint32_t lifetime = m.u32(stun::attr::Lifetime).value_or(kDefaultLifetime);
    state = State::Allocated;
    scheduleRefresh(lifetime, now);
    urgent = false;
    ctx.log().print(LogLevel::Info,
                    "The relay %s gave this node the relayed address %s for "
                    "%u s over TURN/%s (it sees this node at %s).",
                    serverText().c_str(),
                    (endpointText(*relayed) +
                     (relayedOther ? " and " + endpointText(*relayedOther) : std::string()))
                        .c_str(),
                    lifetime, relayTransportName(config.transport), endpointText(mapped).c_str());
    if (!relayedOther && !familyProblem.empty())
        ctx.log().print(LogLevel::Info,
                        "The relay %s: %s; peers of that family cannot be reached "
                        "through it.",
                        serverText().c_str(), familyProblem.c_str());
    // Peers permitted while the allocation was being made.
    for (auto& [ip, p] : permissions)
        if (!p.inFlight && !p.granted && !p.refused) askPermission(ip, now);
    const Endpoint relayedCopy = *relayed;
    auto allocated = callbacks.allocated;
    if (allocated) allocated(relayedCopy, mapped);
}

// RFC 8656 section 7.1: refresh before the lifetime ends; here a minute early, or at half
// the lifetime when that is sooner. When a minute early would leave less than a quarter of a
// short lifetime, half it is; and a relay that grants (nearly) nothing gets no flood.
void TurnClient::Impl::scheduleRefresh(std::uint32_t lifetime, TimePoint now) {
    const Duration life = std::max<Duration>(std::chrono::seconds(lifetime), kMinLifetime);
    const Duration early = life - 60s;
    refreshAt = now + (early > life / 4 ? std::min<Duration>(early, life / 2) : life / 2);
}

// One due retransmission or timeout; false when the client failed (and must not be touched).
bool TurnClient::Impl::retransmit(TimePoint now) {
    for (auto& t : pending) {
        if (now < t.nextAt) continue;
        // An urgent request over UDP goes out every kUrgentRto for as long as any request
        // waits (kGiveUp), so that a relay that comes back late in that time is heard at once.
        const bool everySecond = t.urgent && !overStream();
        if (everySecond ? t.sent > 0 && now - t.firstSent >= kGiveUp : t.sent >= kRc) {
            char over[32];
            std::snprintf(over, sizeof over, "%.1f",
                          std::chrono::duration<double>(now - t.firstSent).count());
            fail("the relay " + serverText() + " did not answer (" + std::to_string(t.sent) + " " +
                 methodName(t.kind) + " requests over " + over + " s)");
            return false;
        }
        // RFC 8489 section 6.2.2: over TCP the request is not sent again (the stream delivers
        // it or breaks); the schedule only times the transaction out.
        if (!overStream() || t.sent == 0) transmit(t.wire);
        if (t.sent == 0) t.firstSent = t.nextAt;
        ++t.sent;
        // The schedule runs from when each request was due, so a late timer shifts nothing.
        Duration gap = t.sent < kRc ? kRto * (1 << (t.sent - 1)) : kRto * kRm;
        if (everySecond) gap = std::min(gap, kUrgentRto);
        t.nextAt += gap;
    }
    return true;
}

void TurnClient::Impl::refreshDue(TimePoint now) {
    const bool refreshing = std::any_of(pending.begin(), pending.end(), [](const Transaction& t) {
        return t.kind == Kind::Refresh;
    });
    if (now >= refreshAt && !refreshing) request(Kind::Refresh, Endpoint(), now);
    refreshPeers(now);
}

TurnClient::TurnClient(NodeContext& ctx, TurnServerConfig config, Callbacks callbacks)
    : m_impl(std::make_unique<Impl>(ctx, std::move(config), std::move(callbacks))) {}

TurnClient::~TurnClient() = default;

const Endpoint& TurnClient::server() const { return m_impl->config.server; }

void TurnClient::start(TimePoint now) {
    if (m_impl->state != Impl::State::Idle) return;
    m_impl->state = Impl::State::Allocating;
    m_impl->answered = false;
    if (m_impl->overStream() && !m_impl->openStream(now)) return;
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
    if (m_impl->state == Impl::State::Idle) {
        m_impl->useCredentials(username, password);
        return;
    }
    // The relay ties an allocation to the username it was made with and answers any other
    // with 441 Wrong Credentials (RFC 8656 section 5), so the pair waits for the next one.
    m_impl->dropNextCredentials();
    m_impl->nextCredentials = {username, password};
}

bool TurnClient::allocated() const { return m_impl->state == Impl::State::Allocated; }

std::optional<Endpoint> TurnClient::relayedAddress() const { return m_impl->relayed; }

std::vector<Endpoint> TurnClient::relayedAddresses() const {
    std::vector<Endpoint> out;
    if (m_impl->relayed) out.push_back(*m_impl->relayed);
    if (m_impl->relayedOther) out.push_back(*m_impl->relayedOther);
    return out;
}

std::string TurnClient::familyProblem() const { return m_impl->familyProblem; }

void TurnClient::Impl::onMessage(proto::ByteView message, TimePoint now) {
    if (state == State::Idle) return;
    if (auto frame = stun::decodeChannelData(message)) {
        onChannelData(*frame, now);
        return;
    }
    const auto m = stun::decode(message);
    if (!m) return;
    if (m->cls == stun::Class::Indication)
        onIndication(*m, now);
    else if (m->cls == stun::Class::Success || m->cls == stun::Class::Error)
        onResponse(message, *m, now);
}

void TurnClient::onDatagram(proto::ByteView datagram, TimePoint now) {
    if (m_impl->overStream()) return;
    m_impl->onMessage(datagram, now);
}

bool TurnClient::answered() const { return m_impl->answered; }

void TurnClient::Impl::probeAllocation(TimePoint now) {
    if (state != State::Allocated) return;
    if (std::any_of(pending.begin(), pending.end(),
                    [](const Transaction& t) { return t.kind == Kind::Refresh; }))
        return;
    urgent = true;
    request(Kind::Refresh, Endpoint(), now);
}

void TurnClient::probe(TimePoint now) { m_impl->probeAllocation(now); }

void TurnClient::onTimer(TimePoint now) {
    if (m_impl->state == Impl::State::Idle || !m_impl->retransmit(now)) return;
    if (m_impl->state == Impl::State::Allocated) m_impl->refreshDue(now);
}

std::optional<TimePoint> TurnClient::nextDeadline() const {
    if (m_impl->state == Impl::State::Idle) return std::nullopt;
    std::optional<TimePoint> next;
    const auto consider = [&](TimePoint t) {
        if (!next || t < *next) next = t;
    };
    for (const auto& t : m_impl->pending) consider(t.nextAt);
    if (m_impl->state == Impl::State::Allocated) {
        // A Refresh in flight has its own retransmissions; the next one waits for its answer.
        if (std::none_of(m_impl->pending.begin(), m_impl->pending.end(),
                         [](const Impl::Transaction& t) { return t.kind == Kind::Refresh; }))
            consider(m_impl->refreshAt);
        for (const auto& [ip, p] : m_impl->permissions)
            if (p.granted) consider(p.refreshAt);
        for (const auto& [peer, channel] : m_impl->channels)
            if (channel.bound) consider(channel.refreshAt);
    }
    return next;
}

} // namespace kw::node
