/*
 * Puts a result code's number before its name, so codes named "Unknown" stay distinguishable.
 */
#include "server/result_names.h"

#include "server/log.h"

#include <string>

namespace kw::server {

std::string codeText(unsigned code) {
    return "code " + std::to_string(code) + " " + std::string(resultName(code));
}

} // namespace kw::server
