#include "server/sessions.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>

#include <sys/mman.h>

namespace kw::server {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSlabs = false; // AddressSanitizer finds a use after free only in heap blocks
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSlabs = false;
#else
constexpr bool kSlabs = true;
#endif
#else
constexpr bool kSlabs = true;
#endif

// Sessions come from slabs of their own: one heap block each would put the short-lived
// allocations of every login (its state, answers, buffers) between long-lived sessions, and
// once freed those holes serve only later logins, while the slabs stay dense. It also saves the
// heap's header per block. A freed session's place is kept for the next one; slabs are not
// given back. Locked, as sessions may be made on more than one thread.
class SessionSlabs {
public:
    void* take() {
        std::lock_guard lock(m_mutex);
        if (Slot* slot = m_free) {
            m_free = slot->next;
            return slot;
        }
        if (m_fresh == m_freshEnd) grow();
        return m_fresh++;
    }
    void give(void* place) {
        std::lock_guard lock(m_mutex);
        Slot* slot = static_cast<Slot*>(place);
        slot->next = m_free;
        m_free = slot;
    }

private:
    union Slot {
        Slot* next; // while free
        alignas(Session) unsigned char bytes[sizeof(Session)];
    };
    static constexpr std::size_t kPerSlab = 4096;
    // A new slab's slots are handed out in order and never written before: the pages that no
    // session has used yet stay untouched, so they cost no resident memory.
    void grow() {
        m_slabs.emplace_back(new Slot[kPerSlab]);
        m_fresh = m_slabs.back().get();
        m_freshEnd = m_fresh + kPerSlab;
    }

    std::mutex m_mutex;
    Slot* m_free = nullptr;
    Slot *m_fresh = nullptr, *m_freshEnd = nullptr; // never used yet
    std::vector<std::unique_ptr<Slot[]>> m_slabs;
};

// Never destroyed: a session may still be freed while static objects are torn down.
SessionSlabs& slabs() {
    static SessionSlabs* const instance = new SessionSlabs;
    return *instance;
}

} // namespace

void* Session::operator new(std::size_t size) {
    if (!kSlabs || size != sizeof(Session)) return ::operator new(size);
    return slabs().take();
}

void Session::operator delete(void* session, std::size_t size) {
    if (!kSlabs || size != sizeof(Session)) return ::operator delete(session);
    slabs().give(session);
}

namespace {

// Login states come from slabs of a few hundred that are given back to the system (munmap) as
// soon as all their states are freed, one empty slab kept for the next burst: the states of a
// burst of logins live a few seconds, and in the general heap they would leave holes among the
// sessions that are held for hours. Locked, as states may be made on more than one thread.
class LoginStatePool {
public:
    void* take() {
        std::lock_guard lock(m_mutex);
        if (!m_partial) grow();
        Slab* slab = m_partial;
        if (!slab) throw std::bad_alloc();
        Slot* slot = slab->free;
        slab->free = slot->next;
        if (slab->used++ == 0) --m_empty;
        if (slab->used == kPerSlab) unlink(slab); // full: off the list until a state is freed
        slot->slab = slab;
        return slot->bytes;
    }
    void give(void* place) {
        std::lock_guard lock(m_mutex);
        Slot* slot = reinterpret_cast<Slot*>(static_cast<unsigned char*>(place) -
                                             offsetof(Slot, bytes));
        Slab* slab = slot->slab;
        if (slab->used-- == kPerSlab) link(slab);
        slot->next = slab->free;
        slab->free = slot;
        if (slab->used == 0 && m_empty++ > 0) release(slab);
    }

private:
    struct Slab;
    struct Slot {
        union {
            Slab* slab; // while taken
            Slot* next; // while free
        };
        alignas(LoginState) unsigned char bytes[sizeof(LoginState)];
    };
    static constexpr std::size_t kSlabBytes = 128 << 10;
    struct Header {
        Slab *prev = nullptr, *next = nullptr;
        Slot* free = nullptr;
        std::size_t used = 0;
    };
    static constexpr std::size_t kPerSlab = (kSlabBytes - sizeof(Header)) / sizeof(Slot);
    struct Slab : Header {
        Slot slots[kPerSlab];
    };
    static_assert(sizeof(Slab) <= kSlabBytes);

