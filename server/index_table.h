// The server's sessions by receiver index: open addressing with linear probing over a
// power-of-two array of (key, owner) slots, kept at most half full, so that a lookup, hit or
// miss, reads one or two neighbouring slots. An erase shifts the rest of its run back instead
// of leaving a tombstone (Knuth, TAOCP vol. 3, 6.4, algorithm R), so lookups stay short under
// any churn; the array halves again when it falls below an eighth full. Per entry that is 16 to
// 64 bytes of slots, against an unordered_map's node, bucket and unique_ptr.
//
// Receiver indices are random (the server picks them), so a multiplicative hash spreads them;
// a peer cannot pick the index of a session that it wants to collide with.
//
// Holder is what a slot keeps: the owning unique_ptr, or a plain pointer for a table that only
// finds what another one owns (an event loop's view of its own sessions, server/loop.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kw::server {

template <class T, class Holder = std::unique_ptr<T>>
class IndexTable {
public:
    IndexTable() { m_slots.resize(kMinSlots); }

    T* find(std::uint32_t key) const {
        for (std::size_t i = home(key);; i = next(i)) {
            const Slot& slot = m_slots[i];
            if (!slot.value) return nullptr;
            if (slot.key == key) return raw(slot.value);
        }
    }
    bool contains(std::uint32_t key) const { return find(key) != nullptr; }

    // Takes the value; the key must not be in the table yet.
    T& insert(std::uint32_t key, Holder value) {
        if ((m_size + 1) * 2 > m_slots.size()) rehash(m_slots.size() * 2);
        T& out = *value;
        place(key, std::move(value));
        ++m_size;
        return out;
    }

    // Destroys the value; false when the key is not in the table.
    bool erase(std::uint32_t key) { return static_cast<bool>(take(key)); }

    // Removes the value and hands it over; an empty holder when the key is not in the table.
    Holder take(std::uint32_t key) {
        std::size_t hole = home(key);
        for (;; hole = next(hole)) {
            if (!m_slots[hole].value) return Holder{};
            if (m_slots[hole].key == key) break;
        }
        Holder out = std::move(m_slots[hole].value);
        m_slots[hole].value = Holder{};
        // Every later slot of the run whose home is not cyclically within (hole, slot] moves
        // back into the hole, which then moves on to that slot.
        for (std::size_t i = next(hole); m_slots[i].value; i = next(i)) {
            const std::size_t want = home(m_slots[i].key);
            if (((i - want) & mask()) >= ((i - hole) & mask())) {
                m_slots[hole] = std::move(m_slots[i]);
                m_slots[i].value = Holder{}; // a moved plain pointer stays where it was
                hole = i;
            }
        }
        --m_size;
        if (m_slots.size() > kMinSlots && m_size * 8 < m_slots.size()) rehash(m_slots.size() / 2);
        return out;
    }

    std::size_t size() const { return m_size; }
    std::size_t slots() const { return m_slots.size(); }

    // Every value, in no particular order. The visitor must not insert or erase.
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (const Slot& slot : m_slots)
            if (slot.value) visit(slot.key, static_cast<const T&>(*raw(slot.value)));
    }

private:
    struct Slot {
        std::uint32_t key = 0;
        Holder value{}; // null: the slot is free
    };
    static T* raw(const std::unique_ptr<T>& p) { return p.get(); }
    static T* raw(T* p) { return p; }
    static constexpr std::size_t kMinSlots = 64;

    std::size_t mask() const { return m_slots.size() - 1; }
    std::size_t next(std::size_t i) const { return (i + 1) & mask(); }
    std::size_t home(std::uint32_t key) const {
        // Fibonacci hashing: the top bits of key * 2^32 / phi.
        return static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15u) >> m_shift);
    }
    void place(std::uint32_t key, Holder value) {
        std::size_t i = home(key);
        while (m_slots[i].value) i = next(i);
        m_slots[i].key = key;
        m_slots[i].value = std::move(value);
    }
    void rehash(std::size_t count) {
        std::vector<Slot> old(count);
        old.swap(m_slots);
        m_shift = 64;
        for (std::size_t n = count; n > 1; n >>= 1) --m_shift;
        for (Slot& slot : old)
            if (slot.value) place(slot.key, std::move(slot.value));
    }

    std::vector<Slot> m_slots;
    std::size_t m_size = 0;
    unsigned m_shift = 64 - 6; // 64 - log2(kMinSlots)
};

} // namespace kw::server
