#include "server/account_table.h"

namespace kw::server {

void AccountTable::publish(std::shared_ptr<const AccountMap> next) {
    std::lock_guard lock(m_mutex);
    m_current = std::move(next);
    // Release: a reader that sees the new number also sees the snapshot stored before it.
    m_version.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const AccountMap> AccountTable::current() const {
    std::lock_guard lock(m_mutex);
    return m_current;
}

void AccountTable::replace(AccountMap accounts) {
    publish(std::make_shared<const AccountMap>(std::move(accounts)));
}

void AccountTable::set(std::string_view user, const proto::ScramVerifier& verifier) {
    auto next = std::make_shared<AccountMap>(*current());
    (*next)[std::string(user)] = verifier;
    publish(std::move(next));
}

void AccountTable::remove(std::string_view user) {
    auto before = current();
    auto it = before->find(user);
    if (it == before->end()) return;
    auto next = std::make_shared<AccountMap>(*before);
    next->erase(std::string(user));
    publish(std::move(next));
}

std::size_t AccountTable::size() const { return current()->size(); }

AccountStore::Result AccountTable::Reader::find(std::string_view user,
                                                proto::ScramVerifier& verifier) {
    const std::uint64_t version = m_table.m_version.load(std::memory_order_acquire);
    if (version != m_version) {
        m_snapshot = m_table.current();
        m_version = version;
    }
    auto it = m_snapshot->find(user);
    if (it == m_snapshot->end()) return AccountStore::Result::Missing;
    verifier = it->second;
    return AccountStore::Result::Done;
}

} // namespace kw::server
