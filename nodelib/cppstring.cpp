// The kwString functions behind CKWCPPString, the one string type that crosses the library
// boundary. The class is inline code in kwDllNode.h; its bytes are allocated and freed here
// alone, so a program built with another runtime never frees our memory, nor we its.
#include "nodelib/kwDllNode.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

int clampedLength(const char* text) {
    if (!text) return 0;
    std::size_t n = std::strlen(text);
    return n > static_cast<std::size_t>(INT_MAX - 1) ? INT_MAX - 1 : static_cast<int>(n);
}

const char* textOf(const KWStringData* data) { return data->pText ? data->pText : ""; }

// Replaces the buffer with one of capacity bytes holding head (headLength bytes) and tail, then
// the NUL. Both may point into the old buffer, which is freed only after the copy. False when
// out of memory; the string is then unchanged.
bool rebuild(KWStringData* data, int capacity, const char* head, int headLength, const char* tail,
             int tailLength) {
    char* p = static_cast<char*>(std::malloc(static_cast<std::size_t>(capacity) + 1));
    if (!p) return false;
    if (headLength > 0) std::memcpy(p, head, static_cast<std::size_t>(headLength));
    if (tailLength > 0) std::memcpy(p + headLength, tail, static_cast<std::size_t>(tailLength));
    p[headLength + tailLength] = 0;
    std::free(data->pText);
    data->pText = p;
    data->iLength = headLength + tailLength;
    data->iCapacity = capacity;
    return true;
}

} // namespace

extern "C" {

KW_API void kwStringAssign(KWStringData* data, const char* text) {
    if (!data) return;
    int n = clampedLength(text);
    if (n == 0) {
        if (data->pText) data->pText[0] = 0;
        data->iLength = 0;
        return;
    }
    if (n <= data->iCapacity) {
        // memmove: text may point into our own buffer (s.Assign(s.CStr() + 2)).
        std::memmove(data->pText, text, static_cast<std::size_t>(n));
        data->pText[n] = 0;
        data->iLength = n;
        return;
    }
    // Out of memory keeps the old value rather than lose the string.
    rebuild(data, n, text, n, nullptr, 0);
}

KW_API void kwStringAppend(KWStringData* data, const char* text) {
    if (!data) return;
    int add = clampedLength(text);
    if (add == 0 || add > INT_MAX - 1 - data->iLength) return;
    int total = data->iLength + add;
    if (total <= data->iCapacity) {
        // text may be a part of our own buffer (s += s.CStr()); it ends before the new bytes.
        std::memmove(data->pText + data->iLength, text, static_cast<std::size_t>(add));
        data->pText[total] = 0;
        data->iLength = total;
        return;
    }
    int cap = data->iCapacity < 16 ? 16 : data->iCapacity;
    while (cap < total) cap = cap > (INT_MAX - 1) / 2 ? INT_MAX - 1 : cap * 2;
    rebuild(data, cap, data->pText, data->iLength, text, add);
}

KW_API void kwStringFree(KWStringData* data) {
    if (!data) return;
    std::free(data->pText);
    data->pText = nullptr;
    data->iLength = 0;
    data->iCapacity = 0;
}

KW_API int kwStringEqual(const KWStringData* data, const char* text) {
    if (!data) return 0;
    return std::strcmp(textOf(data), text ? text : "") == 0 ? 1 : 0;
}

KW_API int kwStringFind(const KWStringData* data, const char* text, int start) {
    if (!data) return -1;
    if (start < 0) start = 0;
    if (start > data->iLength) return -1;
    int n = clampedLength(text);
    if (n == 0) return start; // the empty text occurs everywhere, as std::string::find has it
    if (n > data->iLength - start) return -1;
    const char* hit = std::strstr(textOf(data) + start, text);
    return hit ? static_cast<int>(hit - data->pText) : -1;
}

} // extern "C"
