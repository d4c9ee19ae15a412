// A set that costs one pointer while it is empty, as the watch and introduction sets of nearly
// every held session are (an empty std::set is 48 bytes, an empty std::unordered_set 56). Its
// storage is made by the first insert and freed again when the last element leaves. It offers
// the part of the std::set interface that presence uses; iterators are those of the set inside
// and, as there, an erase may invalidate them.
#pragma once

#include <cstddef>
#include <memory>

namespace kw::server {

template <class Set>
class LazySet {
public:
    using key_type = typename Set::key_type;
    using const_iterator = typename Set::const_iterator;

    bool empty() const { return !m_set; }
    std::size_t size() const { return m_set ? m_set->size() : 0; }
    bool contains(const key_type& key) const { return m_set && m_set->contains(key); }
    auto insert(const key_type& key) {
        if (!m_set) m_set = std::make_unique<Set>();
        return m_set->insert(key);
    }
    std::size_t erase(const key_type& key) {
        if (!m_set) return 0;
        const std::size_t erased = m_set->erase(key);
        if (m_set->empty()) m_set.reset();
        return erased;
    }
    void clear() { m_set.reset(); }
    const_iterator begin() const { return m_set ? m_set->cbegin() : none().cbegin(); }
    const_iterator end() const { return m_set ? m_set->cend() : none().cend(); }

private:
    static const Set& none() {
        static const Set empty;
        return empty;
    }
    std::unique_ptr<Set> m_set; // null while empty
};

} // namespace kw::server
