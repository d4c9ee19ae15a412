// The names of the result codes that nodes report (0 Success ... 12 Timeout), for log lines,
// the status report and the metrics: "code 9 BadPass" reads better than a bare 9.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kw::server {

inline constexpr std::size_t kResultCodeCount = 13;   // 0 to 12

// "BadPass" for 9; "Unknown" for a code outside the table. codeText (server/log.h) uses it.
std::string_view resultName(unsigned code);

} // namespace kw::server
