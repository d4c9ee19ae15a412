// Result codes: what a LoginResult carries and what a node reports to its application (OnReply,
// ObjectRequest), by number and by name. The server counts and logs them by these names
// ("code 9 BadPass").
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kw::proto {

// Plain enumerators, so that they are the numbers the node passes on as they are.
enum ResultCode : unsigned {
    kSuccess = 0,
    kSystemError = 1,
    kBadParam = 2,
    kBadClass = 3,
    kBadMethod = 4,
    kBadObject = 5,
    kBadStatus = 6, // not now: e.g. too many failed logins from this source, or the table is full
    kBadFile = 7,
    kBadUser = 8,
    kBadPass = 9,
    kNoLogin = 10,
    kNetwork = 11,
    kTimeout = 12,
};

inline constexpr std::size_t kResultCodeCount = 13; // 0 to 12

// The order is the codes' own: index = code.
inline constexpr std::array<std::string_view, kResultCodeCount> kResultNames = {
    "Success", "SystemError", "BadParam", "BadClass", "BadMethod", "BadObject", "BadStatus",
    "BadFile", "BadUser",     "BadPass",  "NoLogin",  "Network",   "Timeout",
};

// "BadPass" for 9; "Unknown" for a code outside the table.
constexpr std::string_view resultName(unsigned code) {
    return code < kResultNames.size() ? kResultNames[code] : "Unknown";
}

} // namespace kw::proto
