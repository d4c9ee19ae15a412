// Result codes of OnReply and ObjectRequest (proto/result_codes.h), and the methods.
#pragma once

#include "proto/result_codes.h"

namespace kw::node {

using enum proto::ResultCode; // kSuccess ... kTimeout, as the public header lists them

inline constexpr unsigned kMethodLogin = 32;
inline constexpr unsigned kMethodPing = 50;

} // namespace kw::node
