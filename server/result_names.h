// The names of the result codes that nodes report (0 Success ... 12 Timeout), for log lines,
// the status report and the metrics: "code 9 BadPass" reads better than a bare 9. The table is
// proto/result_codes.h; codeText (server/log.h) writes the pair.
#pragma once

#include "proto/result_codes.h"

namespace kw::server {

using proto::kResultCodeCount;
using proto::resultName; // "BadPass" for 9; "Unknown" for a code outside the table

} // namespace kw::server
