// A password held only as long as SCRAM needs it, wiped when it is dropped.
#pragma once

#include "proto/crypto.h"

#include <string>
#include <string_view>

namespace kw::node {

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) { assign(text); }
    ~SecretString() { wipe(); }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;

    void assign(std::string_view text) {
        wipe();
        // Past the small-string buffer, so the bytes live in one heap block that wipe() reaches.
        m_text.reserve(text.size() < 64 ? 64 : text.size());
        m_text.assign(text.data(), text.size());
    }
    void wipe() {
        if (m_text.capacity() > 0) proto::secureWipe(m_text.data(), m_text.capacity());
        m_text.clear();
    }
    std::string_view view() const { return m_text; }
    bool empty() const { return m_text.empty(); }

private:
    std::string m_text;
};

} // namespace kw::node
