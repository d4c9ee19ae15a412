/*
 * Tracks handshakes in two maps that must change together: entries by index, and for each source
 * the list of its indexes. Lookups by source start from that list, so its length is the source's
 * count.
 */
#include "server/pending_handshakes.h"

#include <algorithm>

namespace kw::server {

void PendingHandshakes::add(std::uint32_t index, const asio::ip::udp::endpoint& from,
                            std::string source, std::uint32_t sender,
                            const proto::EcPublic& ephemeral) {
    // Comes first because the next line moves source away. The index must be new: emplace would
    // keep an existing entry.
    m_bySource[source].push_back(index);
    m_byIndex.emplace(index, Entry{from, std::move(source), sender, ephemeral});
}

void PendingHandshakes::remove(std::uint32_t index) {
    auto it = m_byIndex.find(index);
    if (it == m_byIndex.end()) return;
    if (auto list = m_bySource.find(it->second.source); list != m_bySource.end()) {
        std::erase(list->second, index);
        // Dropping empty lists keeps the map from growing with every source ever seen.
        if (list->second.empty()) m_bySource.erase(list);
    }
    m_byIndex.erase(it);
}

bool PendingHandshakes::contains(const asio::ip::udp::endpoint& from, const std::string& source,
                                 std::uint32_t sender, const proto::EcPublic& ephemeral) const {
    auto list = m_bySource.find(source);
    if (list == m_bySource.end()) return false;
    return std::any_of(list->second.begin(), list->second.end(), [&](std::uint32_t index) {
        // at() would throw for a listed index without an entry, which remove() prevents by erasing
        // both.
        const Entry& e = m_byIndex.at(index);
        return e.from == from && e.sender == sender && e.ephemeral == ephemeral;
    });
}

std::size_t PendingHandshakes::fromSource(const std::string& source) const {
    auto list = m_bySource.find(source);
    return list == m_bySource.end() ? 0 : list->second.size();
}

} // namespace kw::server
