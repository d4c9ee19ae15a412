#include "nodelib/candidates.h"

#include "nodelib/interfaces.h"

#include <algorithm>

namespace kw::node {

bool isLocalOnly(const asio::ip::address& address) {
    if (address.is_unspecified() || address.is_loopback() || address.is_multicast()) return true;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return bytes[0] == 169 && bytes[1] == 254; // RFC 3927 link-local
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return isLocalOnly(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return v6.is_link_local() || v6.is_site_local();
}

std::vector<std::string> hostCandidates(const std::vector<asio::ip::address>& interfaces,
                                        const std::string& localCfgIpv4, std::uint16_t port,
                                        const CandidatePolicy& policy, std::size_t max) {
    std::vector<std::string> out;
    auto add = [&](const asio::ip::address& address) {
        std::string text = endpointText(Endpoint(address, port));
        if (out.size() < max && std::find(out.begin(), out.end(), text) == out.end())
            out.push_back(std::move(text));
    };
    asio::error_code ec;
    const auto configured = asio::ip::make_address(localCfgIpv4, ec);
    const bool haveConfigured = !localCfgIpv4.empty() && !ec;
    if (policy.serverOnLoopback) {
        // Peers are on this host: the loopback address reaches them, nothing else is needed.
        if (haveConfigured && configured.is_loopback()) add(configured);
        return out;
    }
    if (haveConfigured && !isLocalOnly(configured)) add(configured);
    for (const auto& address : interfaces)
        if (address.is_v4()) add(address);
    if (policy.ipv6)
        for (const auto& address : interfaces)
            if (address.is_v6()) add(address);
    return out;
}

std::vector<std::string> withMapped(std::vector<std::string> candidates, const Endpoint& mapped,
                                    std::size_t max) {
    std::string text = endpointText(mapped);
    if (max == 0 || std::find(candidates.begin(), candidates.end(), text) != candidates.end())
        return candidates;
    if (candidates.size() >= max) candidates.resize(max - 1);
    candidates.push_back(std::move(text));
    return candidates;
}

ConsentedCandidates consentedCandidates(const std::vector<std::string>& texts,
                                        const CandidatePolicy& policy) {
    ConsentedCandidates out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto ep = parseEndpoint(texts[i]);
        bool ok = ep && ep->port() != 0 && !(ep->address().is_v6() && !policy.ipv6);
        if (ok) {
            const auto address = ep->address();
            // The observed address too: a peer that the server sees on loopback or a
            // link-local address is on the server's host or link, not at that address here.
            ok = policy.serverOnLoopback ? address.is_loopback() : !isLocalOnly(address);
        }
        if (!ok) {
            ++out.refused;
            continue;
        }
        if (std::find(out.endpoints.begin(), out.endpoints.end(), *ep) != out.endpoints.end())
            continue;
        out.endpoints.push_back(*ep);
        out.list += (out.list.empty() ? "" : ", ") + endpointText(*ep);
    }
    return out;
}

bool mayAnswer(const Endpoint& source, const CandidatePolicy& policy) {
    if (source.port() == 0) return false;
    const auto address = canonical(source).address();
    if (policy.serverOnLoopback && address.is_loopback()) return true;
    return !isLocalOnly(address);
}

bool ProbeBudget::take(TimePoint now, unsigned n) {
    while (!m_taken.empty() && now - m_taken.front().first >= std::chrono::seconds(1)) {
        m_used -= m_taken.front().second;
        m_taken.pop_front();
    }
    if (n == 0) return true;
    if (m_used + n > m_perSecond) return false;
    m_used += n;
    m_taken.emplace_back(now, n);
    return true;
}

} // namespace kw::node
