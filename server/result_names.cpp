#include "server/result_names.h"

#include "server/log.h"

#include <array>

namespace kw::server {
namespace {

// The order is the codes' own: index = code.
constexpr std::array<std::string_view, kResultCodeCount> kNames = {
    "Success",   "SystemError", "BadParam", "BadClass", "BadMethod", "BadObject", "BadStatus",
    "BadFile",   "BadUser",     "BadPass",  "NoLogin",  "Network",   "Timeout",
};

} // namespace

std::string_view resultName(unsigned code) {
    return code < kNames.size() ? kNames[code] : "Unknown";
}

std::string codeText(unsigned code) {
    return "code " + std::to_string(code) + " " + std::string(resultName(code));
}

} // namespace kw::server