    void grow() {
        void* memory = ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        Slab* slab = new (memory) Slab;
        for (std::size_t i = kPerSlab; i-- > 0;) {
            slab->slots[i].next = slab->free;
            slab->free = &slab->slots[i];
        }
        link(slab);
        ++m_empty;
    }
    void link(Slab* slab) {
        slab->prev = nullptr;
        slab->next = m_partial;
        if (m_partial) m_partial->prev = slab;
        m_partial = slab;
    }
    void unlink(Slab* slab) {
        if (slab->prev) slab->prev->next = slab->next;
        if (slab->next) slab->next->prev = slab->prev;
        if (m_partial == slab) m_partial = slab->next;
        slab->prev = slab->next = nullptr;
    }
    void release(Slab* slab) {
        unlink(slab);
        --m_empty;
        ::munmap(slab, kSlabBytes);
    }

    std::mutex m_mutex;
    Slab* m_partial = nullptr; // slabs with a free slot
    std::size_t m_empty = 0;   // slabs with none taken
};

LoginStatePool& loginStates() {
    static LoginStatePool* const instance = new LoginStatePool;
    return *instance;
}

} // namespace

void* LoginState::operator new(std::size_t size) {
    if (!kSlabs || size != sizeof(LoginState)) return ::operator new(size);
    return loginStates().take();
}

void LoginState::operator delete(void* state, std::size_t size) {
    if (!kSlabs || size != sizeof(LoginState)) return ::operator delete(state);
    loginStates().give(state);
}

namespace {

std::array<std::uint8_t, 8> sourceBytes(const asio::ip::address& address) {
    std::array<std::uint8_t, 8> out{};
    if (address.is_v4()) {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), out.begin());
    } else {
        const auto v6 = address.to_v6().to_bytes();
        std::copy(v6.begin(), v6.begin() + 8, out.begin());
    }
    return out;
}

} // namespace

SourceAddress::SourceAddress(const udp::endpoint& endpoint) {
    const asio::ip::address address = proto::canonical(endpoint).address();
    m_v6 = address.is_v6();
    m_bytes = sourceBytes(address);
}

std::string SourceAddress::key() const {
    if (!m_v6) {
        asio::ip::address_v4::bytes_type v4{};
        std::copy(m_bytes.begin(), m_bytes.begin() + 4, v4.begin());
        return asio::ip::make_address_v4(v4).to_string();
    }
    asio::ip::address_v6::bytes_type v6{};
    std::copy(m_bytes.begin(), m_bytes.end(), v6.begin());
    return asio::ip::make_address_v6(v6).to_string() + "/64";
}

std::string sourceKey(const udp::endpoint& endpoint) {
    const asio::ip::address address = proto::canonical(endpoint).address();
    if (address.is_v4()) return address.to_string();
    asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::make_address_v6(bytes).to_string() + "/64";
}

Session::Session(std::uint32_t index_, const proto::HandshakeResult& handshake,
                 const udp::endpoint& from, Clock::time_point now)
    : index(index_), origin(from),
      transport(handshake.sendKey, handshake.recvKey, handshake.remoteIndex),
      login(std::make_unique<LoginState>()), address(from), created(now), lastHeard(now) {
    login->handshakeHash = handshake.hash;
}

Session* SessionTable::find(std::uint32_t index) { return m_sessions.find(index); }

Session* SessionTable::findRetransmitted(const udp::endpoint& from, std::uint32_t sender,
                                         const proto::EcPublic& ephemeral) {
    auto it = m_halfOpen.find(sourceKey(from));
    if (it == m_halfOpen.end()) return nullptr;
    for (std::uint32_t index : it->second) {
        Session* s = find(index);
        if (s && s->state == SessionState::AwaitLogin && s->login && s->address == from &&
            s->login->initSender == sender && s->login->initEphemeral == ephemeral)
            return s;
    }
    return nullptr;
}

