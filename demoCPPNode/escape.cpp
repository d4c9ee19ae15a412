/*
 * Rewrites text so that it cannot be taken for structure or control codes. Settings and markup
 * share one backslash routine and differ only in their special characters, while terminal text is
 * checked one UTF-8 sequence at a time. Null input gives an empty string in all three.
 */
#include "escape.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

CKWCPPString escapeWith(const char* lpszText, const char* lpszSpecial) {
    std::string out;
    if (lpszText) {
        out.reserve(std::strlen(lpszText));
        for (const char* p = lpszText; *p; ++p) {
            // The loop stops before the terminator, which strchr would otherwise match. As a
            // setting, a;b becomes a\;b.
            if (std::strchr(lpszSpecial, *p)) out.push_back('\\');
            out.push_back(*p);
        }
    }
    return CKWCPPString(out.c_str());
}

// The length of the UTF-8 sequence at p (RFC 3629 section 4) that a terminal shows as text, or 0.
std::size_t printableLength(const unsigned char* p) {
    if (p[0] < 0x80) return p[0] >= 0x20 && p[0] != 0x7f ? 1 : 0;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (p[0] >= 0xc2 && p[0] <= 0xdf) {
        length = 2;
        if (p[0] == 0xc2) low = 0xa0; // U+0080 to U+009F: C1 controls
    } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
        length = 3;
        // Rejects overlong forms; the next line rejects the surrogates U+D800 to U+DFFF.
        if (p[0] == 0xe0) low = 0xa0;
        if (p[0] == 0xed) high = 0x9f;
    } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        length = 4;
        if (p[0] == 0xf0) low = 0x90;
        if (p[0] == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // A NUL ends the text, and no continuation byte is 0: the checks stop at it.
    if (p[1] < low || p[1] > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (p[k] < 0x80 || p[k] > 0xbf) return 0;
    }
    return length;
}

} // namespace

CKWCPPString demoEscapeTerminal(const char* lpszText) {
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(lpszText ? lpszText : "");
    while (*p) {
        if (std::size_t length = printableLength(p)) {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
            continue;
        }
        // Four characters such as \x1b plus the terminator.
        char escaped[5];
        // Advances a single byte, so valid text right after a bad byte survives. The pair C2 9B
        // comes out as \xc2\x9b.
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(*p++));
        out += escaped;
    }
    return CKWCPPString(out.c_str());
}

CKWCPPString demoEscapeSetting(const char* lpszText) { return escapeWith(lpszText, ";=\\"); }

CKWCPPString demoEscapeMarkup(const char* lpszText) { return escapeWith(lpszText, "(){}\\"); }
