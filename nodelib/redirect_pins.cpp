/*
 * Holds redirect records in one bounded list for the process, keyed by object and canonical
 * address. Both functions canonicalize before they take g_mutex, and redirectFor returns a copy,
 * so nothing refers into the list once the lock is gone.
 */
#include "nodelib/redirect_pins.h"

#include "proto/endpoint.h"

#include <deque>
#include <mutex>
#include <utility>

namespace kw::node {
namespace {

struct Pin {
    std::string object, address;
    RedirectRecord record;
};

std::mutex g_mutex;
std::deque<Pin> g_pins; // oldest first

// One spelling per address, so that "127.0.0.1:7782" from a redirect matches the same Addr.
std::string canonical(const std::string& address) {
    const auto parsed = proto::parseHostPort(address, proto::kConfiguredAddress);
    return parsed ? parsed->text() : address;
}

} // namespace

void rememberRedirect(const std::string& object, const std::string& address,
                      RedirectRecord record) {
    const std::string where = canonical(address);
    std::lock_guard lock(g_mutex);
    // Erasing the old entry first keeps one pin per target and moves a repeated one to the newest
    // place; at 64 pins a repeat evicts no other target.
    std::erase_if(g_pins, [&](const Pin& p) { return p.object == object && p.address == where; });
    if (g_pins.size() >= kMaxRedirectPins) g_pins.pop_front();
    g_pins.push_back(Pin{object, where, std::move(record)});
}

std::optional<RedirectRecord> redirectFor(const std::string& object, const std::string& address) {
    const std::string where = canonical(address);
    std::lock_guard lock(g_mutex);
    for (const Pin& p : g_pins)
        if (p.object == object && p.address == where) return p.record;
    return std::nullopt;
}

} // namespace kw::node
