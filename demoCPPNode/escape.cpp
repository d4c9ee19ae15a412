#include "escape.h"

#include <cstring>
#include <string>

namespace {

CKWCPPString escapeWith(const char* lpszText, const char* lpszSpecial) {
    std::string out;
    if (lpszText) {
        out.reserve(std::strlen(lpszText));
        for (const char* p = lpszText; *p; ++p) {
            if (std::strchr(lpszSpecial, *p)) out.push_back('\\');
            out.push_back(*p);
        }
    }
    return CKWCPPString(out.c_str());
}

} // namespace

CKWCPPString demoEscapeSetting(const char* lpszText) { return escapeWith(lpszText, ";=\\"); }

CKWCPPString demoEscapeMarkup(const char* lpszText) { return escapeWith(lpszText, "(){}\\"); }
