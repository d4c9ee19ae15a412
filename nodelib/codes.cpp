#include "nodelib/codes.h"

namespace kw::node {

const char* codeName(unsigned code) {
    static const char* const kNames[] = {"success",   "System error", "BadParam", "BadClass",
                                         "BadMethod", "BadObject",    "BadStatus", "BadFile",
                                         "BadUser",   "BadPass",      "NoLogin",  "Network",
                                         "Timeout"};
    return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : "an unknown code";
}

} // namespace kw::node
