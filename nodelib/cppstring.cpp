// CKWCPPString: the one string type that crosses the library boundary. It owns its bytes through
// the library's own allocator, so a program built with another runtime never frees our memory.
#include "nodelib/kwDllNode.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Shared by every empty string, so CStr() is never null and an empty string allocates nothing.
char g_empty[1] = {0};

int clampedLength(const char* text) {
    if (!text) return 0;
    std::size_t n = std::strlen(text);
    return n > static_cast<std::size_t>(INT_MAX - 1) ? INT_MAX - 1 : static_cast<int>(n);
}

} // namespace

CKWCPPString::CKWCPPString() : m_pText(g_empty), m_iLength(0), m_iCapacity(0) {}

CKWCPPString::CKWCPPString(const char* text) : CKWCPPString() { Assign(text); }

CKWCPPString::CKWCPPString(const CKWCPPString& other) : CKWCPPString() {
    // Copies are deep; Assign handles the bytes.
    Assign(other.m_pText);
}

CKWCPPString& CKWCPPString::operator=(const CKWCPPString& other) {
    if (this != &other) Assign(other.m_pText);
    return *this;
}

CKWCPPString& CKWCPPString::operator=(const char* text) {
    Assign(text);
    return *this;
}

CKWCPPString::~CKWCPPString() {
    if (m_pText != g_empty) std::free(m_pText);
}

void CKWCPPString::Assign(const char* text) {
    int n = clampedLength(text);
    if (n == 0) {
        if (m_pText != g_empty) m_pText[0] = 0;
        m_iLength = 0;
        return;
    }
    if (n <= m_iCapacity) {
        // memmove: text may point into our own buffer (s.Assign(s.CStr() + 2)).
        std::memmove(m_pText, text, static_cast<std::size_t>(n));
        m_pText[n] = 0;
        m_iLength = n;
        return;
    }
    char* p = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
    if (!p) return; // out of memory: keep the old value rather than lose the string
    std::memcpy(p, text, static_cast<std::size_t>(n));
    p[n] = 0;
    if (m_pText != g_empty) std::free(m_pText);
    m_pText = p;
    m_iLength = n;
    m_iCapacity = n;
}

CKWCPPString& CKWCPPString::operator+=(const char* text) {
    int add = clampedLength(text);
    if (add == 0) return *this;
    if (add > INT_MAX - 1 - m_iLength) return *this;
    int total = m_iLength + add;
    if (total > m_iCapacity) {
        int cap = m_iCapacity < 16 ? 16 : m_iCapacity;
        while (cap < total) cap = cap > (INT_MAX - 1) / 2 ? INT_MAX - 1 : cap * 2;
        char* p = static_cast<char*>(std::malloc(static_cast<std::size_t>(cap) + 1));
        if (!p) return *this;
        std::memcpy(p, m_pText, static_cast<std::size_t>(m_iLength));
        // text may be our own buffer (s += s.CStr()): copy it before the old buffer goes.
        std::memcpy(p + m_iLength, text, static_cast<std::size_t>(add));
        p[total] = 0;
        if (m_pText != g_empty) std::free(m_pText);
        m_pText = p;
        m_iCapacity = cap;
    } else {
        std::memmove(m_pText + m_iLength, text, static_cast<std::size_t>(add));
        m_pText[total] = 0;
    }
    m_iLength = total;
    return *this;
}

CKWCPPString& CKWCPPString::operator+=(const CKWCPPString& other) {
    if (&other == this) {
        // s += s: the source grows while it is copied; take a copy first.
        CKWCPPString copy(other);
        return *this += copy.m_pText;
    }
    return *this += other.m_pText;
}

int CKWCPPString::operator==(const char* text) const {
    return std::strcmp(m_pText, text ? text : "") == 0 ? 1 : 0;
}

int CKWCPPString::operator==(const CKWCPPString& other) const {
    return m_iLength == other.m_iLength &&
                   std::memcmp(m_pText, other.m_pText, static_cast<std::size_t>(m_iLength)) == 0
               ? 1
               : 0;
}

int CKWCPPString::operator!=(const char* text) const { return (*this == text) ? 0 : 1; }

int CKWCPPString::Find(const char* text, int start) const {
    if (start < 0) start = 0;
    if (start > m_iLength) return -1;
    int n = clampedLength(text);
    if (n == 0) return start; // the empty text occurs everywhere, as std::string::find has it
    if (n > m_iLength - start) return -1;
    const char* hit = std::strstr(m_pText + start, text);
    return hit ? static_cast<int>(hit - m_pText) : -1;
}

const char* CKWCPPString::CStr() const { return m_pText; }

int CKWCPPString::Length() const { return m_iLength; }

int CKWCPPString::IsEmpty() const { return m_iLength == 0 ? 1 : 0; }

CKWCPPString operator+(const char* text, const CKWCPPString& s) {
    CKWCPPString r(text);
    r += s;
    return r;
}

CKWCPPString operator+(const CKWCPPString& s, const char* text) {
    CKWCPPString r(s);
    r += text;
    return r;
}

CKWCPPString operator+(const CKWCPPString& a, const CKWCPPString& b) {
    CKWCPPString r(a);
    r += b;
    return r;
}
