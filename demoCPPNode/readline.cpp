#include "readline.h"

#include <cstring>

#include "console.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kWorkBufferSize = 256;

bool isTrimmed(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// The kept part of lpszText: its start, and its length in uLength.
const char* trimmed(const char* lpszText, std::size_t& uLength) {
    const char* begin = lpszText;
    while (*begin && isTrimmed(*begin)) ++begin;
    const char* end = begin + std::strlen(begin);
    while (end > begin && isTrimmed(end[-1])) --end;
    uLength = static_cast<std::size_t>(end - begin);
    return begin;
}

} // namespace

void demoWipe(void* pBuf, std::size_t uSize) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(pBuf);
    while (uSize--) *p++ = 0;
}

void demoReadLine(char* lpszDest, std::size_t uDestSize, bool bEcho) {
    if (!lpszDest || uDestSize == 0) return;
    std::memset(lpszDest, 0, uDestSize);
    char szWork[kWorkBufferSize];
    for (;;) {
        std::memset(szWork, 0, sizeof szWork);
        DemoReadResult r = demoReadConsoleLine(szWork, sizeof szWork, bEcho);
        if (r == DEMO_READ_EOF) break;
        if (r == DEMO_READ_LINE) {
            std::size_t uLength = 0;
            const char* lpszKept = trimmed(szWork, uLength);
            if (uLength < uDestSize) {
                std::memcpy(lpszDest, lpszKept, uLength);
                lpszDest[uLength] = '\0';
                break;
            }
        }
        demoPrint("Input too long (at most %u characters), please enter it again:\r\n",
                  static_cast<unsigned>(uDestSize - 1));
    }
    // The work buffer may have held a password.
    demoWipe(szWork, sizeof szWork);
}
