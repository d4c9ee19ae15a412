// Result codes of OnReply and ObjectRequest, as the public header lists them.
#pragma once

namespace kw::node {

enum Code : unsigned {
    kSuccess = 0,
    kSystemError = 1,
    kBadParam = 2,
    kBadClass = 3,
    kBadMethod = 4,
    kBadObject = 5,
    kBadStatus = 6,
    kBadFile = 7,
    kBadUser = 8,
    kBadPass = 9,
    kNoLogin = 10,
    kNetwork = 11,
    kTimeout = 12,
};

const char* codeName(unsigned code);

inline constexpr unsigned kMethodLogin = 32;
inline constexpr unsigned kMethodPing = 50;

} // namespace kw::node