SessionTable::Refusal SessionTable::admits(const udp::endpoint& from, std::size_t pendingTotal,
                                           std::size_t pendingFromSource) const {
    // The source's own limits first: a source at its share never makes room by evicting.
    const std::string source = sourceKey(from);
    const auto perSource = m_perSource.find(source);
    if ((perSource == m_perSource.end() ? 0 : perSource->second) + pendingFromSource >=
        m_limits.perSource)
        return Refusal::SourceLimit;
    auto it = m_halfOpen.find(source);
    if ((it == m_halfOpen.end() ? 0 : it->second.size()) + pendingFromSource >=
        m_limits.halfOpenPerSource)
        return Refusal::HalfOpenLimit;
    if (m_sessions.size() + pendingTotal >= m_limits.maxSessions) return Refusal::SessionLimit;
    if (m_halfOpenAll.size() + pendingTotal >= m_limits.halfOpen()) return Refusal::HalfOpenFull;
    return Refusal::None;
}

void SessionTable::dropExpiredHalfOpen(const udp::endpoint& from, Clock::time_point now) {
    auto it = m_halfOpen.find(sourceKey(from));
    if (it == m_halfOpen.end()) return;
    std::vector<std::uint32_t> expired;
    for (std::uint32_t index : it->second) {
        const Session* s = find(index);
        if (s && pastLifetime(*s, now)) expired.push_back(index);
    }
    for (std::uint32_t index : expired) erase(index);
}

std::uint32_t SessionTable::freshIndex() const {
    for (;;) {
        std::uint32_t index = 0;
        proto::randomBytes({reinterpret_cast<std::uint8_t*>(&index), sizeof index});
        if (index != 0 && !m_sessions.contains(index)) return index;
    }
}

Session& SessionTable::insert(std::unique_ptr<Session> session) {
    const std::string source = session->source();
    const std::uint32_t index = session->index;
    m_halfOpen[source].push_back(index);
    m_halfOpenSlot.emplace(index, m_halfOpenAll.size());
    m_halfOpenAll.push_back(index);
    ++m_perSource[source];
    Session& s = m_sessions.insert(index, std::move(session));
    file(s);
    return s;
}

void SessionTable::leaveHalfOpen(const Session& session) {
    if (auto slot = m_halfOpenSlot.find(session.index); slot != m_halfOpenSlot.end()) {
        const std::size_t place = slot->second;
        m_halfOpenSlot.erase(slot);
        const std::uint32_t last = m_halfOpenAll.back();
        m_halfOpenAll.pop_back();
        if (last != session.index) {
            m_halfOpenAll[place] = last;
            m_halfOpenSlot[last] = place;
        }
    }
    auto it = m_halfOpen.find(session.source());
    if (it == m_halfOpen.end()) return;
    std::erase(it->second, session.index);
    if (it->second.empty()) m_halfOpen.erase(it);
}

void SessionTable::markLoggedIn(Session& session) {
    leaveHalfOpen(session);
    if (session.login) session.login->serverResponse = proto::Bytes{};
    if (session.anonymous) ++m_anonymousOnline;
}

void SessionTable::markFinished(Session& session, Clock::time_point now) {
    m_finishedAt[session.index] = now;
    m_finished.emplace(now, session.index);
}

void SessionTable::markRedirected(Session& session, Clock::time_point now) {
    markFinished(session, now);
    leaveHalfOpen(session);
}

void SessionTable::markRefused(Session& session, Clock::time_point now) {
    markFinished(session, now);
    leaveHalfOpen(session);
    auto& refused = m_refused[session.source()];
    refused.push_back(session.index);
    if (refused.size() > kMaxRefusedPerSource) erase(refused.front()); // leaves the list too
}

std::size_t SessionTable::refusedFrom(const udp::endpoint& from) const {
    const auto it = m_refused.find(sourceKey(from));
    return it == m_refused.end() ? 0 : it->second.size();
}

bool SessionTable::evictFinished() {
    if (m_finished.empty()) return false;
    erase(m_finished.begin()->second);
    return true;
}

std::size_t SessionTable::halfOpenFrom(const udp::endpoint& from) const {
    const auto it = m_halfOpen.find(sourceKey(from));
    return it == m_halfOpen.end() ? 0 : it->second.size();
}

