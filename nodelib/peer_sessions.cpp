#include "nodelib/peer_sessions.h"

#include "nodelib/path_limits.h"

#include <algorithm>
#include <utility>

namespace kw::node {

void CheckPacer::start(TimePoint now) {
    m_gap = path::kCheckFirstGap;
    m_next = now + m_gap;
}

void CheckPacer::restart(TimePoint now) {
    m_gap = path::kCheckFirstGap;
    m_next = now;
}

void CheckPacer::advance(TimePoint now) {
    m_gap = std::min<Duration>(m_gap * path::kCheckGapGrowthPercent / 100, path::kCheckMaxGap);
    m_next = now + m_gap;
}

IndexLease::IndexLease(IndexLease&& other) noexcept
    : m_book(std::exchange(other.m_book, nullptr)), m_index(std::exchange(other.m_index, 0)) {}

IndexLease& IndexLease::operator=(IndexLease&& other) noexcept {
    if (this != &other) {
        release();
        m_book = std::exchange(other.m_book, nullptr);
        m_index = std::exchange(other.m_index, 0);
    }
    return *this;
}

void IndexLease::release() {
    if (m_book && m_index != 0) m_book->release(m_index);
    m_book = nullptr;
    m_index = 0;
}

IndexLease IndexBook::claim(const std::string& user) {
    const std::uint32_t index = m_ctx.claimIndex();
    m_owners[index] = user;
    return IndexLease(*this, index);
}

const std::string* IndexBook::owner(std::uint32_t index) const {
    auto it = m_owners.find(index);
    return it == m_owners.end() ? nullptr : &it->second;
}

void IndexBook::release(std::uint32_t index) {
    m_owners.erase(index);
    m_ctx.releaseIndex(index);
}

Session* SessionSet::find(std::uint32_t index, Slot* slot) const {
    auto found = [&](Slot s, Session* session) {
        if (slot) *slot = s;
        return session;
    };
    if (m_current && m_current->index.index() == index)
        return found(Slot::Current, m_current.get());
    for (const auto& s : m_pending)
        if (s->index.index() == index) return found(Slot::Pending, s.get());
    for (const auto& s : m_retired)
        if (s->index.index() == index) return found(Slot::Retired, s.get());
    return nullptr;
}

void SessionSet::addPending(std::unique_ptr<Session> session) {
    m_pending.push_back(std::move(session));
}

std::unique_ptr<Session> SessionSet::takePending(std::uint32_t index) {
    auto it = std::find_if(m_pending.begin(), m_pending.end(),
                           [&](const auto& s) { return s->index.index() == index; });
    if (it == m_pending.end()) return nullptr;
    std::unique_ptr<Session> session = std::move(*it);
    m_pending.erase(it);
    return session;
}

void SessionSet::makeCurrent(std::unique_ptr<Session> session, TimePoint now) {
    if (m_current) retire(std::move(m_current), now);
    m_current = std::move(session);
}

void SessionSet::retire(std::unique_ptr<Session> session, TimePoint now) {
    session->retireAt = now + path::kRetiredGrace;
    m_retired.push_back(std::move(session));
}

void SessionSet::dropRetired(std::uint32_t index) {
    std::erase_if(m_retired, [&](const auto& s) { return s->index.index() == index; });
}

void SessionSet::clear() {
    m_current.reset();
    m_pending.clear();
    m_retired.clear();
}

void SessionSet::expire(TimePoint now) {
    std::erase_if(m_pending,
                  [&](const auto& s) { return now - s->created >= path::kCheckLifetime; });
    std::erase_if(m_retired, [&](const auto& s) { return now >= s->retireAt; });
}

std::optional<TimePoint> SessionSet::nextDeadline() const {
    Earliest next;
    for (const auto& s : m_pending) next.consider(s->created + path::kCheckLifetime);
    for (const auto& s : m_retired) next.consider(s->retireAt);
    return next.at();
}

} // namespace kw::node
