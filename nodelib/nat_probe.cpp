// The netcheck: STUN Binding requests (RFC 8489) to the relay, compared with what the connect
// server sees, and RFC 5780's tests where the relay offers them.
#include "nodelib/nat_probe.h"

#include "nodelib/candidates.h"

#include <algorithm>

namespace kw::node {
namespace {

using namespace std::chrono_literals;
using proto::NatFiltering;
using proto::NatMapping;
namespace stun = proto::stun;

// RFC 5780 section 7: CHANGE-REQUEST (comprehension-required) and OTHER-ADDRESS.
constexpr std::uint16_t kChangeRequest = 0x0003;
constexpr std::uint16_t kOtherAddress = 0x802C;
constexpr std::uint32_t kChangeIp = 0x04;
constexpr std::uint32_t kChangePort = 0x02;

using nat::kFirstGap;
using nat::kGiveUp;
using nat::kMinTestGap;
using nat::kMinTestWait;
using nat::kTestWaitRtts;

Endpoint fromStun(const stun::Address& a) {
    if (a.v6) {
        asio::ip::address_v6::bytes_type b{};
        std::copy(a.ip.begin(), a.ip.end(), b.begin());
        return canonical(Endpoint(asio::ip::address_v6(b), a.port));
    }
    asio::ip::address_v4::bytes_type b{};
    std::copy(a.ip.begin(), a.ip.begin() + 4, b.begin());
    return Endpoint(asio::ip::address_v4(b), a.port);
}

// OTHER-ADDRESS has MAPPED-ADDRESS's layout (RFC 5780 section 7.4, RFC 8489 section 14.1).
std::optional<Endpoint> plainAddress(const stun::Message& m, std::uint16_t type) {
    const stun::Attribute* attr = m.find(type);
    if (!attr) return std::nullopt;
    const proto::Bytes& v = attr->value;
    if (v.size() < 4) return std::nullopt;
    stun::Address a;
    a.port = static_cast<std::uint16_t>(v[2] << 8 | v[3]);
    if (v[1] == 0x01 && v.size() == 8) {
        std::copy(v.begin() + 4, v.end(), a.ip.begin());
    } else if (v[1] == 0x02 && v.size() == 20) {
        a.v6 = true;
        std::copy(v.begin() + 4, v.end(), a.ip.begin());
    } else {
        return std::nullopt;
    }
    return fromStun(a);
}

bool sameFamily(const Endpoint& a, const Endpoint& b) {
    return a.address().is_v4() == b.address().is_v4();
}

bool isOwnAddress(const Endpoint& seen, const NatObservations& s) {
    if (seen.port() != s.localPort) return false;
    if (seen.address().is_loopback()) return true;
    return std::find(s.localAddresses.begin(), s.localAddresses.end(), seen.address()) !=
           s.localAddresses.end();
}

} // namespace

bool directCannotWork(const proto::NatBehaviour& own, const proto::NatBehaviour& peer) {
    const auto dependent = [](const proto::NatBehaviour& b) {
        return b.mapping == NatMapping::EndpointDependent;
    };
    const auto strict = [](const proto::NatBehaviour& b) {
        return b.filtering == NatFiltering::AddressAndPortDependent;
    };
    return (dependent(own) && (dependent(peer) || strict(peer))) ||
           (dependent(peer) && strict(own));
}

NatMapping classifyMapping(const NatObservations& s) {
    if (!s.relaySees || !s.relay) return NatMapping::Unknown;
    if (isOwnAddress(*s.relaySees, s)) return NatMapping::None;
    // A second mapping that differs from the first proves a mapping per destination (RFC 5780
    // section 4.3), whether the destinations differ in address or in port only.
    if (s.serverSees && s.server && sameFamily(*s.server, *s.relay) &&
        *s.serverSees != *s.relaySees)
        return NatMapping::EndpointDependent;
    if (s.otherSees && *s.otherSees != *s.relaySees) return NatMapping::EndpointDependent;
    // The same mapping toward another address: endpoint-independent. Toward another port of
    // the same host it proves nothing about other addresses (an address-dependent mapping
    // would look the same), so one host for both stays unknown without the relay's other
    // address.
    if (s.otherSees && s.other && s.other->address() != s.relay->address())
        return NatMapping::EndpointIndependent;
    if (s.serverSees && s.server && s.server->address() != s.relay->address() &&
        sameFamily(*s.server, *s.relay))
        return NatMapping::EndpointIndependent;
    return NatMapping::Unknown;
}

NatFiltering classifyFiltering(const NatObservations& s) {
    // RFC 5780 section 4.4: an answer from another address and port passes any filter but an
    // endpoint-independent one; from the same address and another port, any but one that
    // filters by port too.
    if (s.changedAddressAnswered == true) return NatFiltering::EndpointIndependent;
    if (s.changedPortAnswered == true) return NatFiltering::AddressDependent;
    if (s.changedPortAnswered == false) return NatFiltering::AddressAndPortDependent;
    return NatFiltering::Unknown;
}

NatProbe::NatProbe(NodeContext& ctx, std::optional<HostPort> relay, Events events)
    : m_ctx(ctx), m_config(std::move(relay)), m_events(std::move(events)),
      m_alive(std::make_shared<bool>(true)) {}

NatProbe::~NatProbe() = default;

void NatProbe::start(const Endpoint& server, const std::optional<Endpoint>& serverSees,
                     std::vector<asio::ip::address> localAddresses, std::uint16_t localPort,
                     TimePoint now) {
    const std::optional<Endpoint> sees = serverSees ? std::optional(canonical(*serverSees))
                                                    : std::nullopt;
    if (m_told && m_seen.serverSees == sees && m_seen.server == canonical(server)) {
        // The same mapping as before: the result holds; the new session hears it again.
        if (m_events.measured) m_events.measured(m_behaviour, now);
        return;
    }
    m_seen = NatObservations{};
    m_seen.server = canonical(server);
    m_seen.serverSees = sees;
    m_seen.localAddresses = std::move(localAddresses);
    m_seen.localPort = localPort;
    m_told = false;
    if (!m_config) {
        finish(now);
        return;
    }
    if (m_relay) {
        measure(now);
        return;
    }
    asio::error_code ec;
    auto address = asio::ip::make_address(m_config->host, ec);
    if (!ec) {
        m_relay = canonical(Endpoint(address, m_config->port));
        measure(now);
        return;
    }
    if (m_resolving) return;
    m_resolving = true;
    auto resolver = std::make_shared<asio::ip::udp::resolver>(m_ctx.io());
    std::weak_ptr<bool> alive = m_alive;
    resolver->async_resolve(m_config->host, std::to_string(m_config->port),
                            [this, resolver,
                             alive](const asio::error_code& err,
                                    const asio::ip::udp::resolver::results_type& results) {
                                if (err == asio::error::operation_aborted || alive.expired())
                                    return;
                                m_resolving = false;
                                const bool ipv6 = m_ctx.socketIsIpv6();
                                for (const auto& entry : results) {
                                    if (entry.endpoint().address().is_v6() && !ipv6) continue;
                                    m_relay = canonical(entry.endpoint());
                                    break;
                                }
                                if (m_relay) {
                                    measure(Clock::now());
                                } else {
                                    finish(Clock::now());
                                }
                                m_ctx.deadlinesChanged();
                            });
}

void NatProbe::measure(TimePoint now) {
    m_requests.clear();
    m_testsEnd.reset();
    m_otherSent = false;
    m_seen.relay = m_relay;
    m_givesUp = now + kGiveUp;
    send(Test::Mapping, *m_relay, 0, now);
}

void NatProbe::send(Test test, const Endpoint& to, std::uint32_t changeFlags, TimePoint now) {
    auto m = stun::Message::make(stun::Method::Binding, stun::Class::Request);
    if (!m) return;
    if (changeFlags != 0) m->addU32(kChangeRequest, changeFlags);
    Request r;
    r.test = test;
    r.id = m->id;
    r.datagram = stun::encode(*m);
    r.to = to;
    r.firstSent = now;
    r.gap = test == Test::Mapping ? kFirstGap
                                  : std::max<Duration>(kMinTestGap, 2 * m_relayRtt.value_or(0ms));
    r.nextSend = now + r.gap;
    m_ctx.sendTo(to, r.datagram);
    m_requests.push_back(std::move(r));
}

bool NatProbe::claims(proto::ByteView datagram) const {
    if (m_requests.empty() || datagram.size() < stun::kHeaderSize || !stun::looksLikeStun(datagram))
        return false;
    return std::any_of(m_requests.begin(), m_requests.end(), [&](const Request& r) {
        return std::equal(r.id.begin(), r.id.end(), datagram.begin() + 8);
    });
}

void NatProbe::onDatagram(proto::ByteView datagram, const Endpoint& from, TimePoint now) {
    auto m = stun::decode(datagram);
    if (!m || m->method != stun::Method::Binding) return;
    auto it = std::find_if(m_requests.begin(), m_requests.end(),
                           [&](const Request& r) { return r.id == m->id; });
    if (it == m_requests.end()) return;
    const Request r = *it;
    m_requests.erase(it);
    const bool success = m->cls == stun::Class::Success;
    const auto mapped = m->xorAddress(stun::attr::XorMappedAddress);
    switch (r.test) {
    case Test::Mapping:
        if (!success || !mapped) {
            m_ctx.log().print(LogLevel::Info,
                              "The relay %s answered the NAT check without a mapped address; "
                              "this node's NAT stays unknown.",
                              endpointText(r.to).c_str());
            finish(now);
            return;
        }
        onMappingAnswer(*m, r.firstSent, now);
        return;
    case Test::OtherMapping:
        if (success && mapped) m_seen.otherSees = fromStun(*mapped);
        break;
    // An answer from where the request went is a relay that did not change its source: it
    // tells nothing about the filter.
    case Test::ChangePort:
        if (success && canonical(from) != r.to) m_seen.changedPortAnswered = true;
        break;
    case Test::ChangeAddress:
        if (success && canonical(from).address() != r.to.address())
            m_seen.changedAddressAnswered = true;
        break;
    }
    const bool changeTestsLeft = std::any_of(m_requests.begin(), m_requests.end(),
                                             [](const Request& q) {
                                                 return q.test == Test::ChangePort ||
                                                        q.test == Test::ChangeAddress;
                                             });
    if (!changeTestsLeft && !m_otherSent) {
        changeTestsOver(now);
    } else if (m_requests.empty()) {
        finish(now);
    } else {
        update(now);
    }
}

void NatProbe::changeTestsOver(TimePoint now) {
    for (const Request& r : m_requests) {
        // Unanswered by the end: the filter dropped it (RFC 5780 section 4.4).
        if (r.test == Test::ChangePort) m_seen.changedPortAnswered = false;
        if (r.test == Test::ChangeAddress) m_seen.changedAddressAnswered = false;
    }
    m_requests.clear();
    m_otherSent = true;
    // Only now: a flow toward the other address would let that address's answers to the
    // CHANGE-REQUESTs in as replies, whatever the filter does.
    send(Test::OtherMapping, *m_seen.other, 0, now);
    m_testsEnd = now + testWait();
    update(now);
}

Duration NatProbe::testWait() const {
    return std::max<Duration>(kMinTestWait, kTestWaitRtts * m_relayRtt.value_or(0ms));
}

void NatProbe::onMappingAnswer(const stun::Message& m, TimePoint sent, TimePoint now) {
    m_givesUp.reset();
    m_relayRtt = now - sent;
    m_seen.relaySees = fromStun(*m.xorAddress(stun::attr::XorMappedAddress));
    m_seen.other = plainAddress(m, kOtherAddress);
    // The relay names the other address itself; one that no test could use, or that points at
    // this host or its link, gets nothing (the probe would send there on the relay's word).
    if (!m_seen.other || *m_seen.other == *m_relay || !sameFamily(*m_seen.other, *m_relay) ||
        m_seen.other->port() == 0 ||
        (isLocalOnly(m_seen.other->address()) && !m_relay->address().is_loopback())) {
        m_seen.other.reset();
        finish(now);
        return;
    }
    send(Test::ChangePort, *m_relay, kChangePort, now);
    if (m_seen.other->address() != m_relay->address())
        send(Test::ChangeAddress, *m_relay, kChangeIp | kChangePort, now);
    m_testsEnd = now + testWait();
    update(now);
}

void NatProbe::finish(TimePoint now) {
    m_requests.clear();
    m_testsEnd.reset();
    m_givesUp.reset();
    update(now);
    m_told = true;
}

void NatProbe::update(TimePoint now) {
    const proto::NatBehaviour now_{classifyMapping(m_seen), classifyFiltering(m_seen)};
    const bool final = m_requests.empty();
    // While tests run, only a conclusive mapping is worth telling at once: the peer's verdict
    // may need no more (two endpoint-dependent mappings).
    if (!final && now_.mapping == NatMapping::Unknown) return;
    if (now_ == m_behaviour && (m_told || !final)) return;
    const bool changed = !(now_ == m_behaviour);
    m_behaviour = now_;
    if (changed || final)
        m_ctx.log().print(LogLevel::Info, "This node's NAT: %s mapping, %s filtering%s.",
                          proto::natMappingName(m_behaviour.mapping),
                          proto::natFilteringName(m_behaviour.filtering),
                          final ? "" : " (filtering still being checked)");
    if (m_events.measured) m_events.measured(m_behaviour, now);
}

void NatProbe::onTimer(TimePoint now) {
    if (m_givesUp && now >= *m_givesUp) {
        m_ctx.log().print(LogLevel::Info,
                          "The relay %s did not answer a STUN Binding request within %.1f s; "
                          "this node's NAT stays unknown.",
                          m_relay ? endpointText(*m_relay).c_str() : "?",
                          std::chrono::duration<double>(kGiveUp).count());
        finish(now);
        return;
    }
    if (m_testsEnd && now >= *m_testsEnd) {
        if (m_otherSent) {
            finish(now);
        } else {
            changeTestsOver(now);
        }
        return;
    }
    for (Request& r : m_requests) {
        if (now < r.nextSend) continue;
        m_ctx.sendTo(r.to, r.datagram);
        r.gap *= 2;
        r.nextSend = now + r.gap;
    }
}

std::optional<TimePoint> NatProbe::nextDeadline() const {
    Earliest next;
    next.consider(m_givesUp);
    next.consider(m_testsEnd);
    for (const Request& r : m_requests) next.consider(r.nextSend);
    return next.at();
}

void NatProbe::stop() {
    m_requests.clear();
    m_givesUp.reset();
    m_testsEnd.reset();
    m_alive.reset();
}

} // namespace kw::node
