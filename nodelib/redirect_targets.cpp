#include "nodelib/redirect_targets.h"

#include "proto/endpoint.h"
#include "proto/messages.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace kw::node {
namespace {

constexpr std::size_t kMaxTargets = 16;

struct Targets {
    std::mutex mutex;
    std::deque<std::string> unanswered; // oldest first
};

// Never destroyed: a node may still log in while static objects are torn down.
Targets& targets() {
    static Targets* const instance = new Targets;
    return *instance;
}

// The length of the UTF-8 sequence at text[i] (RFC 3629 section 4), or 0 when it is not one;
// C1 controls (U+0080 to U+009F) count as invalid, as terminals act on them.
std::size_t utf8Length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return lead >= 0x20 && lead != 0x7f ? 1 : 0;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf; // the second byte's range
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        if (lead == 0xc2) low = 0xa0;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f; // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    }
    return length;
}

} // namespace

bool validRedirectName(std::string_view name) {
    if (name.empty() || name.size() > proto::kMaxName) return false;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t length = utf8Length(name, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

bool validRedirectAddress(std::string_view address) {
    if (address.empty() || address.size() > proto::kMaxName) return false;
    // Only printable ASCII: an IPv6 zone is not checked by the parser beyond its brackets.
    if (!std::all_of(address.begin(), address.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
        return false;
    return proto::parseHostPort(address, proto::kConfiguredAddress).has_value();
}

std::string printableText(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t length = utf8Length(text, i); length > 0) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(text[i++]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
    return out;
}

void noteRedirectTarget(std::string_view address) {
    const auto parsed = proto::parseHostPort(address, proto::kConfiguredAddress);
    if (!parsed) return;
    const std::string text = parsed->text();
    Targets& t = targets();
    std::lock_guard lock(t.mutex);
    if (std::find(t.unanswered.begin(), t.unanswered.end(), text) != t.unanswered.end()) return;
    if (t.unanswered.size() >= kMaxTargets) t.unanswered.pop_front();
    t.unanswered.push_back(text);
}

bool unansweredRedirectTarget(const std::string& addressText) {
    Targets& t = targets();
    std::lock_guard lock(t.mutex);
    return std::find(t.unanswered.begin(), t.unanswered.end(), addressText) != t.unanswered.end();
}

void redirectTargetAnswered(const std::string& addressText) {
    Targets& t = targets();
    std::lock_guard lock(t.mutex);
    std::erase(t.unanswered, addressText);
}

} // namespace kw::node