bool SessionTable::evictHalfOpen(std::size_t held) {
    if (m_halfOpenAll.empty()) return false;
    std::array<std::uint32_t, kEvictionSamples> picks{};
    proto::randomBytes({reinterpret_cast<std::uint8_t*>(picks.data()), sizeof picks});
    // Of a few random half-open sessions, one whose source holds the most: a flood's sources
    // hold many each, a node's login one, so the login goes only when the flood comes from at
    // least as many sources as the share holds sessions.
    std::uint32_t victim = 0;
    std::size_t most = 0;
    for (std::uint32_t pick : picks) {
        const std::uint32_t index = m_halfOpenAll[pick % m_halfOpenAll.size()];
        const Session* s = find(index);
        const auto it = s ? m_halfOpen.find(s->source()) : m_halfOpen.end();
        const std::size_t count = it == m_halfOpen.end() ? 0 : it->second.size();
        if (victim == 0 || count > most) {
            victim = index;
            most = count;
        }
    }
    if (most <= held) return false;
    erase(victim);
    return true;
}

void SessionTable::erase(std::uint32_t index) {
    const Session* s = m_sessions.find(index);
    if (!s) return;
    if (auto finished = m_finishedAt.find(index); finished != m_finishedAt.end()) {
        m_finished.erase({finished->second, index});
        m_finishedAt.erase(finished);
        if (auto refused = m_refused.find(s->source()); refused != m_refused.end()) {
            std::erase(refused->second, s->index);
            if (refused->second.empty()) m_refused.erase(refused);
        }
    }
    // Online sessions were counted by markLoggedIn, which only the Online state follows.
    if (s->state != SessionState::Online)
        leaveHalfOpen(*s);
    else if (s->anonymous)
        --m_anonymousOnline;
    if (auto source = m_perSource.find(s->source());
        source != m_perSource.end() && --source->second == 0)
        m_perSource.erase(source);
    m_sessions.erase(index);
}

std::vector<std::uint32_t> SessionTable::expired(Clock::time_point now) const {
    std::vector<std::uint32_t> out;
    m_sessions.forEach([&](std::uint32_t index, const Session& s) {
        if (pastLifetime(s, now)) out.push_back(index);
    });
    return out;
}

std::int64_t SessionTable::slotSecond(Clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::size_t SessionTable::slotOf(std::int64_t second) {
    const auto n = static_cast<std::int64_t>(kWheelSlots);
    return static_cast<std::size_t>((second % n + n) % n);
}

void SessionTable::file(const Session& s) {
    const auto deadline = s.state == SessionState::Online ? s.lastHeard + kIdleTimeout
                                                          : s.created + kHalfOpenLifetime;
    std::int64_t second = slotSecond(deadline);
    // A slot already swept would only be seen a whole turn later; the last one swept is looked
    // at again by every sweep (a deadline inside that second may not have passed yet).
    if (m_wheelSwept && second < *m_wheelSwept) second = *m_wheelSwept;
    m_wheel[slotOf(second)].push_back(s.index);
}

std::vector<std::uint32_t> SessionTable::due(Clock::time_point now) {
    std::vector<std::uint32_t> out;
    const std::int64_t nowSecond = slotSecond(now);
    std::int64_t from = m_wheelSwept ? *m_wheelSwept : nowSecond - kWheelSlots + 1;
    // After a long pause every slot is due once.
    if (nowSecond - from >= static_cast<std::int64_t>(kWheelSlots))
        from = nowSecond - kWheelSlots + 1;
    for (std::int64_t second = from; second <= nowSecond; ++second) {
        std::vector<std::uint32_t> slot;
        slot.swap(m_wheel[slotOf(second)]);
        m_wheelSwept = second;
        for (std::uint32_t index : slot) {
            const Session* s = m_sessions.find(index);
            if (!s) continue; // erased since it was filed
            if (pastLifetime(*s, now))
                out.push_back(index);
            else
                file(*s); // heard from since: its new deadline
        }
    }
    m_wheelSwept = nowSecond;
    return out;
}

bool SessionTable::pastLifetime(const Session& s, Clock::time_point now) {
    if (s.state == SessionState::Online) return now - s.lastHeard >= kIdleTimeout;
    return now - s.created >= kHalfOpenLifetime;
}

} // namespace kw::server
